/*
 * Records chat activity as lines of text in one mutex-guarded list. The factory's closures share
 * that list with the services they make, so entries from services, providers and page events stand
 * in the order they were added.
 */
#include "SuggestionWidget/RecordingChat.h"

#include <algorithm>

namespace tarvix {

void ChatRecording::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> ChatRecording::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool ChatRecording::contains(const std::string& entry) const {
  // Searches a copy, since entries() takes the lock itself and the mutex is not recursive.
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
  // The text is built at the call, and the coroutine holds its own list pointer, so its body never
  // touches this service.
  return record(recording_,
                "chat.accepted " + std::to_string(number_) + " " + messageIdentifier + " " + code);
}

Task<void> RecordingChatService::record(std::shared_ptr<ChatRecording> recording, std::string entry) {
  recording->add(std::move(entry));
  co_return;
}

ChatBackEnd recordingChatBackEnd(std::shared_ptr<ChatRecording> recording,
                                 std::optional<JSON> editorContext) {
  // On the heap because the lambdas outlive this call; copies of the back end go on counting
  // together.
  auto services = std::make_shared<int>(0);
  auto providers = std::make_shared<int>(0);
  ChatBackEnd backEnd;
  backEnd.makeChatService = [recording, services]() -> std::shared_ptr<ChatService> {
    int number = ++*services;
    recording->add("chat.made " + std::to_string(number));
    return std::make_shared<RecordingChatService>(recording, number);
  };
  backEnd.makeChatWebProvider = [recording, providers](std::shared_ptr<ChatService> service) {
    int number = ++*providers;
    // Null for another kind of service, which is then recorded as "?".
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
