// The process's installed Accessibility backend.
#include "Accessibility/AXBackend.h"

#include "Accessibility/AXElementTree.h"

#include <mutex>

namespace tarvix {

namespace {

std::mutex& backendMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AXBackend>& backendSlot() {
  static std::shared_ptr<AXBackend> backend;
  return backend;
}

}  // namespace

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
