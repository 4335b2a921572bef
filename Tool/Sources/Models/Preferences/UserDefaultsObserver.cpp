/*
 * Subscribes to each listed key of a suite and passes changes on to one replaceable closure. The
 * callbacks hold a shared handler and not the observer itself, so one that starts after
 * destruction finds no closure and does nothing. The handler's mutex guards the closure, which can
 * be replaced while changes arrive.
 */
#include "Preferences/UserDefaultsObserver.h"

namespace tarvix {

UserDefaultsObserver::UserDefaultsObserver(const std::shared_ptr<UserDefaults>& object,
                                           std::vector<std::string> keyPaths, ExecutorRef executor)
    : object_(object), keyPaths_(std::move(keyPaths)) {
  // Without a suite nothing is subscribed, and `object()` returns null.
  if (!object) return;
  for (const auto& key : keyPaths_) {
    subscriptions_.push_back(object->observe(key, executor, [handler = handler_](const auto&, const auto&) {
      std::function<void()> onChange;
      {
        // The closure is copied under the lock and called after its release, so it may itself call
        // `setOnChange` without deadlock.
        std::lock_guard lock(handler->mutex);
        onChange = handler->onChange;
      }
      if (onChange) onChange();
    }));
  }
}

UserDefaultsObserver::~UserDefaultsObserver() {
  subscriptions_.clear();
  std::lock_guard lock(handler_->mutex);
  handler_->onChange = nullptr;
}

void UserDefaultsObserver::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(handler_->mutex);
  handler_->onChange = std::move(onChange);
}

}  // namespace tarvix
