/*
 * Keeps one event tap running and sends its events through a table of manipulations that the tap's
 * callback shares with the hook. A successful activate() leaves a port; a failed one leaves a
 * recovery timer that tries again every 5 seconds. When the system disables the tap, the callback
 * posts a notification, which comes back as tapDisabled(), drops the port and starts the same
 * recovery. deactivate() ends both the tap and the recovery.
 */
#include "CGEventOverride/CGEventHook.h"

#include "Concurrency/ExecutorCheck.h"
#include "NotificationCenter/NotificationCenter.h"

#include <mutex>

namespace tarvix {

namespace {
constexpr auto kRecoveryInterval = std::chrono::seconds(5);
}

// A repeating timer on `Clock::current()` whose block runs on the main executor, until invalidated.
class CGEventHook::RecoveryTimer : public std::enable_shared_from_this<RecoveryTimer> {
 public:
  // The clock is captured once, so that invalidate() cancels on the same clock that scheduled the
  // timer even if Clock::current() has changed since.
  explicit RecoveryTimer(std::function<void()> block) : clock_(Clock::current()), block_(std::move(block)) {}

  void start() { scheduleNext(); }

  // May be called repeatedly. Cancelling stops a timer still pending on the clock; the cleared
  // flag stops a firing already posted to the main executor.
  void invalidate() {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    clock_->cancel(timer_);
  }

 private:
  // Arms one shot; the repetition comes from fire() calling this again. The callbacks hold only
  // weak references, so dropping the timer ends the chain.
  void scheduleNext() {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    std::weak_ptr<RecoveryTimer> weak = weak_from_this();
    timer_ = clock_->schedule(clock_->now() + kRecoveryInterval, [weak] {
      MainExecutor::shared()->post([weak] {
        // The locked reference keeps the timer alive through fire(), even when the block makes the
        // hook let go of it.
        if (auto self = weak.lock()) self->fire();
      });
    });
  }

  void fire() {
    {
      std::lock_guard lock(mutex_);
      if (!valid_) return;
    }
    // Called after the lock above is released, because scheduleNext() takes the same non-recursive
    // mutex. The block runs unlocked too, since it can end in invalidate().
    scheduleNext();
    block_();
  }

  std::shared_ptr<Clock> clock_;
  std::function<void()> block_;
  std::mutex mutex_;
  bool valid_ = true;
  Clock::TimerId timer_ = 0;
};

void ManipulationTable::insertOrAssign(ManipulationKey key, CGEventManipulation manipulation) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(manipulation);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(manipulation));
}

// insertOrAssign() keeps keys unique, so at most one entry goes and the others keep their order.
void ManipulationTable::erase(const ManipulationKey& key) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
}

std::shared_ptr<CGEventHook> CGEventHook::make(std::set<CGEventType> eventsOfInterest,
                                               CGEventTapLocation tapLocation,
                                               CGEventTapPlacement tapPlacement, CGEventTapOptions tapOptions,
                                               Logger logger) {
  auto hook = std::shared_ptr<CGEventHook>(
      new CGEventHook(std::move(eventsOfInterest), tapLocation, tapPlacement, tapOptions, std::move(logger)));
  std::weak_ptr<CGEventHook> weak = hook;
  // Subscribed here and not in the constructor, where no shared_ptr owns the hook yet and a weak
  // reference to it could not be made. The hook owns the subscription, so a strong capture would
  // keep it alive forever.
  hook->cancellable_.push_back(NotificationCenter::defaultCenter().addObserver(
      kHookIsDisabledNotification, MainExecutor::shared(), [weak](const Notification&) {
        if (auto strong = weak.lock()) strong->tapDisabled();
      }));
  return hook;
}

CGEventHook::CGEventHook(std::set<CGEventType> eventsOfInterest, CGEventTapLocation tapLocation,
                         CGEventTapPlacement tapPlacement, CGEventTapOptions tapOptions, Logger logger)
    : eventsOfInterest_(std::move(eventsOfInterest)),
      logger_(std::move(logger)),
      tapLocation_(tapLocation),
      tapPlacement_(tapPlacement),
      tapOptions_(tapOptions) {}

CGEventHook::~CGEventHook() {
  if (recoveryTimer_) recoveryTimer_->invalidate();
}

CGEventMask CGEventHook::eventMask(const std::set<CGEventType>& eventsOfInterest) {
  // Tested first because 0xFFFFFFFF is a marker and not a bit position. Without it, a set holding
  // only kCGEventKeyDown (10) gives 1 << 10 = 1024.
  if (eventsOfInterest.contains(kAnyEventType)) return ~CGEventMask{0};
  CGEventMask mask = 0;
  for (const auto type : eventsOfInterest) mask |= CGEventMaskBit(type);
  return mask;
}

CGEventTapAnswer CGEventHook::manipulate(const ManipulationTable& table, CGEventTapProxy proxy,
                                         CGEventType type, const CGEvent& event) {
  auto result = CGEventTapAnswer::unchanged();
  for (const auto& [key, manipulation] : table) {
    const auto& types = manipulation.eventsOfInterest;
    if (types.empty()) continue;
    if (!types.contains(type) && !types.contains(kAnyEventType)) continue;
    if (!manipulation.convert) continue;
    auto answer = manipulation.convert(proxy, type, event);
    // The loop goes on after an answer is chosen, and later manipulations get the same original
    // event. Answers of unchanged, A and B, in that order, give A.
    if (result.kind == CGEventTapAnswer::Kind::unchanged) result = answer;
  }
  return result;
}

bool CGEventHook::activate() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // Recovery also comes this way when the owner has activated the hook between two firings; the
  // true result then ends the timer.
  if (port_) {
    logger_("Already listening to events.");
    return true;
  }
  // Captures the table and not the hook, so the tap does not keep the hook alive, and
  // manipulations added later still apply. Having no hook to call, it reports a disabled tap
  // through the notification centre.
  auto callback = [table = allManipulations_](CGEventTapProxy proxy, CGEventType type, const CGEvent& event) {
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
      NotificationCenter::defaultCenter().post(kHookIsDisabledNotification);
      return CGEventTapAnswer::unchanged();
    }
    if (table->empty()) return CGEventTapAnswer::unchanged();
    return manipulate(*table, proxy, type, event);
  };
  auto port = CGEventTapCreate(tapLocation_, tapPlacement_, tapOptions_, eventMask(eventsOfInterest_),
                               std::move(callback), MainExecutor::shared());
  if (!port) {
    startRecoveryTimer();
    return false;
  }
  logger_("Activated.");
  port_ = std::move(port);
  return true;
}

// A running recovery is stopped even when there is no tap: otherwise it would bring the tap back
// after its owner removed it for good.
void CGEventHook::deactivate() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (port_) {
    logger_("Deactivate.");
    CFMachPortInvalidate(port_);
    port_.reset();
  }
  stopRecoveryTimer();
}

void CGEventHook::addManipulation(CGEventManipulation manipulation, ManipulationKey key) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  allManipulations_->insertOrAssign(std::move(key), std::move(manipulation));
}

void CGEventHook::removeManipulation(const ManipulationKey& key) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  allManipulations_->erase(key);
}

void CGEventHook::tapDisabled() {
  // Without a port there is nothing to recover, so a notification that arrives after deactivate()
  // does not bring the tap back.
  if (!port_) return;
  logger_("Released.");
  CFMachPortInvalidate(port_);
  port_.reset();
  startRecoveryTimer();
}

void CGEventHook::startRecoveryTimer() {
  // Replaces a running timer, so at most one is current and the 5 seconds start again.
  stopRecoveryTimer();
  std::weak_ptr<CGEventHook> weak = weak_from_this();
  recoveryTimer_ = std::make_shared<RecoveryTimer>([weak] {
    if (auto self = weak.lock()) self->recoveryFired();
  });
  recoveryTimer_->start();
}

void CGEventHook::stopRecoveryTimer() {
  if (!recoveryTimer_) return;
  recoveryTimer_->invalidate();
  recoveryTimer_.reset();
}

void CGEventHook::recoveryFired() {
  logger_("Trying to restart.");
  // Kept because a failing activate() puts another timer in recoveryTimer_. On success the field
  // still holds this one, which is then invalidated and cleared.
  auto firing = recoveryTimer_;
  if (!activate()) return;  // the failed activation started a fresh timer
  logger_("Restarted.");
  if (firing) firing->invalidate();
  if (recoveryTimer_ == firing) recoveryTimer_.reset();
}

}  // namespace tarvix
