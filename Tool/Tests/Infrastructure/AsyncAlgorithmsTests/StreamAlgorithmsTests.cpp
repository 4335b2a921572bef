// Debounce and merge of streams, in virtual time on the manual clock.
#include "AsyncAlgorithms/DebounceSequence.h"
#include "AsyncAlgorithms/MergeSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

// `at` counts from the moment recording began, not from the clock's own origin, so expected lists
// can be written as plain offsets. Equality covers both fields: the right value at the wrong
// moment fails.
struct Arrival {
  std::string value;
  Clock::Duration at;
  bool operator==(const Arrival&) const = default;
};

// Used by gtest when a comparison fails, giving for example c@1600ms.
std::ostream& operator<<(std::ostream& out, const Arrival& arrival) {
  return out << arrival.value << "@"
             << std::chrono::duration_cast<std::chrono::milliseconds>(arrival.at).count() << "ms";
}

struct Recording {
  std::vector<Arrival> arrivals;
  bool ended = false;
};

// The parameters are taken by value because the coroutine outlives the call that spawns it: its
// frame must own the stream and share the clock and the recording.
Task<void> record(ChannelReceiver<std::string> stream, std::shared_ptr<Clock> clock, Clock::TimePoint start,
                  std::shared_ptr<Recording> recording) {
  while (auto value = co_await stream.next()) recording->arrivals.push_back({*value, clock->now() - start});
  // Reached only when `next()` yields no value, so this tells a finished stream from one that is
  // merely quiet.
  recording->ended = true;
}

class StreamAlgorithmsTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  // Starts recording `stream` on the main executor, times measured from now.
  std::shared_ptr<Recording> startRecording(ChannelReceiver<std::string> stream) {
    auto recording = std::make_shared<Recording>();
    spawn(MainExecutor::shared(), record(std::move(stream), clock, clock->now(), recording));
    // Gives the recorder its first turn before the test sends anything. A stream that has already
    // ended is marked as ended by the time this returns, which the empty merge below relies on.
    clock->runDue();
    return recording;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must stay below `clock`: members are initialized in order of declaration, and this one is
  // built from it.
  ScopedClock scopedClock{clock};
};

struct Send {
  std::string value;
  Clock::Duration at;
};

// Send times and `finishAt` count from the start of the case and must not decrease, since the loop
// advances by the difference between neighbours.
struct DebounceCase {
  const char* name;
  std::vector<Send> sends;
  Clock::Duration finishAt;
  std::vector<Arrival> expected;
};

TEST_F(StreamAlgorithmsTest, DebounceTable) {
  const std::vector<DebounceCase> cases = {
      {"a burst yields its last value one interval after it",
       {{"a", 0ms}, {"b", 300ms}, {"c", 600ms}},
       5s,
       {{"c", 1600ms}}},
      {"values further apart than the interval all pass",
       {{"a", 0ms}, {"b", 1500ms}},
       5s,
       {{"a", 1000ms}, {"b", 2500ms}}},
      {"a value one full interval after the last has let it pass",
       {{"a", 0ms}, {"b", 1000ms}},
       5s,
       {{"a", 1000ms}, {"b", 2000ms}}},
      {"a value just inside the interval replaces the pending one",
       {{"a", 0ms}, {"b", 999ms}},
       5s,
       {{"b", 1999ms}}},
      {"the input's end passes the waiting value at once", {{"a", 0ms}, {"b", 200ms}}, 500ms, {{"b", 500ms}}},
      {"an input that ends empty ends the output", {}, 500ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [input, stream] = makeChannel<std::string>();
    auto recording = startRecording(debounce(std::move(stream), 1s));
    Clock::Duration now{};
    for (const auto& send : c.sends) {
      // Sends at 0, 300 and 600 ms advance the clock by 0, 300 and 300 ms. The last then passes at
      // 600 + 1000 = 1600 ms.
      clock->advance(send.at - now);
      now = send.at;
      input.send(send.value);
      // Lets the debounce take the value at its own send time, so that the interval is counted
      // from there.
      clock->runDue();
    }
    // With the last send at 200 ms and the finish at 500 ms, the value is not due until 1200 ms,
    // so it is still waiting when the input ends.
    clock->advance(c.finishAt - now);
    input.finish();
    clock->advance(10s);
    EXPECT_EQ(recording->arrivals, c.expected);
    EXPECT_TRUE(recording->ended);
    EXPECT_EQ(clock->sleeperCount(), 0u) << "no timer is left behind";
  }
}

TEST_F(StreamAlgorithmsTest, DroppingTheDebouncedStreamStopsReadingTheInput) {
  auto [input, stream] = makeChannel<std::string>();
  {
    auto debounced = debounce(std::move(stream), 1s);
    // The value is still waiting out its interval when the block ends and drops the debounced
    // stream.
    input.send("a");
    clock->runDue();
  }
  clock->advance(2s);
  EXPECT_FALSE(input.send("b")) << "the input's consumer has gone";
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(StreamAlgorithmsTest, MergeKeepsArrivalOrderAndEndsWhenEveryInputHasEnded) {
  auto [left, leftStream] = makeChannel<std::string>();
  auto [right, rightStream] = makeChannel<std::string>();
  auto recording = startRecording(merge(std::move(leftStream), std::move(rightStream)));
  // Pointers let the loop switch between senders that the test goes on using afterwards. Running
  // after each send keeps one value in flight at a time, so arrival order is send order.
  for (auto [sender, value] : std::vector<std::pair<ChannelSender<std::string>*, std::string>>{
           {&left, "l1"}, {&right, "r1"}, {&right, "r2"}, {&left, "l2"}}) {
    sender->send(value);
    clock->runDue();
  }
  left.finish();
  clock->runDue();
  EXPECT_FALSE(recording->ended) << "one input is still open";
  // The value and the end are sent without a run between them: the end must not overtake a value
  // still on its way.
  right.send("r3");
  right.finish();
  clock->runDue();
  std::vector<std::string> values;
  for (const auto& arrival : recording->arrivals) values.push_back(arrival.value);
  EXPECT_EQ(values, (std::vector<std::string>{"l1", "r1", "r2", "l2", "r3"}));
  EXPECT_TRUE(recording->ended);
}

TEST_F(StreamAlgorithmsTest, DroppingTheMergedStreamStopsReadingEveryInput) {
  auto [left, leftStream] = makeChannel<std::string>();
  auto [right, rightStream] = makeChannel<std::string>();
  merge(std::move(leftStream), std::move(rightStream));  // dropped at once
  clock->runDue();
  EXPECT_FALSE(left.send("l"));
  EXPECT_FALSE(right.send("r"));
}

TEST_F(StreamAlgorithmsTest, MergingNothingEndsAtOnce) {
  auto recording = startRecording(merge(std::vector<ChannelReceiver<std::string>>{}));
  EXPECT_TRUE(recording->ended);
}

}  // namespace
}  // namespace tarvix
