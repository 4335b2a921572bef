// Element handles: identity, messaging timeouts, and the calls handed to the element's backend.
#include "Accessibility/AXUIElement.h"

#include "Accessibility/AXBackend.h"

#include <atomic>
#include <cmath>
#include <functional>

namespace tarvix {

namespace detail {

// Holds the state behind element handles and routes their calls. Copies of an AXUIElement point to
// one AXElementHandle, and so share its identity and timeout. An attribute or action call first
// turns the weak backend reference into a strong one, which keeps the backend alive until the call
// returns, then passes on the id, the arguments and the timeout in force. Equality and hashing use
// the backend and the id, never the timeout.
struct AXElementHandle {
  std::weak_ptr<AXBackend> backend;
  /// For hashing only: the address may be reused once the backend is gone.
  const AXBackend* backendAddress = nullptr;
  AXElementID id;
  /// Seconds; 0 while the handle has no timeout of its own.
  std::atomic<float> messagingTimeout{0};
};

}  // namespace detail

AXUIElement::AXUIElement(std::shared_ptr<AXBackend> backend, AXElementID id)
    : handle_(std::make_shared<detail::AXElementHandle>()) {
  // Taken before the move below, which leaves `backend` null.
  handle_->backendAddress = backend.get();
  handle_->backend = std::move(backend);
  handle_->id = id;
}

const AXElementID& AXUIElement::id() const {
  return handle_->id;
}
std::shared_ptr<AXBackend> AXUIElement::backend() const {
  return handle_->backend.lock();
}

std::chrono::nanoseconds AXUIElement::effectiveMessagingTimeout() const {
  float seconds = handle_->messagingTimeout.load();
  // The system-wide element always gets past this test, because setMessagingTimeout stores its
  // value in the backend and leaves the handle at 0. With an own timeout of 0 and a system-wide
  // one of 2.5, the result is 2,500,000,000 ns; with neither set, or the backend gone, it is 6 s.
  if (seconds <= 0) {
    if (auto backend = this->backend()) seconds = backend->systemWideMessagingTimeout();
  }
  if (seconds <= 0) seconds = kAXDefaultMessagingTimeout;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

AXError AXUIElement::setMessagingTimeout(float seconds) const {
  // NaN needs its own test because `seconds < 0` is false for it.
  if (std::isnan(seconds) || seconds < 0) return AXError::illegalArgument;
  // Kept in the backend rather than the handle, so that it reaches every element of that backend
  // without a timeout of its own.
  if (id().isSystemWide()) {
    if (auto backend = this->backend()) backend->setSystemWideMessagingTimeout(seconds);
  } else {
    handle_->messagingTimeout.store(seconds);
  }
  return AXError::success;
}

AXResult<AXAttributeValue> AXUIElement::copyAttributeValue(std::string_view attribute) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  return backend->copyAttributeValue(id(), attribute, effectiveMessagingTimeout());
}

AXResult<AXAttributeValue> AXUIElement::copyParameterizedAttributeValue(
    std::string_view attribute, const AXAttributeValue& parameter) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  return backend->copyParameterizedAttributeValue(id(), attribute, parameter, effectiveMessagingTimeout());
}

AXResult<std::vector<AXAttributeValue>> AXUIElement::copyMultipleAttributeValues(
    const std::vector<std::string>& attributes, AXCopyMultipleAttributeOptions options) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  // Tested after the backend, so an empty list on an element whose backend is gone answers
  // invalidUIElement.
  if (attributes.empty()) return AXError::illegalArgument;
  return backend->copyMultipleAttributeValues(id(), attributes, options, effectiveMessagingTimeout());
}

AXResult<bool> AXUIElement::isAttributeSettable(std::string_view attribute) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  return backend->isAttributeSettable(id(), attribute, effectiveMessagingTimeout());
}

AXError AXUIElement::setAttributeValue(std::string_view attribute, const AXAttributeValue& value) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  return backend->setAttributeValue(id(), attribute, value, effectiveMessagingTimeout());
}

AXError AXUIElement::performAction(std::string_view action) const {
  auto backend = this->backend();
  if (!backend) return AXError::invalidUIElement;
  return backend->performAction(id(), action, effectiveMessagingTimeout());
}

bool operator==(const AXUIElement& lhs, const AXUIElement& rhs) {
  if (lhs.handle_ == rhs.handle_) return true;
  // Owner order compares the backends' control blocks, which outlive the backends as long as an
  // element refers to them: an element of a gone backend never equals one of a new backend.
  const auto& left = lhs.handle_->backend;
  const auto& right = rhs.handle_->backend;
  // When neither side orders before the other, both share one control block. Two elements made
  // without a backend also pass this test and are then told apart by id alone.
  return !left.owner_before(right) && !right.owner_before(left) && lhs.id() == rhs.id();
}

// Uses the stored address, so the hash stays the same after the backend is gone and an element can
// still be found in a hashed container. A reused address only causes a collision, which operator==
// settles.
std::size_t AXUIElement::hash() const {
  std::size_t value = std::hash<const void*>{}(handle_->backendAddress);
  value = value * 31 + std::hash<pid_t>{}(id().pid);
  return value * 31 + std::hash<std::uint64_t>{}(id().node);
}

AXError AXUIElementCopyMultipleAttributeValues(const AXUIElement& element,
                                               const std::vector<std::string>& attributes,
                                               AXCopyMultipleAttributeOptions options,
                                               std::vector<AXAttributeValue>& values) {
  auto answer = element.copyMultipleAttributeValues(attributes, options);
  // On failure `values` keeps what the caller had in it.
  if (!answer) return answer.error();
  values = std::move(answer).value();
  return AXError::success;
}

AXUIElement AXUIElementCreateApplication(pid_t pid) {
  // The pid is not checked here; 0 gives the same id as the system-wide element.
  return AXUIElement(installedAXBackend(), AXElementID{pid, AXElementID::applicationNode});
}

AXUIElement AXUIElementCreateSystemWide() {
  return AXUIElement(installedAXBackend(), AXElementID{});
}

}  // namespace tarvix
