/*
 * Exercises tasks, executors, cancellation, channels, promises and actors together. Most
 * time-dependent tests replace real time with a manual clock: a task is spawned, the test waits
 * until its sleep is registered, and only then moves the clock. Tasks on the main executor make
 * progress when the test thread drives it, while strands and the shared pool run in parallel and
 * are joined through their handles. An error or a cancellation inside a task surfaces when its
 * handle is waited on.
 */
#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

// The main executor is bound to the test's thread, so its work runs only when that thread drives
// it. The clock is declared before the scoped clock, which is initialised from it and destroyed
// first.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
};

// A coroutine's frame can outlive the call that made it, so the parameters are taken by value; a
// reference to a temporary would dangle after the first suspension.
Task<void> sleepThenRecord(Clock::Duration duration, std::shared_ptr<std::vector<std::string>> log,
                           std::string name) {
  co_await sleepFor(duration);
  log->push_back(std::move(name));
}

TEST_F(ConcurrencyTest, SleepsEndInDeadlineOrderAndNotBefore) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto main = MainExecutor::shared();
  auto later = spawn(main, sleepThenRecord(2s, log, "two"));
  auto sooner = spawn(main, sleepThenRecord(1s, log, "one"));
  // Advancing fires only timers that exist by then. Without this wait the clock could move before
  // the tasks have reached their sleeps, and their deadlines would start from the later time.
  ASSERT_TRUE(clock->waitForSleepers(2));

  clock->advance(999ms);
  EXPECT_TRUE(log->empty());
  // 999 ms and 2001 ms make 3 s, beyond both deadlines. The one-second task must come first
  // although it was spawned second. The log is read without driving the main executor, so the test
  // relies on advance running the resumed tasks as well.
  clock->advance(2001ms);
  EXPECT_EQ(*log, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(sooner.isDone() && later.isDone());
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(ConcurrencyTest, ManualClockMovesWallTimeWithSteadyTime) {
  auto wall = clock->wallNow();
  auto steady = clock->now();
  clock->advance(90s);
  EXPECT_EQ(clock->now() - steady, 90s);
  EXPECT_EQ(clock->wallNow() - wall, 90s);
}

TEST_F(ConcurrencyTest, TimerScheduledByAFiringTimerRunsInTheSameAdvanceWhenDue) {
  auto log = std::make_shared<std::vector<std::string>>();
  clock->schedule(clock->now() + 1s, [log, c = clock] {
    log->push_back("first");
    // While a timer fires, the clock has to stand at that timer's deadline, not at the end of the
    // advance. The first fires at 1 s and sets the second for 2 s, which 1500 ms plus 500 ms just
    // reaches; counted from 1.5 s it would be due at 2.5 s and be missed.
    c->schedule(c->now() + 1s, [log] { log->push_back("second"); });
  });
  clock->advance(1500ms);
  EXPECT_EQ(*log, (std::vector<std::string>{"first"}));
  clock->advance(500ms);
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
}

Task<void> sleepLong(std::shared_ptr<std::atomic<bool>> after) {
  co_await sleepFor(1h);
  after->store(true);
}

TEST_F(ConcurrencyTest, CancellingASleepingTaskEndsItAtOnceWithTheCancellationError) {
  auto after = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(MainExecutor::shared(), sleepLong(after));
  ASSERT_TRUE(clock->waitForSleepers(1));
  handle.cancel();
  // The clock never moves in this test, so the hour-long sleep can end only through the
  // cancellation.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_FALSE(after->load());
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the cancelled sleep's timer is gone";
}

Task<bool> finishesAfterCancellation(std::shared_ptr<std::atomic<int>> steps) {
  steps->fetch_add(1);
  // Plain code goes on after a cancellation: only checks, sleeps and awaits observe it.
  bool cancelled = co_await isCancelled();
  steps->fetch_add(1);
  // Throws when the task is cancelled, so the third step and the return value are never reached
  // and the step count stays at 2.
  co_await checkCancellation();
  steps->fetch_add(1);
  co_return cancelled;
}

TEST_F(ConcurrencyTest, CancellationIsObservedOnlyByChecks) {
  auto steps = std::make_shared<std::atomic<int>>(0);
  // The task is cancelled before this thread drives the main executor, so it already finds the
  // cancellation in place when it first runs.
  auto handle = spawn(MainExecutor::shared(), finishesAfterCancellation(steps));
  handle.cancel();
  MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_EQ(steps->load(), 2);
}

// An unsynchronised value shows lost updates if two increments ever overlap. The misplaced count
// is atomic because it matters just when a call runs off the actor's executor, where nothing else
// protects it.
class Counter : public Actor {
 public:
  Task<void> increment() {
    if (!isIsolated()) misplaced_.fetch_add(1);
    ++value_;  // deliberately unsynchronised: only the actor's serial executor protects it
    co_return;
  }
  Task<int> value() { co_return value_; }
  int misplaced() const { return misplaced_.load(); }

 private:
  int value_ = 0;
  std::atomic<int> misplaced_{0};
};

// Reading the value needs the actor's executor as much as writing it does. The shared pointer in
// this frame keeps the counter alive until the hop has come back.
Task<int> runOnValue(std::shared_ptr<Counter> counter) {
  co_return co_await runOn(counter->executor(), counter->value());
}

// Maps the end of the channel to -1, which none of the tests sends.
Task<int> nextOf(std::shared_ptr<ChannelReceiver<int>> receiver) {
  auto value = co_await receiver->next();
  co_return value.value_or(-1);
}

// Only the increment runs on the actor. Once the await is over the task must be back on home, and
// the check counts the times it is not.
Task<void> incrementFrom(std::shared_ptr<Counter> counter, ExecutorRef home,
                         std::shared_ptr<std::atomic<int>> wrongHome) {
  co_await runOn(counter->executor(), counter->increment());
  if (!home->isCurrent()) wrongHome->fetch_add(1);
}

TEST_F(ConcurrencyTest, ActorSerialisesConcurrentIncrementsWithNoLostUpdate) {
  auto counter = std::make_shared<Counter>();
  auto wrongHome = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so it never reallocates under them.
  // Thread t writes slots t, t + 8, t + 16 and so on; no two threads share a slot, and no lock is
  // needed.
  std::vector<TaskHandle<void>> handles(10'000);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto home = makeStrand();
      for (int i = t; i < 10'000; i += 8) handles[i] = spawn(home, incrementFrom(counter, home, wrongHome));
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& handle : handles) handle.wait();

  EXPECT_EQ(spawn(sharedPool(), runOnValue(counter)).wait(), 10'000);
  EXPECT_EQ(counter->misplaced(), 0);
  EXPECT_EQ(wrongHome->load(), 0) << "callers resume on their own executor";
}

// The unreachable co_return is what makes this a coroutine. Without it the function would throw
// straight from the call instead of when the task is awaited.
Task<std::string> failing() {
  throw std::runtime_error("boom");
  co_return "";
}

Task<std::string> catchAcrossActor(ExecutorRef actor) {
  try {
    co_return co_await runOn(actor, failing());
  } catch (const std::runtime_error& error) {
    co_return std::string("caught ") + error.what();
  }
}

TEST_F(ConcurrencyTest, ExceptionsCrossActorHops) {
  EXPECT_EQ(runOnMainUntilDone(catchAcrossActor(makeStrand())), "caught boom");
}

// The loop tests whether a value is present, not what it is, so a sent 0 would not end it; only a
// finished and emptied channel does.
Task<int> waitForChannel(ChannelReceiver<int> receiver) {
  int sum = 0;
  while (auto value = co_await receiver.next()) sum += *value;
  co_return sum;
}

TEST_F(ConcurrencyTest, ChannelBuffersWithoutBoundAndEndsWhenFinished) {
  auto [sender, receiver] = makeChannel<int>();
  // No receiver is waiting yet, so all thousand values have to be buffered and no send may block.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(sender.send(i));
  auto handle = spawn(makeStrand(), waitForChannel(std::move(receiver)));
  sender.send(1);
  sender.finish();
  // 1 to 1000 add up to 1000 * 1001 / 2 = 500500, plus the 1 sent after the reader was spawned.
  // Finishing does not drop values that are still queued.
  EXPECT_EQ(handle.wait(), 500'500 + 1);
  EXPECT_FALSE(sender.send(2)) << "a finished channel takes nothing more";
}

Task<void> readOne(ChannelReceiver<int> receiver, std::shared_ptr<std::atomic<int>> got) {
  if (auto value = co_await receiver.next()) got->store(*value);
  // The receiver goes away with this task.
}

TEST_F(ConcurrencyTest, ChannelTellsItsProducerWhenTheConsumerIsGone) {
  auto [sender, receiver] = makeChannel<int>();
  auto terminations = std::make_shared<std::vector<ChannelTermination>>();
  // The termination handler can run on the strand's thread, where the receiver is destroyed, so
  // the list is guarded on both sides.
  std::mutex mutex;
  sender.setOnTermination([&mutex, terminations](ChannelTermination reason) {
    std::lock_guard lock(mutex);
    terminations->push_back(reason);
  });
  auto got = std::make_shared<std::atomic<int>>(0);
  auto handle = spawn(makeStrand(), readOne(std::move(receiver), got));
  ASSERT_TRUE(sender.send(7));
  // The checks below rely on the receiver, which lives in the task's frame, being gone once the
  // wait returns.
  handle.wait();
  EXPECT_EQ(got->load(), 7);
  EXPECT_TRUE(sender.isTerminated());
  EXPECT_FALSE(sender.send(8));
  std::lock_guard lock(mutex);
  EXPECT_EQ(*terminations, std::vector<ChannelTermination>{ChannelTermination::cancelled});
}

TEST_F(ConcurrencyTest, CancellingAWaitingReceiverEndsItButKeepsTheChannel) {
  auto [sender, receiver] = makeChannel<int>();
  // The test keeps its own reference to the receiver. If the cancelled task owned it alone, its
  // end would terminate the channel and the later send would be refused.
  auto shared = std::make_shared<ChannelReceiver<int>>(std::move(receiver));
  auto handle = spawn(MainExecutor::shared(), nextOf(shared));
  // Lets the task run up to its wait inside next, so the cancellation meets a waiting receiver and
  // not a task that has yet to start.
  MainExecutor::shared()->runPending();
  handle.cancel();
  MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_TRUE(sender.send(3));
  EXPECT_EQ(runOnMainUntilDone(nextOf(shared)), 3);
}

Task<int> slowAnswer() {
  co_await sleepFor(10s);
  co_return 1;
}

Task<int> answerWithin(Clock::Duration limit) {
  co_return co_await withTimeout(limit, slowAnswer());
}

TEST_F(ConcurrencyTest, TimeoutsRunOnTheClock) {
  auto main = MainExecutor::shared();
  auto late = spawn(main, answerWithin(5s));
  auto inTime = spawn(main, answerWithin(20s));
  ASSERT_TRUE(clock->waitForSleepers(4));  // two sleeps, two timeouts
  // At 5 s the first limit expires while its answer needs 10 s. The second task's answer arrives
  // after another 5 s, within its limit of 20 s.
  clock->advance(5s);
  ASSERT_TRUE(late.isDone());
  EXPECT_THROW(late.wait(), OperationTimeoutError);
  EXPECT_FALSE(inTime.isDone());
  clock->advance(5s);
  ASSERT_TRUE(inTime.isDone());
  EXPECT_EQ(inTime.wait(), 1);
  // The abandoned 10 s sleep and the unused 20 s timeout must both have withdrawn their timers.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

Task<int> awaitFuture(Future<int> future) {
  co_return co_await future;
}

TEST_F(ConcurrencyTest, PromiseBridgesAnotherThreadIntoATask) {
  Promise<int> promise;
  auto handle = spawn(makeStrand(), awaitFuture(promise.future()));
  std::thread producer([&promise] { promise.setValue(42); });
  producer.join();
  EXPECT_EQ(handle.wait(), 42);

  auto abandoned = std::make_unique<Promise<int>>();
  auto orphan = spawn(makeStrand(), awaitFuture(abandoned->future()));
  // Destroying a promise that was never set must wake its waiter with an error; otherwise the wait
  // below would hang.
  abandoned.reset();
  EXPECT_THROW(orphan.wait(), BrokenPromiseError);
}

Task<std::pair<int, bool>> awaitOn(Future<int> future, ExecutorRef executor) {
  int value = co_await future;
  co_return std::make_pair(value, executor->isCurrent());
}

// Set as the last step of pool work or from a plain thread, a promise whose waiters resume as
// continuations still resumes each on its own executor.
TEST_F(ConcurrencyTest, APromiseResumingAsAContinuationResumesItsWaiterOnItsOwnExecutor) {
  for (bool fromPool : {true, false}) {
    auto promise = std::make_shared<Promise<int>>(Resumption::asContinuation);
    auto waiterStrand = makeStrand();
    auto handle = spawn(waiterStrand, awaitOn(promise->future(), waiterStrand));
    if (fromPool) {
      makeStrand()->post([promise] { promise->setValue(7); });
    } else {
      std::thread([promise] { promise->setValue(7); }).join();
    }
    EXPECT_EQ(handle.wait(), std::make_pair(7, true)) << (fromPool ? "set on the pool" : "set by a thread");
  }
}

// Turns a cancellation into an ordinary result, so every handle can be waited on the same way
// whichever wake-up it received.
Task<int> awaitFutureOrZero(Future<int> future) {
  try {
    co_return co_await future;
  } catch (const CancellationError&) {
    co_return 0;
  }
}

// On the concurrent pool a wake-up from another thread can arrive while the awaiter is still being
// set up; the frame must not be resumed (and destroyed) before that set-up is over.
TEST_F(ConcurrencyTest, AwaitsOnTheConcurrentPoolSurviveRacingWakeUps) {
  constexpr int count = 2000;
  std::vector<Promise<int>> promises(count);
  std::vector<TaskHandle<int>> handles;
  for (int i = 0; i < count; ++i)
    handles.push_back(spawn(sharedPool(), awaitFutureOrZero(promises[i].future())));
  // Even tasks are completed and odd ones cancelled, from two threads at once while the pool may
  // still be starting them. Task 4 must return 4 and task 5 must return 0.
  std::thread setter([&] {
    for (int i = 0; i < count; i += 2) promises[i].setValue(i);
  });
  std::thread canceller([&] {
    for (int i = 1; i < count; i += 2) handles[i].cancel();
  });
  setter.join();
  canceller.join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(handles[i].wait(), i % 2 == 0 ? i : 0);
}

// A pool worker runs its own continuations after its current work; when there are several, the ones
// behind the first must not wait for it: here the first waits for the second.
TEST_F(ConcurrencyTest, ContinuationsQueuedBehindOneThatWaitsAreRunByAnotherWorker) {
  auto pool = sharedPool();
  auto released = std::make_shared<std::promise<void>>();
  auto firstSawRelease = std::make_shared<std::promise<bool>>();
  pool->post([pool, released, firstSawRelease] {
    // Blocks its worker for up to 10 s. If the second continuation were kept behind it on the same
    // worker, the release could not happen in time and the result would be false.
    pool->postContinuation([released, firstSawRelease] {
      firstSawRelease->set_value(released->get_future().wait_for(10s) == std::future_status::ready);
    });
    pool->postContinuation([released] { released->set_value(); });
  });
  auto outcome = firstSawRelease->get_future();
  // The limit is longer than the inner 10 s, so a missed release is reported as false and not as a
  // timeout here.
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST_F(ConcurrencyTest, TaskSetCancelsEverythingItHolds) {
  auto after = std::make_shared<std::atomic<bool>>(false);
  TaskHandle<void> first, second;
  {
    // Leaving the block destroys the set, which cancels both tasks. The handles are declared
    // outside it so that their outcome can still be read.
    TaskSet set;
    first = set.spawn(MainExecutor::shared(), sleepLong(after));
    second = set.spawn(MainExecutor::shared(), sleepLong(after));
    ASSERT_TRUE(clock->waitForSleepers(2));
    EXPECT_EQ(set.count(), 2u);
  }
  MainExecutor::shared()->runUntil([&] { return first.isDone() && second.isDone(); });
  EXPECT_THROW(first.wait(), CancellationError);
  EXPECT_THROW(second.wait(), CancellationError);
}

Task<int> holdTheLastReference(ExecutorRef executor) {
  co_await switchTo(std::move(executor));  // the frame keeps the executor alive until it ends here
  co_return 1;
}

TEST_F(ConcurrencyTest, DedicatedThreadMayBeReleasedFromItsOwnThread) {
  // The task starts on one dedicated thread and ends on the other, whose last reference may then
  // be dropped on that very thread. A thread cannot join itself, so the release has to cope with
  // this.
  auto handle =
      spawn(makeDedicatedThread("test-dedicated"), holdTheLastReference(makeDedicatedThread("last")));
  EXPECT_EQ(handle.wait(), 1);
  drainExecutors();
}

// Cancellation passes from parent to child and never upwards. A null parent gives an independent
// token.
TEST_F(ConcurrencyTest, ChildTokensFollowTheirParent) {
  auto parent = CancellationState::make();
  auto child = CancellationState::makeChild(parent);
  auto unrelated = CancellationState::makeChild(nullptr);
  child->cancel();
  EXPECT_FALSE(parent->isCancelled());
  auto second = CancellationState::makeChild(parent);
  parent->cancel();
  EXPECT_TRUE(second->isCancelled());
  EXPECT_FALSE(unrelated->isCancelled());
  EXPECT_TRUE(CancellationState::makeChild(parent)->isCancelled())
      << "a child of a cancelled token starts cancelled";
}

}  // namespace
}  // namespace tarvix
