// Accessibility observers: notifications of one process's elements, handed to a callback on the main
// executor (the main run loop) while the observer's run-loop source is on it.
//
//   auto observer = AXObserverCreate(pid, [](const AXUIElement& element, const std::string& name,
//                                            const AXNotificationInfo& info) { ... });
//   observer->runLoopSource().addToMainRunLoop();
//   observer->addNotification(AXUIElementCreateApplication(pid), "AXFocusedUIElementChanged");
//
// The callback is all the context a registration carries: it captures what it needs. Dropping the
// last handle of an observer ends every registration it made; notifications already queued for the
// main executor are then dropped too.
#pragma once

#include "Accessibility/AXUIElement.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix {

namespace detail {
class AXObserverState;
}

using AXObserverCallback = std::function<void(const AXUIElement& element, const std::string& notification,
                                              const AXNotificationInfo& info)>;

/// What `AXObserver::runLoopSource()` gives: the switch that lets the observer's notifications reach
/// the main executor.
class AXRunLoopSource {
 public:
  explicit AXRunLoopSource(std::shared_ptr<detail::AXObserverState> observer)
      : observer_(std::move(observer)) {}
  /// In the platform's terms: added to the main run loop in the common modes. Adding twice is one add.
  void addToMainRunLoop() const;
  void removeFromMainRunLoop() const;
  bool isOnMainRunLoop() const;

 private:
  std::shared_ptr<detail::AXObserverState> observer_;
};

class AXObserver {
 public:
  explicit AXObserver(std::shared_ptr<detail::AXObserverState> state) : state_(std::move(state)) {}

  /// Registers `notification` on `element`, an element of the observer's process. Registering the
  /// same pair twice answers `notificationAlreadyRegistered`.
  AXError addNotification(const AXUIElement& element, std::string_view notification) const;
  /// Answers `notificationNotRegistered` for a pair that is not registered.
  AXError removeNotification(const AXUIElement& element, std::string_view notification) const;
  AXRunLoopSource runLoopSource() const { return AXRunLoopSource(state_); }

  pid_t pid() const;
  friend bool operator==(const AXObserver& lhs, const AXObserver& rhs) { return lhs.state_ == rhs.state_; }

 private:
  std::shared_ptr<detail::AXObserverState> state_;
};

/// A new observer of the process `pid` on the installed backend; its callback runs on the main
/// executor. Fails with `illegalArgument` for a pid that is not positive, or with what the backend
/// answers.
AXResult<AXObserver> AXObserverCreate(pid_t pid, AXObserverCallback callback);

}  // namespace tarvix
