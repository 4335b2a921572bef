// Observers: the backend's deliveries are queued on the main executor and handed to the callback
// there, as long as the run-loop source is on the main run loop when they run.
#include "Accessibility/AXObserver.h"

#include "Accessibility/AXBackend.h"
#include "Concurrency/Executor.h"

#include <atomic>
#include <mutex>

namespace tarvix {

namespace detail {

// Ties a backend observer to a callback that runs on the main executor. Creating an observer
// registers a shared state with the backend as its sink, then stores the id the backend answered.
// Deliveries are posted to the main executor and reach the callback only if the state still exists
// and is scheduled at that moment. The observer handle and its run-loop sources share this state,
// so the last of them to go may end the registration.
class AXObserverState final : public AXObserverSink, public std::enable_shared_from_this<AXObserverState> {
 public:
  AXObserverState(std::shared_ptr<AXBackend> backend, pid_t pid, AXObserverCallback callback)
      : backend_(std::move(backend)), pid_(pid), callback_(std::move(callback)) {}

  ~AXObserverState() override {
    // When createObserver failed, attach never ran and there is no id to destroy.
    if (registered_) backend_->destroyObserver(id_);
  }

  void attach(AXObserverID id) {
    id_ = id;
    registered_ = true;
  }

  void deliver(AXElementID element, std::string notification, AXNotificationInfo info) override {
    // The queued task holds only a weak reference, so waiting deliveries don't prolong the
    // observer's life.
    std::weak_ptr<AXObserverState> weak = weak_from_this();
    MainExecutor::shared()->post(
        [weak, element, notification = std::move(notification), info = std::move(info)] {
          auto self = weak.lock();
          if (!self || !self->scheduled_.load()) return;
          self->callback_(AXUIElement(self->backend_, element), notification, info);
        });
  }

  void schedule(bool scheduled) {
    std::lock_guard lock(scheduleMutex_);
    // A repeated request stops here, so the backend hears only real changes; the mutex keeps its
    // calls in the order of the flag's changes.
    if (scheduled_.load() == scheduled) return;
    scheduled_.store(scheduled);
    backend_->scheduleObserver(id_, scheduled);
  }

  bool isScheduled() const { return scheduled_.load(); }
  const std::shared_ptr<AXBackend>& backend() const { return backend_; }
  AXObserverID id() const { return id_; }
  pid_t pid() const { return pid_; }

 private:
  std::shared_ptr<AXBackend> backend_;
  pid_t pid_;
  AXObserverCallback callback_;
  AXObserverID id_ = 0;
  bool registered_ = false;
  std::mutex scheduleMutex_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace detail

void AXRunLoopSource::addToMainRunLoop() const {
  observer_->schedule(true);
}
void AXRunLoopSource::removeFromMainRunLoop() const {
  observer_->schedule(false);
}
bool AXRunLoopSource::isOnMainRunLoop() const {
  return observer_->isScheduled();
}

AXError AXObserver::addNotification(const AXUIElement& element, std::string_view notification) const {
  // Ids mean something only to the backend that issued them, so an element of another backend is
  // refused.
  if (element.backend() != state_->backend()) return AXError::illegalArgument;
  return state_->backend()->addNotification(state_->id(), element.id(), notification);
}

AXError AXObserver::removeNotification(const AXUIElement& element, std::string_view notification) const {
  if (element.backend() != state_->backend()) return AXError::illegalArgument;
  return state_->backend()->removeNotification(state_->id(), element.id(), notification);
}

pid_t AXObserver::pid() const {
  return state_->pid();
}

AXResult<AXObserver> AXObserverCreate(pid_t pid, AXObserverCallback callback) {
  if (pid <= 0 || !callback) return AXError::illegalArgument;
  auto backend = installedAXBackend();
  auto state = std::make_shared<detail::AXObserverState>(backend, pid, std::move(callback));
  auto created = backend->createObserver(pid, state);
  if (!created) return created.error();
  state->attach(*created);
  return AXObserver(std::move(state));
}

}  // namespace tarvix
