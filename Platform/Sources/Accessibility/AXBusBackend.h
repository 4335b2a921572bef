// The backend of the programs: elements of other processes are read from the trees those processes
// publish on the bus (AXTreePublication), elements of this process (and of any process the local tree
// holds) from the local in-process tree.
//
//   auto backend = AXBusBackend::make(bus::Connection::session(), localTree);
//   installAXBackend(backend);
//   auto window = AXUIElementCreateApplication(xcodePid).copyAttributeValue("AXFocusedWindow");
//
// The bus finds another process's publisher: its bus name ("com.orvan.tarvix.Accessibility.p<pid>")
// names the owner, the daemon that owner's process and user, and the publication the address of its
// direct link (AXDirectProtocol.h). Once per publisher. From then on a call on one of its elements is
// one round trip over that link, written and read by the calling thread, and accepted only from the
// process the bus named (SO_PEERCRED). A publisher that offers no link is called over the bus instead,
// one method call per call. Either way a call is bounded by the element's messaging timeout:
// - no answer in time (a publisher that hangs): `cannotComplete`;
// - no publisher under the name, or one that left before it answered: `invalidUIElement`;
// - a link whose peer is not the process the bus names: `failure`;
// - a publisher that refuses the caller: `apiDisabled`;
// - text that cannot cross the bus (not UTF-8): `illegalArgument`;
// - an answer that does not decode: `failure`.
// The call blocks the calling thread only, never an executor the answer needs.
//
// The editor's text crosses only when it changed: the backend keeps the last "AXValue" it read of each
// element with its version, and asks the publisher for the value unless it still has that version; the
// answer is the value, or "unchanged" (then the kept one is answered). The read stays live: the
// publisher answers for its tree at that moment.
//
// Notifications keep their order with reads: each answer on the link says how many notifications the
// publisher had sent this reader, and the read returns only once those reached the observers' sinks
// (bounded: a count that does not come within 250 ms, or the call's timeout, is taken as come).
//
// Elements answered by either tree are elements of this backend, so they compare equal to those that
// `AXUIElementCreateApplication` makes. Observers of the local tree work as the tree's own do; an
// observer of another process registers its notifications with the publisher over the bus (one round
// trip each, bounded by the system-wide messaging timeout, else the default) and receives them as
// signals of that publisher only (one match per publisher), on a strand of its own, handed to the
// observer's sink while it is scheduled.
#pragma once

#include "Accessibility/AXBackend.h"
#include "Accessibility/AXElementTree.h"
#include "Bus/Connection.h"
#include "Bus/Value.h"
#include "Concurrency/Executor.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>

namespace tarvix {

class AXBusBackend final : public AXBackend {
 public:
  /// Reads other processes' trees through `connection`; this process's elements, and those of any
  /// process `localTree` holds, come from `localTree` (an empty tree when none is given).
  static std::shared_ptr<AXBusBackend> make(std::shared_ptr<bus::Connection> connection,
                                            std::shared_ptr<AXElementTree> localTree = nullptr);

  const std::shared_ptr<AXElementTree>& localTree() const { return localTree_; }
  const std::shared_ptr<bus::Connection>& connection() const { return connection_; }

  AXResult<AXAttributeValue> copyAttributeValue(const AXElementID& element, std::string_view attribute,
                                                Timeout timeout) override;
  /// One round trip for all the attributes.
  AXResult<std::vector<AXAttributeValue>> copyMultipleAttributeValues(
      const AXElementID& element, const std::vector<std::string>& attributes,
      AXCopyMultipleAttributeOptions options, Timeout timeout) override;
  AXResult<AXAttributeValue> copyParameterizedAttributeValue(const AXElementID& element,
                                                             std::string_view attribute,
                                                             const AXAttributeValue& parameter,
                                                             Timeout timeout) override;
  AXResult<bool> isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                     Timeout timeout) override;
  AXError setAttributeValue(const AXElementID& element, std::string_view attribute,
                            const AXAttributeValue& value, Timeout timeout) override;
  AXError performAction(const AXElementID& element, std::string_view action, Timeout timeout) override;

  AXResult<AXObserverID> createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) override;
  AXError addNotification(AXObserverID observer, const AXElementID& element,
                          std::string_view notification) override;
  AXError removeNotification(AXObserverID observer, const AXElementID& element,
                             std::string_view notification) override;
  void scheduleObserver(AXObserverID observer, bool scheduled) override;
  void destroyObserver(AXObserverID observer) override;

 private:
  /// Another process that publishes its tree: its bus owner, its direct link, its notifications'
  /// match and the values read with their versions.
  struct Publisher;
  /// An observer of another process: its publisher and its sink.
  struct RemoteObserver;
  /// Where an observer of this backend lives: in the local tree under the tree's own id, or with the
  /// publisher of `pid`.
  struct ObserverRoute {
    pid_t pid = 0;
    AXObserverID localObserver = 0;
    std::shared_ptr<RemoteObserver> remote;
  };

  AXBusBackend(std::shared_ptr<bus::Connection> connection, std::shared_ptr<AXElementTree> localTree);

  bool isLocal(pid_t pid) const;
  /// The bound of observer calls, which have no element: the system-wide messaging timeout, else the
  /// default.
  Timeout observerTimeout() const;
  AXResult<std::shared_ptr<RemoteObserver>> createRemoteObserver(pid_t pid, AXObserverID id,
                                                                 std::weak_ptr<AXObserverSink> sink);
  /// The publisher of `pid`, found through the bus on first use (and again once it is gone), by `end`.
  AXResult<std::shared_ptr<Publisher>> publisherOf(pid_t pid, Clock::TimePoint end);
  AXResult<std::shared_ptr<Publisher>> findPublisher(pid_t pid, Clock::TimePoint end);
  /// The publisher of `pid` found within `timeout`, which becomes what is left of it for the call
  /// itself, so that finding the publisher and asking it share one bound.
  AXResult<std::shared_ptr<Publisher>> publisherWithin(pid_t pid, Timeout& timeout);
  AXError callObserverMethod(const ObserverRoute& route, const char* member, const AXElementID& element,
                             std::string_view notification, AXObserverID observer);
  /// The local tree's answer with its elements turned into elements of this backend.
  AXResult<AXAttributeValue> fromLocal(AXResult<AXAttributeValue> answer);
  /// A caller's value with its elements turned into the local tree's; none when an element is not
  /// of this backend.
  std::optional<AXAttributeValue> toLocal(const AXAttributeValue& value) const;
  /// The value of a publisher's answer to a copy, with its elements made by this backend.
  AXResult<AXAttributeValue> valueIn(const AXResult<bus::Arguments>& results);
  std::optional<ObserverRoute> route(AXObserverID observer) const;

  std::shared_ptr<bus::Connection> connection_;
  std::shared_ptr<AXElementTree> localTree_;
  pid_t ownPid_;
  /// Where the signals of remote observers are handed to their sinks.
  ExecutorRef signals_;

  std::mutex publishersMutex_;
  std::map<pid_t, std::shared_ptr<Publisher>> publishers_;

  mutable std::mutex observersMutex_;
  std::map<AXObserverID, ObserverRoute> observers_;
  AXObserverID nextObserver_ = 1;
};

}  // namespace tarvix
