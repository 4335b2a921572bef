// Raising, trimming, timing out and dismissing toasts on the main executor.
#include "Toast/ToastController.h"

#include "Foundation/UUID.h"

namespace tarvix {

ToastController::Message::Message(std::string id, ToastLevel level, std::optional<std::string> namespace_,
                                  DisplayText content)
    : Message(std::move(id), level, std::move(namespace_), std::nullopt, std::move(content), std::nullopt) {}

ToastController::Message::Message(std::string id, ToastLevel level, std::optional<std::string> namespace_,
                                  std::optional<std::string> title, DisplayText content,
                                  std::optional<ToastButton> button)
    : namespace_(std::move(namespace_)),
      title(std::move(title)),
      id(std::move(id)),
      level(level),
      content(std::move(content)),
      button(std::move(button)) {}

std::shared_ptr<ToastController> ToastController::make(std::vector<Message> messages) {
  return std::shared_ptr<ToastController>(new ToastController(std::move(messages)));
}

ToastController::ToastController(std::vector<Message> messages)
    : messages_(std::move(messages), &willChange_) {}

void ToastController::toast(std::string content, ToastLevel level, std::optional<std::string> namespace_) {
  Message message(makeUUIDString(), level, std::move(namespace_), DisplayText::verbatim(std::move(content)));
  spawn(MainExecutor::shared(), insert(shared_from_this(), std::move(message), shortToastDisplayTime, false));
}

void ToastController::toastPersistent(std::string title, std::string content, ToastLevel level,
                                      std::optional<std::string> namespace_,
                                      std::optional<ToastButton> button) {
  // Rendered here, on the caller's thread, as the list is only touched on the main executor.
  Message message(makeUUIDString(), level, std::move(namespace_), std::move(title),
                  DisplayText::markdown(std::move(content)), std::move(button));
  spawn(MainExecutor::shared(),
        insert(shared_from_this(), std::move(message), Clock::Duration::zero(), true));
}

void ToastController::dismissMessage(std::string id) {
  spawn(MainExecutor::shared(), remove(shared_from_this(), std::move(id)));
}

Task<void> ToastController::insert(std::shared_ptr<ToastController> controller, Message message,
                                   Clock::Duration displayTime, bool persistent) {
  std::string id = message.id;
  // Two lists in a row, as observers expect: the new message appended, then the newest three.
  auto messages = controller->messages_.get();
  messages.push_back(std::move(message));
  controller->messages_.set(messages);
  if (messages.size() > maximumMessageCount) {
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(maximumMessageCount));
  }
  controller->messages_.set(std::move(messages));
  if (persistent) co_return;

  auto shown = sleepFor(displayTime);  // named: g++ 12 mishandles temporary awaiters inside try blocks
  try {
    co_await shown;
  } catch (const CancellationError&) {
    co_return;  // the message stays
  }
  controller->removeNow(id);
}

Task<void> ToastController::remove(std::shared_ptr<ToastController> controller, std::string id) {
  controller->removeNow(id);
  co_return;
}

void ToastController::removeNow(const std::string& id) {
  auto messages = messages_.get();
  auto removed = std::erase_if(messages, [&id](const Message& message) { return message.id == id; });
  // A message that has gone already (dismissed, pushed out) is no change to tell anyone about.
  if (removed == 0) return;
  messages_.set(std::move(messages));
}

}  // namespace tarvix
