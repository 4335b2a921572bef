// The rules behind the chat page's model, file-list, account and plug-in events, as plain functions
// of the page's data and the stored settings; the bridge's handlers read and write through them.
#pragma once

#include "ChatPageServices/SelectedFilesRecord.h"
#include "JSONCoding/JSONCoding.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// What DefaultModelSelectEvent decides: the reply and, when the default model won, the id to store.
struct DefaultModelChoice {
  JSON reply;
  std::optional<std::string> idToStore;
};

/// `data`: the page's list of {"modelId", "isDefault"}. The first model whose id equals `storedId`
/// wins, else the first default model (its id stored, "" when it is not text, and replied as the page
/// sent it); none when nothing matches or the data is not a list.
std::optional<DefaultModelChoice> defaultModelSelection(const JSON& data, const std::string& storedId);

/// The id UpdateDefaultModelSelectEvent stores: "id" (or "") when "type" is exactly "CHAT"; none
/// otherwise, and then nothing is stored and nothing replied.
std::optional<std::string> updatedChatModelId(const JSON& data);

/// The folder of a path relative to the project root: the text before its last "/" ("/a/b.m" gives
/// "/a", "/b.m" gives "", which the folder list drops).
std::string folderOfPath(const std::string& path);

/// The reply to filesFetchEvent's listing: for "file" at most 20 distinct paths of the open and
/// recent files followed by the recorded files, for "folder" at most 20 distinct non-empty folders of
/// the open and recent files followed by the recorded folders, [] for any other type.
JSON fileListReply(const std::optional<std::string>& type, const std::vector<std::string>& openAndRecentFiles,
                   const SelectedFiles& selected);

/// The plug-in configuration page of the platform's service, with the identity (the user name on
/// internal, the access key elsewhere) as an encoded query value; none when it forms no URL.
std::optional<std::string> pluginConfigurationPageURL();

/// {"username": the "Username" setting}.
JSON usernameReply();
/// True on internal; elsewhere whether an access key is set.
JSON loginStatusReply();
/// {"customized": the account's key configuration says so}.
JSON customizeUserReply();

}  // namespace tarvix
