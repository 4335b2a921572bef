// The executor check: silent on the executor it names, the strand, a dedicated thread and the main
// executor alike; fatal anywhere else, with a message that names the function and the executor.
#include "Concurrency/Concurrency.h"
#include "Concurrency/ExecutorCheck.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarvix {
namespace {

static_assert(TARVIX_EXECUTOR_CHECKS, "the tests build without NDEBUG: the check is on");

// A class bound to an actor, as the ones of the product are.
class BoundCounter : public Actor {
 public:
  using Actor::Actor;
  void increment() {
    TARVIX_CHECK_ON_EXECUTOR(*this, "the counter's actor");
    ++count_;
  }
  int count_ = 0;
};

void touchTheMainExecutorsState() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
}

void runAndWait(const ExecutorRef& executor, std::function<void()> work) {
  std::promise<void> done;
  executor->post([&] {
    work();
    done.set_value();
  });
  done.get_future().get();
}

class ExecutorCheckTest : public ::testing::Test {
 protected:
  ExecutorCheckTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
};

TEST_F(ExecutorCheckTest, IsSilentOnTheExecutorItNames) {
  for (auto executor : {makeStrand(), makeDedicatedThread("checked")}) {
    auto counter = std::make_shared<BoundCounter>(executor);
    runAndWait(executor, [&] { counter->increment(); });
    EXPECT_EQ(counter->count_, 1);
  }
  touchTheMainExecutorsState();
  MainExecutor::shared()->post([] { touchTheMainExecutorsState(); });
  EXPECT_EQ(MainExecutor::shared()->runPending(), 1u);
}

TEST_F(ExecutorCheckTest, AbortsOnAnotherExecutorNamingTheMethodAndTheExecutor) {
  EXPECT_DEATH(
      {
        auto counter = std::make_shared<BoundCounter>(makeStrand());
        runAndWait(makeStrand(), [&] { counter->increment(); });
      },
      "Executor check failed: void tarvix::.*BoundCounter::increment\\(\\) must run on the counter's actor");
  EXPECT_DEATH(
      {
        auto counter = std::make_shared<BoundCounter>(makeStrand());
        counter->increment();  // the test's own thread
      },
      "BoundCounter::increment.*the counter's actor");
}

TEST_F(ExecutorCheckTest, AbortsOffTheMainThread) {
  EXPECT_DEATH(runAndWait(sharedPool(), [] { touchTheMainExecutorsState(); }),
               "touchTheMainExecutorsState\\(\\) must run on the main executor");
  EXPECT_DEATH(std::thread([] { touchTheMainExecutorsState(); }).join(), "must run on the main executor");
}

}  // namespace
}  // namespace tarvix
