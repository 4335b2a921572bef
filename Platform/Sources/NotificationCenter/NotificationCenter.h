// The in-process notification centre: whoever posts a name reaches every observer of that name (or
// of all names) in this process. Observers name the executor their handler runs on; each observer
// gets the notifications in the order they were posted.
#pragma once

#include "Concurrency/Concurrency.h"
#include "NotificationCenter/Notification.h"
#include "Observation/Subscription.h"

#include <functional>
#include <memory>
#include <optional>

namespace tarvix {

namespace detail {
class ObserverList;
}

class NotificationCenter {
 public:
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// The process's centre (`NotificationCenter.default`), created on first use and never destroyed.
  static NotificationCenter& defaultCenter();

  void post(Notification notification);
  void post(std::string name, std::any object = {}, UserInfo userInfo = {});

  /// `handler` runs on `executor` for every notification named `name` (every notification when no
  /// name is given) posted from now on, until the subscription is dropped.
  [[nodiscard]] Subscription addObserver(std::optional<std::string> name, ExecutorRef executor,
                                         std::function<void(const Notification&)> handler);
  /// The same notifications as an unbounded stream; the observation ends with the receiver, and the
  /// stream finishes when the centre goes away.
  ChannelReceiver<Notification> notifications(std::optional<std::string> name);

 private:
  std::shared_ptr<detail::ObserverList> observers_;
};

}  // namespace tarvix
