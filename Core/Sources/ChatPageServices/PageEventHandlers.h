// The chat page's events for the agent, files, models, account, plug-ins, links and the passthrough
// request, as handlers of the page bridge: each takes the page's whole message ({"event", "id",
// "data"}) and the reply of that request, which it calls at most once (with null for a reply that
// carries no value) or never, as the event's rules say. Main executor; handlers that wait continue in
// tasks there.
#pragma once

#include "ChatPageServices/FileSearchHelper.h"
#include "ChatPageServices/SelectedFilesRecord.h"
#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

using PageReply = std::function<void(JSON)>;

/// What the file events need of the chat page's provider.
class ChatPageFileSource {
 public:
  virtual ~ChatPageFileSource() = default;
  /// Paths of the open and recent files, relative to the project root ("/src/App.m").
  virtual std::vector<std::string> getOpenAndRecentFiles() = 0;
  /// The provider's one debounced search.
  virtual void searchFiles(std::string keyword, std::optional<std::string> type,
                           FileSearchHelper::Completion completion) = 0;
  virtual void recordSelectedFile(const std::string& relativePath) = 0;
  virtual SelectedFiles getSelectedFiles() = 0;
};

/// The provider's agent call; none while the chat panel has no provider.
using TaskweaveAPICall =
    std::function<Task<std::optional<JSON>>(std::string api, std::optional<JSON> params)>;

/// "TaskweaveAPIProxy": {"api", "params"}; the agent's answer when there is one.
void handleTaskweaveAPIProxyEvent(const JSON& message, TaskweaveAPICall call, PageReply reply);
/// "filesFetchEvent": {"type", "keyword"}; a search when "keyword" is text, else the list by type.
/// `source` is null without a provider.
void handleFilesFetchEvent(const JSON& message, std::shared_ptr<ChatPageFileSource> source, PageReply reply);
/// "selectedFilesRecordEvent": a relative path; never replies.
void handleSelectedFilesRecordEvent(const JSON& message, std::shared_ptr<ChatPageFileSource> source);
/// "DefaultModelSelectEvent" and "UpdateDefaultModelSelectEvent": the "ChatModelIdKey" setting.
void handleDefaultModelSelectEvent(const JSON& message, const PageReply& reply);
void handleUpdateDefaultModelSelectEvent(const JSON& message, const PageReply& reply);
/// "usernameFetchEvent", "loginStatusFetchEvent", "customizeUserFetchEvent".
void handleUsernameFetchEvent(const JSON& message, const PageReply& reply);
void handleLoginStatusFetchEvent(const JSON& message, const PageReply& reply);
void handleCustomizeUserFetchEvent(const JSON& message, const PageReply& reply);
/// "pluginConfigurationButtonClickEvent": opens the plug-in configuration page; never replies.
void handlePluginConfigurationButtonClickEvent(const JSON& message);
/// "linkClickEvent": opens the link; `openSettings` is the open-settings step. Never replies.
void handleLinkClickEvent(const JSON& message, const std::function<void()>& openSettings);
/// "PassthroughRequest": exactly one reply, once the request is answered or refused.
void handlePassthroughRequestEvent(const JSON& message, PageReply reply);

/// The file source of a provider: its search helper `search` (a new one when null), the record of the
/// active Xcode's project and the open files that `openAndRecentFiles` answers.
std::shared_ptr<ChatPageFileSource> makeChatPageFileSource(
    std::function<std::vector<std::string>()> openAndRecentFiles, std::shared_ptr<FileSearchHelper> search);

}  // namespace tarvix
