/*
 * Runs callbacks at deadlines, either in real time or in time that a caller moves by hand. Both
 * clocks keep their timers in a TimerList, guarded by their own mutex, and take the earliest one
 * out before calling it with the mutex released, so a callback may schedule or cancel timers.
 * RealClock does this on its own thread, ManualClock inside advance. The process-wide current
 * clock has a separate mutex and can be swapped for a scope.
 */
#include "Concurrency/Clock.h"

#include "Concurrency/Executor.h"

#include <pthread.h>

namespace tarvix {
namespace {

std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Clock>& currentClock() {
  static std::shared_ptr<Clock> clock;
  return clock;
}

}  // namespace

namespace detail {

std::uint64_t TimerList::add(TimePoint deadline, std::function<void()> fire) {
  auto id = nextId_++;
  timers_.emplace(deadline, std::make_pair(id, std::move(fire)));
  return id;
}

// Searches by id because the timers are ordered by deadline. An id that already fired is not found
// and changes nothing.
void TimerList::remove(std::uint64_t id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

// The list must not be empty.
std::function<void()> TimerList::takeFirst() {
  auto first = timers_.begin();
  auto fire = std::move(first->second.second);
  timers_.erase(first);
  return fire;
}

}  // namespace detail

// Falls back to the real clock when none is set, also after setCurrent was given null.
std::shared_ptr<Clock> Clock::current() {
  std::lock_guard lock(currentMutex());
  if (!currentClock()) currentClock() = RealClock::shared();
  return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(currentMutex());
  currentClock() = std::move(clock);
}

// The previous clock is read before the new one is installed. Nested scopes must end in reverse
// order, or the wrong clock is restored.
ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(Clock::current()) {
  Clock::setCurrent(std::move(clock));
}

ScopedClock::~ScopedClock() {
  Clock::setCurrent(std::move(previous_));
}

// MARK: RealClock

const std::shared_ptr<RealClock>& RealClock::shared() {
  static std::shared_ptr<RealClock> instance = std::make_shared<RealClock>();
  return instance;
}

RealClock::RealClock() : thread_([this] { run(); }) {}

// Timers still pending never fire. The join waits for a running callback, so a callback must not
// destroy its own clock.
RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Clock::TimerId RealClock::schedule(TimePoint deadline, std::function<void()> fire) {
  TimerId id;
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    // Compared before the insertion. With 10 as the first deadline, a new 5 wakes the thread,
    // while 10 or 15 does not.
    earliest = timers_.empty() || deadline < timers_.firstDeadline();
    id = timers_.add(deadline, std::move(fire));
  }
  // The thread waits for the earliest deadline; a later one changes nothing it waits for, and waking
  // it for each call's timeout would cost every timed call a thread switch.
  if (earliest) changed_.notify_all();
  return id;
}

// The thread is not woken: at the old deadline it finds a later timer, or none, and waits again.
void RealClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.remove(id);
}

void RealClock::run() {
  pthread_setname_np(pthread_self(), "tarvix-clock");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // A copy: the timer may be cancelled, and its node freed, while we wait.
    const TimePoint deadline = timers_.firstDeadline();
    if (deadline > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    auto fire = timers_.takeFirst();
    lock.unlock();
    // A slow callback delays all later timers, since they share this thread.
    fire();
    lock.lock();
  }
}

// MARK: ManualClock

ManualClock::ManualClock(WallTime wallStart)
    : now_(TimePoint(std::chrono::hours(24 * 365))), wallStart_(wallStart), start_(now_) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

Clock::TimerId ManualClock::schedule(TimePoint deadline, std::function<void()> fire) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = timers_.add(deadline, std::move(fire));
  }
  // No thread waits for a deadline here: time moves only in advance(). What waits is
  // waitForSleepers, which counts the timers, so every new one is news to it, whatever its deadline.
  changed_.notify_all();
  return id;
}

void ManualClock::cancel(TimerId id) {
  {
    std::lock_guard lock(mutex_);
    timers_.remove(id);
  }
  changed_.notify_all();
}

// Time stops at each deadline on the way. From 0 with timers at 5 and 8, advance(10) fires them
// with now() at 5 and 8, then ends at 10. A timer added meanwhile for 9 fires too.
void ManualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  drainExecutors();
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.firstDeadline() > target) break;
      // An overdue timer fires without turning time back.
      if (timers_.firstDeadline() > now_) now_ = timers_.firstDeadline();
      fire = timers_.takeFirst();
    }
    changed_.notify_all();
    fire();
    drainExecutors();
  }
  {
    std::lock_guard lock(mutex_);
    if (target > now_) now_ = target;
  }
  drainExecutors();
}

std::size_t ManualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// The timeout is real time, not this clock's. The count is checked first, so even a zero timeout
// gets one look.
bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drainExecutors(std::chrono::milliseconds(100));
    std::unique_lock lock(mutex_);
    if (timers_.size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
}

}  // namespace tarvix
