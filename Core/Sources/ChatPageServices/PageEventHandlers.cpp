/*
 * Unpacks the page's message, checks its shape, hands the data to the rule functions, the file
 * source or a service, and replies with what they decide. Proxy, file and model events whose data
 * has the wrong shape end without a reply, while the passthrough answers with an error. Events
 * that must wait for an answer run as coroutines on the main executor, and a keyword search
 * replies from its completion. The chosen model's id is read from and written to the shared user
 * defaults here, so the rule functions only judge.
 */
#include "ChatPageServices/PageEventHandlers.h"

#include "AppKit/NSWorkspace.h"
#include "ChatPageServices/ChatLinks.h"
#include "ChatPageServices/PageEventRules.h"
#include "ChatPageServices/PassthroughRequest.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

// Returns a reference into the message, valid only as long as the message is, or one to a shared
// null value. A message without "data" therefore looks to the handlers like one whose data is
// null.
const JSON& dataOf(const JSON& message) {
  static const JSON none;
  if (!message.is_object()) return none;
  auto found = message.find("data");
  return found == message.end() ? none : *found;
}

// Takes its arguments by value because the handler that spawned it may have returned before the
// call answers, and the coroutine must own what it uses after the wait.
Task<void> proxy(TaskweaveAPICall call, std::string api, std::optional<JSON> params, PageReply reply) {
  std::optional<JSON> answer = co_await call(std::move(api), std::move(params));
  // An empty optional sends nothing, whereas a JSON null inside it is an answer and is sent.
  if (answer) reply(std::move(*answer));
}

Task<void> passthrough(JSON message, PageReply reply) {
  JSON answer = co_await handlePassthroughRequest(std::move(message));
  reply(std::move(answer));
}

// Joins three sources behind one interface: the callback for open and recent files, the search
// helper and the recorded selections. Searches through one source share its helper, so a newer one
// replaces the one still waiting.
class ProjectFileSource final : public ChatPageFileSource {
 public:
  ProjectFileSource(std::function<std::vector<std::string>()> openAndRecentFiles,
                    std::shared_ptr<FileSearchHelper> search)
      : openAndRecentFiles_(std::move(openAndRecentFiles)), search_(std::move(search)) {}

  std::vector<std::string> getOpenAndRecentFiles() override {
    // A missing callback reads as no files; calling an empty std::function would throw.
    return openAndRecentFiles_ ? openAndRecentFiles_() : std::vector<std::string>{};
  }
  void searchFiles(std::string keyword, std::optional<std::string> type,
                   FileSearchHelper::Completion completion) override {
    search_->search(std::move(keyword), std::move(type), std::move(completion));
  }
  void recordSelectedFile(const std::string& relativePath) override {
    // The qualified name reaches the free function; unqualified, the call would find this method
    // and recurse.
    tarvix::recordSelectedFile(relativePath);
  }
  SelectedFiles getSelectedFiles() override { return readSelectedFiles(); }

 private:
  std::function<std::vector<std::string>()> openAndRecentFiles_;
  std::shared_ptr<FileSearchHelper> search_;
};

}  // namespace

void handleTaskweaveAPIProxyEvent(const JSON& message, TaskweaveAPICall call, PageReply reply) {
  const JSON& data = dataOf(message);
  // The order matters: data is const and cannot gain a missing key, so data["api"] may be read
  // only after contains has found it.
  if (!data.is_object() || !data.contains("api") || !data["api"].is_string() || !call) return;
  std::optional<JSON> params;
  // Parameters that are missing or not an object are passed on as absent, and the call still goes
  // out.
  if (auto found = data.find("params"); found != data.end() && found->is_object()) params = *found;
  spawn(MainExecutor::shared(),
        proxy(std::move(call), data["api"].get<std::string>(), std::move(params), std::move(reply)));
}

void handleFilesFetchEvent(const JSON& message, std::shared_ptr<ChatPageFileSource> source, PageReply reply) {
  const JSON& data = dataOf(message);
  if (!data.is_object()) return;
  std::optional<std::string> type;
  if (auto found = data.find("type"); found != data.end() && found->is_string())
    type = found->get<std::string>();
  // An empty keyword is text too and starts a search, not the listing.
  if (auto keyword = data.find("keyword"); keyword != data.end() && keyword->is_string()) {
    if (!source) return;
    source->searchFiles(keyword->get<std::string>(), std::move(type),
                        [reply = std::move(reply)](std::optional<std::vector<std::string>> paths,
                                                   std::optional<std::string>) {
                          // A missing project root and a failed walk both arrive without paths and
                          // leave the page without a reply. A search that found nothing still
                          // sends [].
                          if (paths) reply(JSON(std::move(*paths)));
                        });
    return;
  }
  if (!source) {
    // The listing is answered even without a source, with an empty array, unlike the search above.
    reply(fileListReply(type, {}, {}));
    return;
  }
  reply(fileListReply(type, source->getOpenAndRecentFiles(), source->getSelectedFiles()));
}

void handleSelectedFilesRecordEvent(const JSON& message, std::shared_ptr<ChatPageFileSource> source) {
  const JSON& data = dataOf(message);
  if (!data.is_string() || !source) return;
  source->recordSelectedFile(data.get<std::string>());
}

void handleDefaultModelSelectEvent(const JSON& message, const PageReply& reply) {
  auto& defaults = *sharedUserDefaults();
  auto choice =
      defaultModelSelection(dataOf(message), value(defaults, &UserDefaultPreferenceKeys::chatModelIdKey));
  if (!choice) return;
  // There is an id to store only when the default model was taken; a stored id found in the page's
  // list leaves the setting untouched.
  if (choice->idToStore) set(defaults, *choice->idToStore, &UserDefaultPreferenceKeys::chatModelIdKey);
  reply(std::move(choice->reply));
}

void handleUpdateDefaultModelSelectEvent(const JSON& message, const PageReply& reply) {
  auto id = updatedChatModelId(dataOf(message));
  if (!id) return;
  set(*sharedUserDefaults(), *id, &UserDefaultPreferenceKeys::chatModelIdKey);
  reply(JSON{{"success", true}});
}

void handleUsernameFetchEvent(const JSON&, const PageReply& reply) {
  reply(usernameReply());
}
void handleLoginStatusFetchEvent(const JSON&, const PageReply& reply) {
  reply(loginStatusReply());
}
void handleCustomizeUserFetchEvent(const JSON&, const PageReply& reply) {
  reply(customizeUserReply());
}

void handlePluginConfigurationButtonClickEvent(const JSON&) {
  if (auto url = pluginConfigurationPageURL()) NSWorkspace::shared()->open(*url);
}

void handleLinkClickEvent(const JSON& message, const std::function<void()>& openSettings) {
  handleLinkClick(dataOf(message), openSettings);
}

void handlePassthroughRequestEvent(const JSON& message, PageReply reply) {
  // The message is copied into the coroutine's parameter, since the caller's reference need not
  // last until the request is answered.
  spawn(MainExecutor::shared(), passthrough(message, std::move(reply)));
}

std::shared_ptr<ChatPageFileSource> makeChatPageFileSource(
    std::function<std::vector<std::string>()> openAndRecentFiles, std::shared_ptr<FileSearchHelper> search) {
  return std::make_shared<ProjectFileSource>(std::move(openAndRecentFiles),
                                             search ? std::move(search) : FileSearchHelper::make());
}

}  // namespace tarvix
