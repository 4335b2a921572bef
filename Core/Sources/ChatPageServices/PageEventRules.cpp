/*
 * Works out the replies and the values to store for the page's events, without sending or writing
 * anything itself. The model and list functions depend only on their arguments, while the plug-in
 * page and the account replies read the settings, the app configuration or the user service. Model
 * data comes as the page sent it, so types are checked before values are read, and none tells the
 * handler to neither store nor reply.
 */
#include "ChatPageServices/PageEventRules.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "HTTPClient/URLText.h"
#include "Preferences/UserDefaultsStore.h"

#include <algorithm>
#include <unordered_set>

namespace tarvix {
namespace {

constexpr std::size_t kMaxListedPaths = 20;

// Appends the distinct, non-dropped entries of `texts` to `list` until it holds the most it may.
class CappedList {
 public:
  void add(const std::string& text) {
    // The set only tells whether a text is new; the vector keeps the order of arrival, so paths
    // added first win when space runs out. At 20 entries the size test ends the call before the
    // set can grow further.
    if (list_.size() >= kMaxListedPaths || !seen_.insert(text).second) return;
    list_.push_back(text);
  }
  JSON json() const { return JSON(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::optional<DefaultModelChoice> defaultModelSelection(const JSON& data, const std::string& storedId) {
  if (!data.is_array()) return std::nullopt;
  // The whole list is searched for the stored id before a default counts: with "b" stored, a
  // default model "a" listed ahead of "b" still loses. Entries that are not objects are passed
  // over.
  for (const auto& model : data) {
    if (!model.is_object()) continue;
    auto id = model.find("modelId");
    if (id != model.end() && id->is_string() && id->get<std::string>() == storedId) {
      return DefaultModelChoice{JSON{{"chat", storedId}, {"completion", nullptr}}, std::nullopt};
    }
  }
  for (const auto& model : data) {
    if (!model.is_object()) continue;
    auto isDefault = model.find("isDefault");
    if (isDefault == model.end() || !isDefault->is_boolean() || !isDefault->get<bool>()) continue;
    auto id = model.find("modelId");
    // The page gets the id back in its own type while the setting holds text: an id of 7 is
    // replied as 7 and stored as "", and a missing id is replied as null.
    const JSON sent = id == model.end() ? JSON(nullptr) : *id;
    return DefaultModelChoice{JSON{{"chat", sent}, {"completion", nullptr}},
                              sent.is_string() ? sent.get<std::string>() : std::string()};
  }
  return std::nullopt;
}

std::optional<std::string> updatedChatModelId(const JSON& data) {
  if (!data.is_object()) return std::nullopt;
  auto type = data.find("type");
  if (type == data.end() || !type->is_string() || type->get<std::string>() != "CHAT") return std::nullopt;
  auto id = data.find("id");
  // A "CHAT" update without a text id gives "" and not none, so the handler stores an empty id and
  // still replies.
  return id != data.end() && id->is_string() ? id->get<std::string>() : std::string();
}

std::string folderOfPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

JSON fileListReply(const std::optional<std::string>& type, const std::vector<std::string>& openAndRecentFiles,
                   const SelectedFiles& selected) {
  CappedList list;
  // An absent type equals neither text, so it ends in an empty list.
  if (type == "file") {
    for (const auto& path : openAndRecentFiles) list.add(path);
    for (const auto& path : selected.files) list.add(path);
  } else if (type == "folder") {
    for (const auto& path : openAndRecentFiles) {
      // "/src/a.m" and "/src/b.m" both give "/src", which the list holds once.
      if (auto folder = folderOfPath(path); !folder.empty()) list.add(folder);
    }
    for (const auto& path : selected.folders) {
      if (!path.empty()) list.add(path);
    }
  }
  return list.json();
}

std::optional<std::string> pluginConfigurationPageURL() {
  auto& defaults = *sharedUserDefaults();
  const bool internal = AppConfig::isInternal();
  const std::string base = internal ? AppConfig::internalServiceBase() : AppConfig::productionServiceBase();
  const std::string identity = internal ? value(defaults, &UserDefaultPreferenceKeys::username)
                                        : value(defaults, &UserDefaultPreferenceKeys::license);
  // Encoding keeps characters such as "&" or "=" in the identity from being read as parts of the
  // query.
  std::string url = base + "/cop/configSet/list?client=xcode&username=" + percentEncodeComponent(identity);
  if (!isValidHTTPURL(url)) return std::nullopt;
  return url;
}

JSON usernameReply() {
  return JSON{{"username", value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::username)}};
}

JSON loginStatusReply() {
  if (AppConfig::isInternal()) return true;
  return !value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::license).empty();
}

JSON customizeUserReply() {
  auto detail = UserService::shared().licenseFullDetail();
  // Without account details the answer is false, so the page still gets a boolean.
  return JSON{{"customized", detail ? detail->customized : false}};
}

}  // namespace tarvix
