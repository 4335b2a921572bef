/*
 * Writes each chat call as one line of text into a shared list, so that a test can check what
 * happened and in which order across several services, the page providers and page events. Most
 * service operations build their line in one formatter, which adds the service's number, and then
 * return a task with nothing left to do. State reads are the exception: they are not recorded, and
 * a test can hold one back with a promise. The factory at the end ties one list to the makers of
 * services and providers, each with its own counter.
 */
#include "SuggestionWidgetTesting/RecordingChat.h"

#include <algorithm>

namespace tarvix {

void ChatRecording::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// adding.
std::vector<std::string> ChatRecording::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool ChatRecording::contains(const std::string& entry) const {
  // `entries()` takes the lock itself; holding it here as well would lock a non-recursive mutex
  // twice. Entries are compared whole, so "chat.made 1" does not match "chat.made 10".
  auto all = entries();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

void ChatRecording::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void RecordingChatService::shutdown() {
  recording_->add("chat.shutdown " + std::to_string(number_));
}

Task<void> RecordingChatService::notifyChatCodeAccepted(std::string messageIdentifier, std::string code) {
  return record(recording_,
                "chat.accepted " + std::to_string(number_) + " " + messageIdentifier + " " + code);
}

namespace {
// An absent value becomes "nil" while an empty string stays empty, so the two can be told apart in
// an entry.
std::string text(const std::optional<std::string>& value) {
  return value ? *value : "nil";
}
}  // namespace

void RecordingChatService::add(const std::string& operation, const std::vector<std::string>& arguments) {
  std::string entry = "chat." + operation + " " + std::to_string(number_);
  // A space goes before the first argument and "|" between the others: `send("hi", nullopt, "x",
  // true)` on service 2 gives "chat.send 2 hi|nil|x|true". Without arguments nothing is appended,
  // as in "chat.stop 1".
  for (std::size_t index = 0; index < arguments.size(); ++index)
    entry += (index ? "|" : " ") + arguments[index];
  recording_->add(std::move(entry));
}

Task<void> RecordingChatService::recorded(const std::string& operation,
                                          const std::vector<std::string>& arguments) {
  // This is no coroutine, so the line is in the list as soon as the operation is called. The empty
  // entry passed on afterwards makes `record` return a task that writes nothing more.
  add(operation, arguments);
  return record(recording_, "");
}

Subscription RecordingChatService::observeChanges(std::function<void()> onChange) {
  return willChange_.subscribe(MainExecutor::shared(),
                               [onChange = std::move(onChange)](const WillChange&) { onChange(); });
}

void RecordingChatService::notifyChange() {
  willChange_.send(WillChange{});
}

Task<ChatPanelState> RecordingChatService::readState() {
  // The hold is taken out of the member before the read starts, so it delays one read; another
  // read begun meanwhile finds none and goes straight through.
  auto hold = std::move(holdNextRead);
  holdNextRead.reset();
  return heldRead(state, std::move(hold));
}

// Static and with parameters by value: the coroutine keeps its own state and promise while it
// waits, whatever happens to the service or its `state` in the meantime.
Task<ChatPanelState> RecordingChatService::heldRead(ChatPanelState state,
                                                    std::shared_ptr<Promise<void>> hold) {
  if (hold) {
    auto released = hold->future();
    co_await released;
  }
  co_return state;
}

Task<void> RecordingChatService::sendTaskweaveMessage(std::string content, std::string agent,
                                                      std::optional<std::string> slash,
                                                      std::vector<KnowledgeList> knowledgeList,
                                                      bool intentRecognition) {
  // Of the knowledge list only the size is written, so a list of two appears as "2".
  return recorded("taskweave", {content, agent, text(slash), std::to_string(knowledgeList.size()),
                                intentRecognition ? "true" : "false"});
}

Task<void> RecordingChatService::sendPluginMessage(std::string content, std::string agent,
                                                   std::optional<std::string> slash,
                                                   std::vector<KnowledgeList> knowledgeList) {
  return recorded("plugin", {content, agent, text(slash), std::to_string(knowledgeList.size())});
}

Task<void> RecordingChatService::send(std::string content, std::optional<std::string> agent,
                                      std::optional<std::string> slash, bool sendsContentUnchanged) {
  return recorded("send", {content, text(agent), text(slash), sendsContentUnchanged ? "true" : "false"});
}

Task<void> RecordingChatService::handleCustomCommand(CustomCommand command) {
  return recorded("command", {command.name, command.slash});
}

Task<void> RecordingChatService::stopReceivingMessage() {
  return recorded("stop", {});
}
Task<void> RecordingChatService::clearHistory() {
  return recorded("clear", {});
}
Task<void> RecordingChatService::deleteMessage(std::string id) {
  return recorded("delete", {id});
}
Task<void> RecordingChatService::resendMessage(std::string id) {
  return recorded("resend", {id});
}

Task<std::optional<std::vector<JSON>>> RecordingChatService::fetchEngineWebViewInitData() {
  add("engineInit", {});
  auto data = engineInitData;
  co_return data;
}

Task<std::optional<JSON>> RecordingChatService::handleTaskweaveAPIProxy(std::string api,
                                                                        std::optional<JSON> params) {
  add("proxy", {api, params ? params->dump() : "nil"});
  // The answer names the API that was asked for, so a test can match a reply to its request.
  co_return JSON{{"api", api}};
}

std::vector<std::string> RecordingChatService::getOpenAndRecentFiles() {
  add("files", {});
  return openAndRecentFiles;
}

Task<void> RecordingChatService::record(std::shared_ptr<ChatRecording> recording, std::string entry) {
  if (!entry.empty()) recording->add(std::move(entry));
  co_return;
}

ChatBackEnd recordingChatBackEnd(std::shared_ptr<ChatRecording> recording,
                                 std::optional<JSON> editorContext) {
  // The counters are shared pointers because the closures outlive this function and may be copied;
  // copies must go on with the same numbering.
  auto services = std::make_shared<int>(0);
  auto providers = std::make_shared<int>(0);
  ChatBackEnd backEnd;
  backEnd.makeChatService = [recording, services]() -> std::shared_ptr<ChatPanelService> {
    int number = ++*services;
    recording->add("chat.made " + std::to_string(number));
    return std::make_shared<RecordingChatService>(recording, number);
  };
  backEnd.makeChatWebProvider = [recording, providers](std::shared_ptr<ChatPanelService> service) {
    int number = ++*providers;
    // A null service or one of another type gives "?" instead of a number, as in "provider.made 1
    // for ?".
    auto* recorded = dynamic_cast<RecordingChatService*>(service.get());
    recording->add("provider.made " + std::to_string(number) + " for " +
                   (recorded ? std::to_string(recorded->number()) : std::string("?")));
    return std::make_shared<ChatWebProvider>();
  };
  backEnd.chatPageEditorContext = [editorContext] { return editorContext; };
  backEnd.sendEvent = [recording](std::string event, JSON data) {
    recording->add("page.event " + event + " " + data.dump());
  };
  return backEnd;
}

}  // namespace tarvix
