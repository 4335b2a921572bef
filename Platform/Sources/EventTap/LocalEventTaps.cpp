/*
 * Keeps the taps of one process in a list and reaches each by posting to its executor. createTap
 * adds an endpoint and returns a port that owns a share of it. route and disableTaps work on a
 * copy of the list taken under the mutex, so no callback is awaited or told with the lock held.
 * Invalidating or dropping the port clears the valid flag first and then takes the endpoint off
 * the list.
 */
#include "EventTap/LocalEventTaps.h"

#include "EventTap/TapRouting.h"

#include <algorithm>
#include <atomic>

namespace tarvix {

using event_tap_detail::TapEndpoint;

namespace {

// Each call is posted to the tap's executor, as a run-loop source delivers it.
class LocalEndpoint final : public TapEndpoint, public std::enable_shared_from_this<LocalEndpoint> {
 public:
  explicit LocalEndpoint(EventTapRequest request)
      : TapEndpoint(request.mask, request.options),
        callback_(std::move(request.callback)),
        executor_(std::move(request.executor)) {}

  Task<CGEventTapAnswer> ask(CGEvent event) override {
    auto promise = std::make_shared<Promise<CGEventTapAnswer>>();
    auto future = promise->future();
    // The posted work shares ownership of the endpoint and the promise, so both still exist if the
    // port is dropped or the wait has timed out before it runs.
    executor_->post(
        [this_ = shared_from_this(), promise, event] { promise->setValue(this_->answer(event)); });
    return withTimeout(event_tap_detail::kAnswerLimit, awaitAnswer(std::move(future)));
  }

  void tell(CGEvent event) override {
    executor_->post([this_ = shared_from_this(), event] { this_->answer(event); });
  }

  void invalidate() { valid_ = false; }
  bool isValid() const { return valid_; }

 private:
  static Task<CGEventTapAnswer> awaitAnswer(Future<CGEventTapAnswer> future) {
    auto answer = co_await future;
    co_return answer;
  }

  // An invalidated tap's callback is no longer called.
  CGEventTapAnswer answer(const CGEvent& event) const {
    // The flag is read when the posted work runs, so an event queued before invalidate() is still
    // answered, and a route waiting on it can go on without reaching the time limit.
    if (!valid_) return CGEventTapAnswer::unchanged();
    return event_tap_detail::answerOf(callback_, this, event);
  }

  CGEventTapCallBack callback_;
  ExecutorRef executor_;
  std::atomic<bool> valid_{true};
};

class LocalPort final : public EventTapPort {
 public:
  LocalPort(std::shared_ptr<LocalEndpoint> endpoint, std::function<void(const TapEndpoint*)> remove)
      : endpoint_(std::move(endpoint)), remove_(std::move(remove)) {}
  ~LocalPort() override { invalidate(); }

  void invalidate() override {
    // The destructor calls this too; after an explicit invalidate() it finds the flag cleared and
    // skips the second removal.
    if (!endpoint_->isValid()) return;
    endpoint_->invalidate();
    remove_(endpoint_.get());
  }
  bool isValid() const override { return endpoint_->isValid(); }

 private:
  std::shared_ptr<LocalEndpoint> endpoint_;
  std::function<void(const TapEndpoint*)> remove_;
};

}  // namespace

std::shared_ptr<LocalEventTaps> LocalEventTaps::make() {
  return std::shared_ptr<LocalEventTaps>(new LocalEventTaps());
}

std::shared_ptr<EventTapPort> LocalEventTaps::createTap(EventTapRequest request) {
  if (!request.executor) return nullptr;
  auto endpoint = std::make_shared<LocalEndpoint>(std::move(request));
  {
    std::lock_guard lock(mutex_);
    taps_.push_back(endpoint);
  }
  // A weak pointer keeps an outstanding port from holding the system alive. Once the system is
  // gone, invalidating only clears the flag.
  std::weak_ptr<LocalEventTaps> weak = weak_from_this();
  return std::make_shared<LocalPort>(endpoint, [weak](const TapEndpoint* removed) {
    if (auto self = weak.lock()) self->remove(removed);
  });
}

void LocalEventTaps::remove(const TapEndpoint* endpoint) {
  std::lock_guard lock(mutex_);
  std::erase_if(taps_, [endpoint](const auto& tap) { return tap.get() == endpoint; });
}

void LocalEventTaps::disableTaps(CGEventType notice) {
  // Telling taps from a copy matters because a callback may drop its port, and remove() locks this
  // same non-recursive mutex.
  std::vector<std::shared_ptr<TapEndpoint>> taps;
  {
    std::lock_guard lock(mutex_);
    taps = taps_;
  }
  for (const auto& tap : taps) {
    if (tap->isListenOnly()) continue;  // monitors are not taps the system disables
    // disable() is true just for the call that sets the flag, so a tap that also timed out gets
    // one notice. It stays in the list, and in tapCount(), until it is invalidated.
    if (tap->disable()) tap->tell(CGEvent{notice, 0, 0});
  }
}

std::size_t LocalEventTaps::tapCount() const {
  std::lock_guard lock(mutex_);
  return taps_.size();
}

Task<std::optional<CGEvent>> LocalEventTaps::route(CGEvent event) {
  std::vector<std::shared_ptr<TapEndpoint>> taps;
  {
    std::lock_guard lock(mutex_);
    taps = taps_;
  }
  return event_tap_detail::routeThroughTaps(std::move(taps), event);
}

}  // namespace tarvix
