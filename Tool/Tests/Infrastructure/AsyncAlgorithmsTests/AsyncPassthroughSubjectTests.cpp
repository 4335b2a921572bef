// The fan-out subject: every registered stream gets every value, nothing is replayed, and ending one
// stream disturbs no other.
#include "AsyncAlgorithms/AsyncPassthroughSubject.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix {
namespace {

// The stream is taken by value, so the coroutine owns it until the end. It finishes only when the
// stream ends, so a caller must see to it that the subject is finished or released.
Task<std::vector<int>> collectUntilEnd(ChannelReceiver<int> stream) {
  std::vector<int> values;
  while (auto value = co_await stream.next()) values.push_back(*value);
  co_return values;
}

std::vector<int> collect(ChannelReceiver<int> stream) {
  return runOnMainUntilDone(collectUntilEnd(std::move(stream)));
}

// Counts the entries the subject still holds, which can include streams whose consumer has gone.
std::size_t listed(const std::shared_ptr<AsyncPassthroughSubject<int>>& subject) {
  return runOnMainUntilDone(subject->tasks()).size();
}

class AsyncPassthroughSubjectTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // Lets every registration and delivery task reach the actor.
  static void settle() { ASSERT_TRUE(drainExecutors()); }

  std::shared_ptr<AsyncPassthroughSubject<int>> subject = AsyncPassthroughSubject<int>::make();
};

// The first settle delivers 1 while no stream is listed. The second completes the registration
// before 2 is sent. Without them the outcome would rest on the order of pending tasks.
TEST_F(AsyncPassthroughSubjectTest, AValueSentBeforeAnyStreamIsLost) {
  subject->send(1);
  settle();
  auto stream = subject->makeStream();
  settle();
  subject->send(2);
  subject->finish();
  EXPECT_EQ(collect(std::move(stream)), (std::vector<int>{2}));
}

TEST_F(AsyncPassthroughSubjectTest, EveryStreamGetsEveryValueInOrder) {
  std::vector<ChannelReceiver<int>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(subject->makeStream());
  settle();
  std::vector<int> sent;
  // There is no settle between the sends, so the order must come from the subject itself. The
  // streams are read only afterwards, so each must hold the 200 values until then.
  for (int value = 1; value <= 200; ++value) {
    subject->send(value);
    sent.push_back(value);
  }
  subject->finish();
  for (auto& stream : streams) EXPECT_EQ(collect(std::move(stream)), sent);
}

TEST_F(AsyncPassthroughSubjectTest, EndingOneStreamDisturbsNoOtherAndItsEntryStaysListed) {
  auto kept = subject->makeStream();
  auto dropped = std::make_unique<ChannelReceiver<int>>(subject->makeStream());
  settle();
  subject->send(1);
  settle();
  dropped.reset();  // the consumer stops
  subject->send(2);
  subject->send(3);
  settle();
  EXPECT_EQ(listed(subject), 2u) << "the ended stream's continuation is not forgotten";
  // Entries are in order of registration, so index 1 is the dropped stream.
  auto entries = runOnMainUntilDone(subject->tasks());
  EXPECT_TRUE(entries[1].isTerminated());
  EXPECT_FALSE(entries[1].send(4)) << "a later value to the ended stream is discarded";
  subject->finish();
  EXPECT_EQ(collect(std::move(kept)), (std::vector<int>{1, 2, 3}));
}

TEST_F(AsyncPassthroughSubjectTest, FinishEndsEveryStreamEmptiesTheListAndLeavesTheSubjectUsable) {
  auto first = subject->makeStream();
  auto second = subject->makeStream();
  settle();
  subject->send(1);
  subject->finish();
  EXPECT_EQ(collect(std::move(first)), (std::vector<int>{1}));
  EXPECT_EQ(collect(std::move(second)), (std::vector<int>{1}));
  // The list is empty, yet the subject accepts a new stream below, which must not see the earlier
  // value 1.
  EXPECT_EQ(listed(subject), 0u);

  auto later = subject->makeStream();
  settle();
  subject->send(2);
  subject->finish();
  EXPECT_EQ(collect(std::move(later)), (std::vector<int>{2}));
}

TEST_F(AsyncPassthroughSubjectTest, ReleasingTheSubjectEndsEveryListedStream) {
  auto first = subject->makeStream();
  auto second = subject->makeStream();
  settle();
  subject->send(7);
  settle();
  // This releases the fixture's reference without a call to finish. Both collect calls below would
  // wait forever if release did not end the streams.
  subject.reset();
  EXPECT_EQ(collect(std::move(first)), (std::vector<int>{7}));
  EXPECT_EQ(collect(std::move(second)), (std::vector<int>{7}));
}

Task<std::vector<int>> iterateThenSend(std::shared_ptr<AsyncPassthroughSubject<int>> subject) {
  auto stream = subject->makeStream();
  // Awaiting the list runs on the actor after the registration task posted before it.
  auto registered = co_await subject->tasks();
  // The value sent is the number of listed streams. The expected result of 1 therefore proves both
  // that the stream was registered by then and that it received the value.
  subject->send(static_cast<int>(registered.size()));
  subject->finish();
  co_return co_await collectUntilEnd(std::move(stream));
}

TEST_F(AsyncPassthroughSubjectTest, AStreamIteratedAtOnceGetsAValueSentAfterItsRegistration) {
  EXPECT_EQ(runOnMainUntilDone(iterateThenSend(subject)), (std::vector<int>{1}));
}

}  // namespace
}  // namespace tarvix
