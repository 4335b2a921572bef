// Distributed notifications as bus signals: posting emits one, observing subscribes to them.
#include "NotificationCenter/DistributedNotificationCenter.h"

#include <mutex>

namespace tarvix {
namespace {

// Turns a signal's arguments into a notification, or nullopt when they do not unpack. An absent
// object leaves the std::any empty, whereas a present but empty string still counts as an object.
std::optional<Notification> notificationFrom(const bus::Signal& signal) {
  try {
    auto [name, object] = bus::unpack<std::string, std::optional<std::string>>(signal.arguments);
    Notification notification{std::move(name), {}, {}};
    if (object) notification.object = std::move(*object);
    return notification;
  } catch (const bus::BusError&) {
    return std::nullopt;  // someone else's signal of the same name, with other arguments
  }
}

// The termination handler shares ownership of the subscription through the holder, which keeps it
// alive while the stream is open and drops it once the stream ends.
void endWithStream(const ChannelSender<Notification>& sender, Subscription subscription) {
  auto holder = std::make_shared<Subscription>(std::move(subscription));
  sender.setOnTermination([holder](ChannelTermination) { holder->reset(); });
}

// The observation lasts as long as the stream's receiver.
Task<ChannelReceiver<Notification>> keepObserving(Task<Subscription> observing,
                                                  ChannelSender<Notification> sender,
                                                  ChannelReceiver<Notification> receiver) {
  // The receiver is handed over only after the subscription is in place, so a caller that has it
  // misses nothing posted from then on. If subscribing fails, the exception reaches the caller in
  // place of a receiver.
  Subscription subscription = co_await std::move(observing);
  endWithStream(sender, std::move(subscription));
  co_return std::move(receiver);
}

}  // namespace

DistributedNotificationCenter::DistributedNotificationCenter(std::shared_ptr<bus::Connection> connection)
    : connection_(std::move(connection)) {}

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter() {
  static std::mutex mutex;
  // Allocated once and never deleted, so the pointer stays usable while other static objects are
  // being destroyed at exit.
  static auto* shared = new std::shared_ptr<DistributedNotificationCenter>();
  std::lock_guard lock(mutex);
  auto connection = bus::Connection::session();
  // A different session connection means the cached centre is bound to an old one, so it is
  // replaced. Callers still holding the earlier centre keep that object and its connection.
  if (!*shared || (*shared)->connection() != connection) {
    *shared = std::make_shared<DistributedNotificationCenter>(std::move(connection));
  }
  return *shared;
}

void DistributedNotificationCenter::post(const std::string& name, std::optional<std::string> object) {
  connection_->emitSignal(objectPath, interfaceName, memberName, bus::pack(name, std::move(object)));
}

Task<Subscription> DistributedNotificationCenter::addObserver(
    std::optional<std::string> name, ExecutorRef executor, std::function<void(const Notification&)> handler) {
  // An absent name leaves arg0 unset, so the match covers every name.
  bus::SignalMatch match{
      .path = objectPath, .interface = interfaceName, .member = memberName, .arg0 = std::move(name)};
  // A signal that cannot be read as a notification is dropped here and the handler never sees it.
  auto deliver = [handler = std::move(handler)](const bus::Signal& signal) {
    if (auto notification = notificationFrom(signal)) handler(*notification);
  };
  return connection_->subscribeSignal(std::move(match), std::move(executor), std::move(deliver));
}

Task<ChannelReceiver<Notification>> DistributedNotificationCenter::notifications(
    std::optional<std::string> name) {
  // The first half is the sender, the second the receiver. The observer's lambda copies the
  // sender, which is why the original can still be moved into keepObserving below.
  auto channel = makeChannel<Notification>();
  // A serial executor keeps the stream in arrival order.
  Task<Subscription> observing =
      addObserver(std::move(name), makeStrand(),
                  [sender = channel.first](const Notification& notification) { sender.send(notification); });
  return keepObserving(std::move(observing), std::move(channel.first), std::move(channel.second));
}

}  // namespace tarvix
