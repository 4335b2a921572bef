// Where Accessibility calls go. A backend holds (or reaches) the element trees of processes and
// answers the calls of the elements and observers it made. The process has one installed backend,
// which `AXUIElementCreateApplication`, `AXUIElementCreateSystemWide` and `AXObserverCreate` use:
// an in-process tree (AXElementTree) in unit tests, a tree that another process publishes on the
// bus in the programs.
//
// Every call may come from any thread and may block for at most `timeout`, the calling element's
// messaging timeout; backends that cannot answer in time fail with `cannotComplete`. An element that
// no longer exists answers `invalidUIElement`, a refused process `apiDisabled`. Elements inside
// answered values must be made by this backend (`AXUIElement(shared_from_this(), id)`); elements of
// another backend inside parameters are refused with `illegalArgument`.
#pragma once

#include "Accessibility/AXUIElement.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// An observer as its backend names it.
using AXObserverID = std::uint64_t;

/// Receives the notifications of one observer. The backend calls it on any thread, for every
/// notification posted on an element the observer registered for (or on any element of the process
/// when it registered on the application element), while the observer is scheduled.
class AXObserverSink {
 public:
  virtual ~AXObserverSink() = default;
  virtual void deliver(AXElementID element, std::string notification, AXNotificationInfo info) = 0;
};

class AXBackend : public std::enable_shared_from_this<AXBackend> {
 public:
  using Timeout = std::chrono::nanoseconds;

  virtual ~AXBackend() = default;

  virtual AXResult<AXAttributeValue> copyAttributeValue(const AXElementID& element,
                                                        std::string_view attribute, Timeout timeout) = 0;
  virtual AXResult<AXAttributeValue> copyParameterizedAttributeValue(const AXElementID& element,
                                                                     std::string_view attribute,
                                                                     const AXAttributeValue& parameter,
                                                                     Timeout timeout) = 0;
  /// Several attributes of one element, as `AXUIElement::copyMultipleAttributeValues` describes (the
  /// list is not empty). This default reads them one by one; backends that can answer in one call do.
  virtual AXResult<std::vector<AXAttributeValue>> copyMultipleAttributeValues(
      const AXElementID& element, const std::vector<std::string>& attributes,
      AXCopyMultipleAttributeOptions options, Timeout timeout);
  virtual AXResult<bool> isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                             Timeout timeout) = 0;
  virtual AXError setAttributeValue(const AXElementID& element, std::string_view attribute,
                                    const AXAttributeValue& value, Timeout timeout) = 0;
  virtual AXError performAction(const AXElementID& element, std::string_view action, Timeout timeout) = 0;

  /// A new observer of the process `pid` that delivers to `sink` (held weakly).
  virtual AXResult<AXObserverID> createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) = 0;
  virtual AXError addNotification(AXObserverID observer, const AXElementID& element,
                                  std::string_view notification) = 0;
  virtual AXError removeNotification(AXObserverID observer, const AXElementID& element,
                                     std::string_view notification) = 0;
  /// The observer's run-loop source was added to (true) or removed from (false) the main run loop:
  /// notifications flow only while it is on it.
  virtual void scheduleObserver(AXObserverID observer, bool scheduled) = 0;
  /// The observer is gone: everything it registered ends.
  virtual void destroyObserver(AXObserverID observer) = 0;

  /// The messaging timeout set on the system-wide element, 0 while none is (kept by the layer).
  float systemWideMessagingTimeout() const { return systemWideTimeout_.load(); }
  void setSystemWideMessagingTimeout(float seconds) { systemWideTimeout_.store(seconds); }

 protected:
  using AttributeRead = std::function<AXResult<AXAttributeValue>(std::string_view attribute)>;
  /// The answer to a read of several attributes made of one `read` per attribute, in order: the
  /// errors that fail the whole call, the ones kept in place, and where stop-on-error stops.
  static AXResult<std::vector<AXAttributeValue>> collectAttributeValues(
      const std::vector<std::string>& attributes, AXCopyMultipleAttributeOptions options,
      const AttributeRead& read);

 private:
  std::atomic<float> systemWideTimeout_{0};
};

/// The process's backend: the one installed last, else an empty in-process tree made on first use.
std::shared_ptr<AXBackend> installedAXBackend();
void installAXBackend(std::shared_ptr<AXBackend> backend);

/// Installs a backend for a scope (a test), putting the previous one back after.
class ScopedAXBackend {
 public:
  explicit ScopedAXBackend(std::shared_ptr<AXBackend> backend);
  ~ScopedAXBackend();
  ScopedAXBackend(const ScopedAXBackend&) = delete;
  ScopedAXBackend& operator=(const ScopedAXBackend&) = delete;

 private:
  std::shared_ptr<AXBackend> previous_;
};

}  // namespace tarvix
