// `ToastController`: the one list of toasts on screen, oldest first, at most three after every
// insertion. A short toast removes itself 4 seconds after it was inserted; a persistent toast (title,
// Markdown content, optional action button) stays until it is dismissed or pushed out by newer ones.
//
// The operations return at once from any thread; the list changes later, in a task on the main
// executor, so observers of `messagesPublisher()` see every change on the main thread. One app-wide
// controller serves the process: reach it through the dependency value `toastController`
// (ToastDependencies.h).
#pragma once

#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"
#include "Toast/DisplayText.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

enum class ToastLevel { info, warning, danger, error };

struct ToastButton {
  std::string title;
  std::function<void()> action;

  /// Buttons are equal by title; actions cannot be compared.
  friend bool operator==(const ToastButton& lhs, const ToastButton& rhs) { return lhs.title == rhs.title; }
};

class ToastController : public std::enable_shared_from_this<ToastController> {
 public:
  struct Message {
    /// A short toast: no title, no button.
    Message(std::string id, ToastLevel level, std::optional<std::string> namespace_, DisplayText content);
    Message(std::string id, ToastLevel level, std::optional<std::string> namespace_,
            std::optional<std::string> title, DisplayText content, std::optional<ToastButton> button);

    /// A tag of the raiser's; kept and compared, never used to group or replace toasts.
    std::optional<std::string> namespace_;
    /// None for a short toast; the view picks its layout by it.
    std::optional<std::string> title;
    /// A fresh random UUID (upper-case text) per raised toast.
    std::string id;
    ToastLevel level;
    DisplayText content;
    std::optional<ToastButton> button;

    bool operator==(const Message&) const = default;
  };

  static constexpr Clock::Duration shortToastDisplayTime = std::chrono::seconds(4);
  static constexpr std::size_t maximumMessageCount = 3;

  static std::shared_ptr<ToastController> make(std::vector<Message> messages = {});
  virtual ~ToastController() = default;
  ToastController(const ToastController&) = delete;
  ToastController& operator=(const ToastController&) = delete;

  /// The toasts on screen, oldest first.
  std::vector<Message> messages() const { return messages_.get(); }
  /// The current list first, then every new one.
  Published<std::vector<Message>>& messagesPublisher() { return messages_; }
  ObjectWillChange& objectWillChange() { return willChange_; }

  /// Shows `content` verbatim for 4 seconds.
  virtual void toast(std::string content, ToastLevel level,
                     std::optional<std::string> namespace_ = std::nullopt);
  /// Shows a card with `title` and `content` (Markdown) until it is dismissed or pushed out.
  virtual void toastPersistent(std::string title, std::string content, ToastLevel level,
                               std::optional<std::string> namespace_ = std::nullopt,
                               std::optional<ToastButton> button = std::nullopt);
  /// Removes the toast with `id`; an unknown id changes nothing.
  virtual void dismissMessage(std::string id);

 protected:
  explicit ToastController(std::vector<Message> messages);

 private:
  static Task<void> insert(std::shared_ptr<ToastController> controller, Message message,
                           Clock::Duration displayTime, bool persistent);
  static Task<void> remove(std::shared_ptr<ToastController> controller, std::string id);
  void removeNow(const std::string& id);

  ObjectWillChange willChange_;
  Published<std::vector<Message>> messages_;
};

}  // namespace tarvix
