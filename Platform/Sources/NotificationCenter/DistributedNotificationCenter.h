// The distributed notification centre: a name posted by one process reaches the observers of every
// process on the same bus (the poster's own included), as a D-Bus signal:
//
//   path      /com/orvan/tarvix/DistributedNotifications
//   interface com.orvan.tarvix.DistributedNotificationCenter
//   member    Notification
//   arguments s(bs): the name, and the object as a "maybe" string (present, value)
//
// so that, for example, `busctl --user emit /com/orvan/tarvix/DistributedNotifications
// com.orvan.tarvix.DistributedNotificationCenter Notification 's(bs)' some.name false ""` posts one by
// hand. Observers of one name are filtered by the bus daemon (a match on the first argument).
#pragma once

#include "Bus/Connection.h"
#include "NotificationCenter/Notification.h"

#include <memory>
#include <optional>

namespace tarvix {

class DistributedNotificationCenter {
 public:
  static constexpr char objectPath[] = "/com/orvan/tarvix/DistributedNotifications";
  static constexpr char interfaceName[] = "com.orvan.tarvix.DistributedNotificationCenter";
  static constexpr char memberName[] = "Notification";
  static constexpr char signature[] = "s(bs)";

  explicit DistributedNotificationCenter(std::shared_ptr<bus::Connection> connection);

  /// The centre on the process's session connection, made on first use (and again once that
  /// connection was closed). Throws BusError without a session bus.
  static std::shared_ptr<DistributedNotificationCenter> defaultCenter();

  /// Broadcasts `name` with an optional string object. Throws BusError for a name that is not UTF-8.
  void post(const std::string& name, std::optional<std::string> object = std::nullopt);

  /// `handler` runs on `executor` for every notification named `name` (all of them when no name is
  /// given) posted from now on by any process on the bus. Resolves once the bus has the observer, so
  /// nothing posted after that is missed. The notification's object, when there is one, is a
  /// std::string.
  Task<Subscription> addObserver(std::optional<std::string> name, ExecutorRef executor,
                                 std::function<void(const Notification&)> handler);
  /// The same notifications as an unbounded stream, observed until the receiver goes away.
  Task<ChannelReceiver<Notification>> notifications(std::optional<std::string> name);

  const std::shared_ptr<bus::Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<bus::Connection> connection_;
};

}  // namespace tarvix
