// Cooperative cancellation. Every task carries a token; cancelling it changes nothing by itself:
// only the layer's checks, sleeps and awaits look at it and end the task with `CancellationError`.
// So a step that must finish after a cancellation (a cleanup, a reply) simply does.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tarvix {

/// Thrown by a cancelled task's next check, sleep or await.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The task was cancelled.") {}
};

/// Whether a caught failure is a task's cancellation rather than an error.
bool isCancellation(const std::exception_ptr& error);

class CancellationState;
using CancellationToken = std::shared_ptr<CancellationState>;

/// Keeps a cancellation callback registered; dropping it unregisters the callback.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(std::weak_ptr<CancellationState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancellationRegistration(CancellationRegistration&& other) noexcept { *this = std::move(other); }
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<CancellationState> state_;
  std::uint64_t id_ = 0;
};

class CancellationState : public std::enable_shared_from_this<CancellationState> {
 public:
  static CancellationToken make() { return std::make_shared<CancellationState>(); }
  /// A token that is cancelled whenever `parent` is (and may also be cancelled on its own).
  static CancellationToken makeChild(const CancellationToken& parent);

  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  /// Idempotent. Runs the registered callbacks on the calling thread, outside any lock.
  void cancel();
  /// Runs `callback` once when the token is cancelled (at once when it already is). Callbacks only
  /// post work or flip flags: they may run on any thread.
  [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback);

 private:
  friend class CancellationRegistration;
  void unregister(std::uint64_t id);

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  CancellationRegistration parentLink_;
};

}  // namespace tarvix
