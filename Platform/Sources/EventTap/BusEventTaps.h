// Taps across processes on the bus.
//
// A tap owner takes the name "com.orvan.tarvix.EventTap.p<pid>.t<serial>" (one per tap) and exports
// /com/orvan/tarvix/EventTap/t<serial> with the interface "com.orvan.tarvix.EventTap":
//
//   Describe() -> t mask, u options            the tap's event mask and CGEventTapOptions
//   HandleEvent(u type, x keyCode, t flags) -> y answer, u type, x keyCode, t flags
//
// `answer` is 0 unchanged, 1 replaced (the event that follows is the replacement), 2 discarded; the
// event that follows is otherwise the one sent. The disabled notice is a HandleEvent of type
// 0xFFFFFFFE whose answer is ignored. Calls of another user are refused with "AccessDenied".
//
// A routing application follows the names of that namespace; for each new one it asks the bus for
// the owner's user (org.freedesktop.DBus.GetConnectionUnixUser) and passes over taps of another user,
// then asks Describe. Events go to the owner's unique name, so that a tap that left is never started
// again by activation; a call that fails (the tap left) passes the event on.
#pragma once

#include "Bus/Connection.h"
#include "EventTap/EventTap.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvix {

namespace event_tap_detail {
class TapEndpoint;
}

class BusEventTaps final : public EventTapSystem, public std::enable_shared_from_this<BusEventTaps> {
 public:
  static std::shared_ptr<BusEventTaps> make(std::shared_ptr<bus::Connection> connection);
  ~BusEventTaps() override;

  /// Exports the tap and takes its name before returning (one round trip, blocking the calling thread
  /// only); none when the bus refuses.
  std::shared_ptr<EventTapPort> createTap(EventTapRequest request) override;
  /// Routes through the taps found since `startRouting`.
  Task<std::optional<CGEvent>> route(CGEvent event) override;

  /// Finds the taps on the bus now and follows those that come and go; resolves once the present
  /// ones are known. Only a routing application calls it.
  Task<void> startRouting();
  /// The taps that routing knows now.
  std::size_t knownTapCount() const;

 private:
  explicit BusEventTaps(std::shared_ptr<bus::Connection> connection);
  static Task<void> appear(std::weak_ptr<BusEventTaps> weak, std::string name, std::string owner);
  void ownerChanged(const bus::NameOwnerChange& change);

  std::shared_ptr<bus::Connection> connection_;
  ExecutorRef strand_ = makeStrand();
  std::atomic<std::uint64_t> nextSerial_{1};

  mutable std::mutex mutex_;
  /// In the order the taps appeared, with their bus names.
  std::vector<std::pair<std::string, std::shared_ptr<event_tap_detail::TapEndpoint>>> taps_;
  Subscription ownerWatch_;
  TaskSet tasks_;
};

}  // namespace tarvix
