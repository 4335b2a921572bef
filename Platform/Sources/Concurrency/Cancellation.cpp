/*
 * Tells a task to stop through callbacks kept in a shared state. A callback added by onCancel
 * stays in the map until its registration is reset or cancel swaps the map out and runs it. The
 * mutex settles a race between the two: the callback is either swapped out, or onCancel finds the
 * flag set and runs it itself.
 */
#include "Concurrency/Cancellation.h"

#include <vector>

namespace tarvix {

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancellationRegistration::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->unregister(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken CancellationState::makeChild(const CancellationToken& parent) {
  auto child = make();
  if (!parent) return child;
  std::weak_ptr<CancellationState> weakChild = child;
  // Held weakly, so the parent's callback does not keep the child alive.
  child->parentLink_ = parent->onCancel([weakChild] {
    if (auto strong = weakChild.lock()) strong->cancel();
  });
  return child;
}

void CancellationState::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, callback] : callbacks) callback();
}

CancellationRegistration CancellationState::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return CancellationRegistration(weak_from_this(), id);
    }
  }
  callback();
  return {};
}

// Erases nothing once cancel has taken the map, so a callback can still run after its registration
// was reset.
void CancellationState::unregister(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace tarvix
