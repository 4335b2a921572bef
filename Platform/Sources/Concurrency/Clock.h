// The clock through which every sleep, timer, timeout and reading of the time goes.
//
// `RealClock` is the machine's. `ManualClock` stands still until a test moves it: `advance(d)` moves
// the steady time and the wall time together, runs due timers one deadline at a time in order and
// drains the executors between deadlines, so timing rules are tested in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvix {

class Clock;

namespace detail {
// The pending timers of a clock, earliest first (ties in scheduling order). Not locked: each clock
// guards it with its own mutex.
class TimerList {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::uint64_t add(TimePoint deadline, std::function<void()> fire);
  void remove(std::uint64_t id);
  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  TimePoint firstDeadline() const { return timers_.begin()->first; }
  /// Removes the earliest timer and returns what it fires.
  std::function<void()> takeFirst();

 private:
  std::multimap<TimePoint, std::pair<std::uint64_t, std::function<void()>>> timers_;
  std::uint64_t nextId_ = 1;
};
}  // namespace detail

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  /// Calls `fire` once at `deadline` (at once when it has passed), on a thread of the clock's choosing.
  /// `fire` only posts work or flips flags.
  virtual TimerId schedule(TimePoint deadline, std::function<void()> fire) = 0;
  /// Stops a timer that has not fired; a no-op for one that has.
  virtual void cancel(TimerId id) = 0;

  /// The clock that sleeps and timeouts use unless they are given one.
  static std::shared_ptr<Clock> current();
  static void setCurrent(std::shared_ptr<Clock> clock);
};

class RealClock final : public Clock {
 public:
  static const std::shared_ptr<RealClock>& shared();
  RealClock();
  ~RealClock() override;

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable changed_;
  detail::TimerList timers_;
  bool stopping_ = false;
  std::thread thread_;
};

/// Timers still pending when a manual clock goes away never fire: a test cancels (or lets finish)
/// whatever sleeps on it first, or the sleeping task's frame is never freed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'767'225'600)));

  TimePoint now() const override;
  WallTime wallNow() const override;
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  /// Moves time forward by `d`, firing due timers in deadline order (ties in scheduling order) and
  /// draining the executors before, between and after them. Call it from the test's own thread.
  void advance(Duration d);
  /// Runs what is already due and drains the executors without moving time.
  void runDue() { advance(Duration::zero()); }
  /// Timers scheduled and not yet fired or cancelled: sleeping tasks, pending timeouts.
  std::size_t sleeperCount() const;
  /// Waits, bounded by `timeout` of real time, until at least `count` timers are pending, draining
  /// the executors meanwhile. Returns whether they are.
  bool waitForSleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_;
  WallTime wallStart_;
  TimePoint start_;
  detail::TimerList timers_;
};

/// Installs a clock as `Clock::current()` for a scope (a test), restoring the previous one after.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace tarvix
