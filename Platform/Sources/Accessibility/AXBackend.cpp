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
