// Debouncers and throttlers in virtual time: which blocks run, and when.
#include "Debounce/Debounce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

// Stands for the start of a block, not its end: a block that stays busy is still listed at the
// time it began.
struct BlockRun {
  std::string name;
  Clock::Duration at;  // from the test's start
  bool operator==(const BlockRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BlockRun& run) {
  return out << run.name << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(run.at).count()
             << "ms";
}

// Shared by the fixture and the blocks, so a block still pending can write to it. `start` is moved
// up for each table case, which makes times relative to that case.
struct RunLog {
  std::shared_ptr<Clock> clock;
  Clock::TimePoint start;
  std::vector<BlockRun> runs;
};

// A block that notes when it starts and then keeps running for `busyFor`.
Task<void> noteRun(std::shared_ptr<RunLog> log, std::string name, Clock::Duration busyFor) {
  // Noted before the sleep, so `busyFor` has no effect on the recorded time. It only decides how
  // long the runner sees the block as running.
  log->runs.push_back({std::move(name), log->clock->now() - log->start});
  if (busyFor > 0s) co_await sleepFor(busyFor);
}

// Being a coroutine, it fails when the runner runs its task, not when the runner asks for the
// task.
Task<void> failingBlock() {
  throw std::runtime_error("the block failed");
  co_return;
}

struct Trigger {
  Clock::Duration at;
  std::string name;
  Clock::Duration busyFor = 0s;
};

class CoalescingTest : public ::testing::Test {
 protected:
  // Fills in the log here because `log` and `clock` are separate members; blocks read both fields
  // as soon as they run.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    log->clock = clock;
    log->start = clock->now();
  }

  // Each call of the returned function makes a new task. It holds copies of its arguments and a
  // share of the log, so it can run long after the trigger.
  std::function<Task<void>()> block(std::string name, Clock::Duration busyFor = 0s) {
    return [log = log, name, busyFor] { return noteRun(log, name, busyFor); };
  }
  // Moves the clock to `at` (from the test's start), running whatever falls due on the way.
  void advanceTo(Clock::Duration at) { clock->advance(at - (clock->now() - log->start)); }
  // Plays the triggers at their times, then lets every pending run and its busy time pass.
  template <class Fire>
  std::vector<BlockRun> play(const std::vector<Trigger>& triggers, Fire&& fire) {
    for (const auto& trigger : triggers) {
      // Triggers must be listed in time order, because an earlier one would ask the clock to go
      // back.
      advanceTo(trigger.at);
      // Firing waits until the runner has taken the trigger, not until the block has run. The turn
      // after it lets a block that is due now start at the trigger's own time.
      fire(trigger);
      clock->runDue();
    }
    // Far longer than the waits and busy times in the tables, so an unexpected extra run would
    // show up in the list.
    clock->advance(60s);
    return log->runs;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
};

// MARK: Debounce

struct CoalescingCase {
  // `duration` is in seconds as a floating-point number, unlike the trigger times: 0.5 means 500
  // ms.
  const char* name;
  double duration;
  std::vector<Trigger> triggers;
  std::vector<BlockRun> expected;
};

TEST_F(CoalescingTest, DebounceTable) {
  const std::vector<CoalescingCase> cases = {
      {"three triggers 0.1 s apart run only the third, 0.5 s after it",
       0.5,
       {{0ms, "a"}, {100ms, "b"}, {200ms, "c"}},
       {{"c", 700ms}}},
      {"triggers further apart than the duration all run",
       0.5,
       {{0ms, "a"}, {600ms, "b"}},
       {{"a", 500ms}, {"b", 1100ms}}},
      {"a trigger just before the block is due still replaces it",
       0.5,
       {{0ms, "a"}, {499ms, "b"}},
       {{"b", 999ms}}},
      {"a zero duration runs each trigger at once",
       0.0,
       {{0ms, "a"}, {10ms, "b"}},
       {{"a", 0ms}, {"b", 10ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->runs.clear();
    // The clock is never set back between cases and already stands a minute or more further on.
    // Without a new start, the first trigger at 0 ms would lie in the past.
    log->start = clock->now();
    // A new runner for each case, so no pending block carries over.
    auto runner = DebounceRunner::make(c.duration);
    auto runs =
        play(c.triggers, [&](const Trigger& t) { runOnMainUntilDone(runner->debounce(block(t.name))); });
    EXPECT_EQ(runs, c.expected);
  }
}

TEST_F(CoalescingTest, CancelDuringTheWaitPreventsTheBlockAndALaterTriggerStartsAfresh) {
  auto runner = DebounceRunner::make(0.5);
  runOnMainUntilDone(runner->debounce(block("a")));
  advanceTo(200ms);
  // The first block would be due at 500 ms. Cancelling at 200 ms removes it, and the trigger at
  // 300 ms waits its own full 500 ms, to 800 ms.
  runOnMainUntilDone(runner->cancel());
  advanceTo(300ms);
  runOnMainUntilDone(runner->debounce(block("b")));
  clock->advance(5s);
  EXPECT_EQ(log->runs, (std::vector<BlockRun>{{"b", 800ms}}));
}

TEST_F(CoalescingTest, TheDebounceTaskStaysAfterItsBlockHasRun) {
  auto runner = DebounceRunner::make(0.5);
  EXPECT_FALSE(runOnMainUntilDone(runner->task()));
  runOnMainUntilDone(runner->debounce(block("a")));
  clock->advance(1s);
  auto task = runOnMainUntilDone(runner->task());
  // Ends the test here if there is no task, before `isDone` is asked of an empty one.
  ASSERT_TRUE(task);
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(log->runs.size(), 1u);
}

TEST_F(CoalescingTest, DebounceFunctionRunsItsBlockWithTheLastArgument) {
  auto function = DebounceFunction<std::string>::make(
      0.5, [log = log](std::string value) { return noteRun(log, std::move(value), 0s); });
  // The second call comes 100 ms into the first one's wait and replaces it, argument included: 100
  // + 500 = 600 ms.
  auto runs = play({{0ms, "first"}, {100ms, "second"}},
                   [&](const Trigger& t) { runOnMainUntilDone(function->call(t.name)); });
  EXPECT_EQ(runs, (std::vector<BlockRun>{{"second", 600ms}}));
}

// MARK: Throttle

TEST_F(CoalescingTest, ThrottleTable) {
  // In the busy case, the first block runs from 0 to 2000 ms, so the trigger at 1000 ms is
  // dropped. The one at 2500 ms comes 500 ms after the finish, less than the duration, and so
  // waits a whole second, to 3500 ms. In the waiting case, the trigger at 500 ms waits until 1500
  // ms, and those at 1000 and 1400 ms are dropped.
  const std::vector<CoalescingCase> cases = {
      {"a new throttler (last finish in 1970) runs the first trigger at once",
       1.0,
       {{0ms, "a"}},
       {{"a", 0ms}}},
      {"a trigger 0.3 s after the last finish waits the whole duration, not the rest",
       1.0,
       {{0ms, "a"}, {300ms, "b"}},
       {{"a", 0ms}, {"b", 1300ms}}},
      {"a trigger one full duration after the last finish runs at once",
       1.0,
       {{0ms, "a"}, {1000ms, "b"}},
       {{"a", 0ms}, {"b", 1000ms}}},
      {"a trigger while a block runs is dropped; the next is measured from its finish",
       1.0,
       {{0ms, "a", 2s}, {1000ms, "b"}, {2500ms, "c"}},
       {{"a", 0ms}, {"c", 3500ms}}},
      {"a trigger while a run waits is dropped, never queued",
       1.0,
       {{0ms, "a"}, {500ms, "b"}, {1000ms, "c"}, {1400ms, "d"}},
       {{"a", 0ms}, {"b", 1500ms}}},
      {"a zero duration never waits and still drops triggers while busy",
       0.0,
       {{0ms, "a", 1s}, {500ms, "b"}, {1000ms, "c"}},
       {{"a", 0ms}, {"c", 1000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->runs.clear();
    log->start = clock->now();
    // Needed for each case: a runner that had already finished a block would measure the first
    // trigger from that finish.
    auto runner = ThrottleRunner::make(c.duration);
    auto runs = play(c.triggers, [&](const Trigger& t) {
      runOnMainUntilDone(runner->throttle(block(t.name, t.busyFor)));
    });
    EXPECT_EQ(runs, c.expected);
  }
}

TEST_F(CoalescingTest, TheLastFinishTimeStartsIn1970AndFollowsEachRun) {
  auto runner = ThrottleRunner::make(1.0);
  EXPECT_EQ(runOnMainUntilDone(runner->lastFinishTime()), Clock::WallTime{});
  // Returns with the block still running, as its two seconds pass only when the clock is advanced.
  runOnMainUntilDone(runner->throttle(block("a", 2s)));
  EXPECT_TRUE(runOnMainUntilDone(runner->task())) << "busy while the block runs";
  clock->advance(2s);
  // The finish time is taken when the block ends, two seconds after it began. The clock has not
  // moved since, so the two readings are equal.
  EXPECT_EQ(runOnMainUntilDone(runner->lastFinishTime()), clock->wallNow());
  EXPECT_FALSE(runOnMainUntilDone(runner->task())) << "idle again";
}

TEST_F(CoalescingTest, AReplacedNowDecidesWhetherARunWaits) {
  auto runner = ThrottleRunner::make(1.0);
  // Puts the present 500 ms after the initial finish time. That is less than the duration of one
  // second, so even the first trigger waits, for the whole second and not the remaining half.
  runOnMainUntilDone(runner->setNow([] { return Clock::WallTime{} + 500ms; }));
  runOnMainUntilDone(runner->throttle(block("a")));
  clock->advance(5s);
  EXPECT_EQ(log->runs, (std::vector<BlockRun>{{"a", 1000ms}})) << "0.5 s after the 1970 finish: it waits";
}

TEST_F(CoalescingTest, AFailingBlockStillEndsItsRun) {
  auto runner = ThrottleRunner::make(1.0);
  runOnMainUntilDone(runner->throttle([] { return failingBlock(); }));
  clock->runDue();
  // A run that failed without being cleared would leave the runner busy and make it drop later
  // triggers.
  auto failed = runOnMainUntilDone(runner->task());
  EXPECT_FALSE(failed) << "the failed run has ended";
  // At least a full duration after the failed run, so the next block starts at once whether or not
  // a failure counts as a finish.
  advanceTo(2s);
  runOnMainUntilDone(runner->throttle(block("after")));
  clock->runDue();
  EXPECT_EQ(log->runs, (std::vector<BlockRun>{{"after", 2s}}));
}

TEST_F(CoalescingTest, ThrottleFunctionRunsItsBlockWithTheAcceptedArgument) {
  auto function = ThrottleFunction<std::string>::make(
      1.0, [log = log](std::string value) { return noteRun(log, std::move(value), 0s); });
  // The second call waits from 300 to 1300 ms, and the third arrives during that wait and is
  // dropped, so the waiting argument is not replaced as it would be by a debounce.
  auto runs = play({{0ms, "first"}, {300ms, "second"}, {400ms, "dropped"}},
                   [&](const Trigger& t) { runOnMainUntilDone(function->call(t.name)); });
  EXPECT_EQ(runs, (std::vector<BlockRun>{{"first", 0ms}, {"second", 1300ms}}));
}

TEST(CoalescingDuration, DurationsOutsideTheClocksRangeAreRejected) {
  // Covers a negative, a NaN, an infinite and a finite but too long duration. NaN compares false
  // with everything, so a plain check for less than zero would let it pass.
  for (double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 1e11}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DebounceRunner::make(bad), std::invalid_argument);
    EXPECT_THROW(ThrottleRunner::make(bad), std::invalid_argument);
  }
  EXPECT_NO_THROW(ThrottleRunner::make(0.0));
  EXPECT_NO_THROW(DebounceRunner::make(1e9)) << "about 31 years still fits";
}

}  // namespace
}  // namespace tarvix
