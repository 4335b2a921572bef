// Accessibility elements: small shared handles to one element of some process's user interface.
//
// Two handles are equal when they name the same element of the same backend, however they were
// obtained (`AXUIElementCreateApplication(pid)` twice gives equal elements). Copies of a handle share
// its messaging timeout, as retained references do on the platform; a handle obtained afresh (from an
// attribute, or by creating the application element again) starts without one.
//
// Every call is synchronous on the calling thread and bounded by the element's messaging timeout: its
// own when set, else the one set on the system-wide element, else the platform's default of 6 s.
//
// An element does not keep its backend alive (backends keep elements in their values and handlers):
// once the backend is gone, every call answers `invalidUIElement`.
#pragma once

#include "Accessibility/AXError.h"
#include "Accessibility/AXValue.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvix {

class AXBackend;
class AXUIElement;

/// An element as its backend names it: the process and a node of that process's tree. Node 0 is the
/// application element; the system-wide element is process 0, node 0.
struct AXElementID {
  static constexpr std::uint64_t applicationNode = 0;

  pid_t pid = 0;
  std::uint64_t node = applicationNode;

  bool isSystemWide() const { return pid == 0 && node == applicationNode; }
  bool operator==(const AXElementID&) const = default;
};

/// The value of an attribute (or a parameter, or an entry of a notification's information).
using AXAttributeValue =
    std::variant<bool, std::int64_t, double, std::string, AXValue, AXUIElement, std::vector<AXUIElement>>;

/// The information dictionary that comes with a notification.
using AXNotificationInfo = std::map<std::string, AXAttributeValue>;

/// The options of a read of several attributes, with the platform's numbers; other bits mean nothing.
using AXCopyMultipleAttributeOptions = std::uint32_t;
inline constexpr AXCopyMultipleAttributeOptions kAXCopyMultipleAttributeOptionStopOnError = 0x1;

/// The outcome of a call that answers a value: the value on success, else the failure code.
template <class T>
class AXResult {
 public:
  AXResult(T value) : value_(std::move(value)) {}
  /// A failure; `error` must not be `success`.
  AXResult(AXError error) : error_(error == AXError::success ? AXError::failure : error) {}

  AXError error() const { return error_; }
  explicit operator bool() const { return value_.has_value(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }

 private:
  AXError error_ = AXError::success;
  std::optional<T> value_;
};

namespace detail {
struct AXElementHandle;
}

class AXUIElement {
 public:
  /// The element `id` of `backend`; backends make the elements they answer with this way.
  AXUIElement(std::shared_ptr<AXBackend> backend, AXElementID id);

  AXResult<AXAttributeValue> copyAttributeValue(std::string_view attribute) const;
  AXResult<AXAttributeValue> copyParameterizedAttributeValue(std::string_view attribute,
                                                             const AXAttributeValue& parameter) const;
  /// Several attributes in one call, their values in the order asked. An attribute that cannot be
  /// read gives an AXValue of its error in its place; with kAXCopyMultipleAttributeOptionStopOnError
  /// the first such error is the call's own and no values come back. What concerns the element or its
  /// process rather than one attribute (`invalidUIElement`, `cannotComplete`, `apiDisabled`) always
  /// fails the call; an empty list is `illegalArgument`.
  AXResult<std::vector<AXAttributeValue>> copyMultipleAttributeValues(
      const std::vector<std::string>& attributes, AXCopyMultipleAttributeOptions options = 0) const;
  AXResult<bool> isAttributeSettable(std::string_view attribute) const;
  AXError setAttributeValue(std::string_view attribute, const AXAttributeValue& value) const;
  AXError performAction(std::string_view action) const;

  /// Sets how long calls on this handle (and its copies) may take; 0 goes back to the default. On
  /// the system-wide element it sets the default of every element of the backend. A negative or
  /// not-a-number timeout is `illegalArgument`. Asks nothing of the element's process.
  AXError setMessagingTimeout(float seconds) const;
  /// The bound that calls on this handle use now.
  std::chrono::nanoseconds effectiveMessagingTimeout() const;

  const AXElementID& id() const;
  pid_t pid() const { return id().pid; }
  /// The backend that made the element; null once it is gone.
  std::shared_ptr<AXBackend> backend() const;

  friend bool operator==(const AXUIElement& lhs, const AXUIElement& rhs);
  std::size_t hash() const;

 private:
  std::shared_ptr<detail::AXElementHandle> handle_;
};

/// The application element of the process `pid`, of the installed backend. Asks nothing of the
/// process: a process that cannot be reached shows in the calls made on the element.
AXUIElement AXUIElementCreateApplication(pid_t pid);
/// The system-wide element of the installed backend; its messaging timeout is the process default.
AXUIElement AXUIElementCreateSystemWide();

/// The platform's form of `copyMultipleAttributeValues`: the result code, and on success the values.
AXError AXUIElementCopyMultipleAttributeValues(const AXUIElement& element,
                                               const std::vector<std::string>& attributes,
                                               AXCopyMultipleAttributeOptions options,
                                               std::vector<AXAttributeValue>& values);

/// The platform's default messaging timeout, used while none is set.
inline constexpr float kAXDefaultMessagingTimeout = 6.0F;

}  // namespace tarvix

template <>
struct std::hash<tarvix::AXUIElement> {
  std::size_t operator()(const tarvix::AXUIElement& element) const { return element.hash(); }
};
