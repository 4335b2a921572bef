// What the two halves of AXBusBackend share (AXBusBackend.cpp: the calls; AXBusPublishers.cpp:
// finding publishers and their observers): a publisher as this reader knows it, and the helpers that
// turn a publisher's answers into the layer's results. Private to the module.
#pragma once

#include "Accessibility/AXBusBackend.h"
#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/AXDirectLink.h"
#include "Accessibility/AXDirectProtocol.h"
#include "Bus/Bus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvix {

namespace ax_bus_reading {

/// What a failed call to a publisher means for the element.
AXError errorFor(const bus::BusError& error);
/// What a bus call that threw means: its timeout `cannotComplete`, a bus error as `errorFor` has it,
/// anything else `failure`.
AXError errorOfCall(const std::exception_ptr& thrown);
/// One bus call to the publisher of `pid`, waited for on this thread within `timeout`.
AXResult<bus::Arguments> callPublisher(bus::Connection& connection, pid_t pid, const char* member,
                                       bus::Arguments arguments, AXBackend::Timeout timeout);
/// The result code that starts every bus answer; `failure` for one that is not there or not defined.
AXError codeIn(const bus::Arguments& results, std::size_t expectedCount);
/// Elements in a publisher's answers become elements of `backend`; those of no process are refused.
ax_bus_protocol::ElementMaker elementsOf(std::shared_ptr<AXBackend> backend);
/// A call's time runs out at one moment, however many steps (finding the publisher, the call) it takes.
Clock::TimePoint endAfter(AXBackend::Timeout timeout);
AXBackend::Timeout left(Clock::TimePoint end);

}  // namespace ax_bus_reading

struct AXBusBackend::RemoteObserver {
  pid_t pid = 0;
  std::weak_ptr<AXObserverSink> sink;
  std::atomic<bool> scheduled{false};
  /// Its publisher's match brings its signals.
  std::shared_ptr<Publisher> publisher;
};

struct AXBusBackend::Publisher {
  pid_t pid = 0;
  /// The publisher's unique name: signals of anyone else are not its.
  std::string owner;
  /// "<this reader's unique name>/": what the keys of this reader's observers start with.
  std::string keyPrefix;
  /// None: the publisher offers no link, and calls go over the bus.
  std::unique_ptr<AXDirectLink> link;
  std::weak_ptr<AXBackend> backend;
  /// Set once a call found the publisher gone; the next call looks it up again.
  std::atomic<bool> gone{false};
  Subscription match;
  /// Follows the bus name's owner (under `mutex`).
  Subscription ownerWatch;

  std::mutex mutex;
  std::condition_variable delivered;
  /// This reader's notifications received so far (all of them handed to their sinks).
  std::uint64_t received = 0;
  std::map<AXObserverID, std::weak_ptr<RemoteObserver>> observers;
  /// The last versioned value read of each node, with its version.
  std::map<std::uint64_t, std::pair<std::uint64_t, AXAttributeValue>> values;

  /// What the signal match runs: the publisher's `receive` while it lives.
  static std::function<void(const bus::Signal&)> handlerFor(const std::shared_ptr<Publisher>& publisher) {
    return [weak = std::weak_ptr<Publisher>(publisher)](const bus::Signal& signal) {
      if (auto strong = weak.lock()) strong->receive(signal);
    };
  }

  /// Hands a notification of this publisher to its observer, then counts it.
  void receive(const bus::Signal& signal);
  void deliverTo(const RemoteObserver& observer, const bus::Arguments& arguments) const;
  /// Waits until the notifications the publisher had sent when it answered have been handed out.
  void waitForNotifications(std::uint64_t sent, AXBackend::Timeout timeout);

  /// One request on the link: `kind` for `element`, then what `more` writes; the answer is what
  /// `read(code, in)` makes of the reply once its head is taken (its notifications handed out).
  template <class More, class Read>
  auto ask(ax_direct_protocol::Request kind, const AXElementID& element, AXBackend::Timeout timeout,
           More more, Read read)
      -> decltype(read(AXError::success, std::declval<ax_direct_protocol::FrameReader&>())) {
    ax_direct_protocol::FrameWriter out;
    out.u8(static_cast<std::uint8_t>(kind));
    out.u64(element.node);
    more(out);
    auto reply = link->call(std::move(out).finish(), timeout);
    if (!reply) {
      // The link ended: the bus is asked again at the next call whether (and who) publishes.
      if (reply.error() == AXError::invalidUIElement) gone.store(true);
      return reply.error();
    }
    ax_direct_protocol::FrameReader in(*reply);
    const AXError code = takeHead(in, timeout);
    return read(code, in);
  }

  /// Reads the result code and the count of notifications that start every reply, and waits for them.
  AXError takeHead(ax_direct_protocol::FrameReader& in, AXBackend::Timeout timeout) {
    const auto code = ax_bus_protocol::decodeError(in.i32());
    const auto sent = in.u64();
    if (!in.ok()) return AXError::failure;
    waitForNotifications(sent, timeout);
    return code.value_or(AXError::failure);
  }
};

}  // namespace tarvix
