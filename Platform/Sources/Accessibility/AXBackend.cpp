// The process's installed Accessibility backend.
#include "Accessibility/AXBackend.h"

#include "Accessibility/AXElementTree.h"

#include <mutex>

namespace tarvix {

namespace {

// Neither is destroyed at exit: the installed backend may hold executors of the shared pool, which is
// gone by the time static objects die, and a program's last call may still read through it.
std::mutex& backendMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<AXBackend>& backendSlot() {
  static auto* const backend = new std::shared_ptr<AXBackend>;
  return *backend;
}

}  // namespace

AXResult<std::vector<AXAttributeValue>> AXBackend::collectAttributeValues(
    const std::vector<std::string>& attributes, AXCopyMultipleAttributeOptions options,
    const AttributeRead& read) {
  if (attributes.empty()) return AXError::illegalArgument;
  std::vector<AXAttributeValue> values;
  values.reserve(attributes.size());
  for (const auto& attribute : attributes) {
    auto value = read(attribute);
    if (value) {
      values.push_back(std::move(value).value());
      continue;
    }
    const AXError error = value.error();
    // These say the element or its process cannot be asked at all, not that one attribute is missing.
    if (error == AXError::invalidUIElement || error == AXError::cannotComplete ||
        error == AXError::apiDisabled)
      return error;
    if ((options & kAXCopyMultipleAttributeOptionStopOnError) != 0) return error;
    values.emplace_back(AXValue(error));
  }
  return values;
}

AXResult<std::vector<AXAttributeValue>> AXBackend::copyMultipleAttributeValues(
    const AXElementID& element, const std::vector<std::string>& attributes,
    AXCopyMultipleAttributeOptions options, Timeout timeout) {
  return collectAttributeValues(attributes, options, [&](std::string_view attribute) {
    return copyAttributeValue(element, attribute, timeout);
  });
}

std::shared_ptr<AXBackend> installedAXBackend() {
  std::lock_guard lock(backendMutex());
  auto& backend = backendSlot();
  if (!backend) backend = AXElementTree::make();
  return backend;
}

void installAXBackend(std::shared_ptr<AXBackend> backend) {
  std::lock_guard lock(backendMutex());
  backendSlot() = std::move(backend);
}

ScopedAXBackend::ScopedAXBackend(std::shared_ptr<AXBackend> backend) : previous_(installedAXBackend()) {
  installAXBackend(std::move(backend));
}

ScopedAXBackend::~ScopedAXBackend() {
  installAXBackend(std::move(previous_));
}

}  // namespace tarvix
