/*
 * Checks published values, the will-change signal, subjects and value streams. Subscribing to a
 * published value queues its current value and then each change on the chosen executor, so a test
 * sets values, drains the executor and only then compares. A subject has no current value and
 * passes on just what is sent later. Dropping the token or the stream ends a subscription, and
 * destroying the publisher ends its streams.
 */
#include "Observation/Observation.h"

#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvix {
namespace {

class ObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // The main executor is shared by the whole process, so work left over from an earlier test is
    // run off before this one starts.
    MainExecutor::shared()->runPending();
  }
  void drain() { MainExecutor::shared()->runPending(); }
  std::shared_ptr<MainExecutor> main = MainExecutor::shared();
};

TEST_F(ObservationTest, PublisherDeliversTheCurrentValueFirstThenEveryChangeInOrder) {
  Published<int> value(1);
  std::vector<int> seen;
  auto token = value.subscribe(main, [&](const int& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty()) << "deliveries go through the executor, never inline";
  value.set(2);
  // Setting an equal value still counts as a change: the result is 1, 2, 2, 3, with no duplicates
  // removed.
  value.set(2);
  value = 3;
  drain();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(value.get(), 3);
}

TEST_F(ObservationTest, NoDeliveryAfterTheTokenIsDropped) {
  Published<std::string> value("a");
  std::vector<std::string> seen;
  auto token = value.subscribe(main, [&](const std::string& v) { seen.push_back(v); });
  value.set("b");
  token.reset();  // "b" is already queued: it must not arrive either
  value.set("c");
  drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST_F(ObservationTest, OrderHoldsAcrossThreadsOnASerialExecutor) {
  Published<int> value(0);
  auto strand = makeStrand();
  auto seen = std::make_shared<std::vector<int>>();
  auto token = value.subscribe(strand, [seen](const int& v) { seen->push_back(v); });
  std::thread writer([&] {
    for (int i = 1; i <= 1000; ++i) value.set(i);
  });
  writer.join();
  drainExecutors();
  // The value at subscription, 0, and the 1000 writes make 1001 deliveries.
  ASSERT_EQ(seen->size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ((*seen)[i], i);
}

TEST_F(ObservationTest, WillChangeFiresBeforeEachChange) {
  ObjectWillChange willChange;
  // The value keeps a pointer to the signal, so the signal is declared first and destroyed last.
  Published<int> value(0, &willChange);
  std::vector<std::string> events;
  auto changes = willChange.subscribe(main, [&](const WillChange&) { events.push_back("will"); });
  auto values = value.subscribe(main, [&](const int& v) { events.push_back(std::to_string(v)); });
  // Both subscriptions use the main executor, so the recorded order is the order of queueing: "0"
  // from subscribing, then "will", then "5".
  value.set(5);
  drain();
  EXPECT_EQ(events, (std::vector<std::string>{"0", "will", "5"}));
}

TEST_F(ObservationTest, SubjectSendsOnlyWhatComesAfterSubscribing) {
  PassthroughSubject<int> subject;
  subject.send(1);
  std::vector<int> first, second;
  auto a = subject.subscribe(main, [&](const int& v) { first.push_back(v); });
  // Reaches only the first subscriber; the 1 sent earlier had none and is lost.
  subject.send(2);
  auto b = subject.subscribe(main, [&](const int& v) { second.push_back(v); });
  subject.send(3);
  drain();
  EXPECT_EQ(first, (std::vector<int>{2, 3}));
  EXPECT_EQ(second, (std::vector<int>{3}));
}

// Stops at `count` values or at the end of the stream, whichever comes first.
Task<std::vector<int>> collect(ChannelReceiver<int> values, std::size_t count) {
  std::vector<int> seen;
  while (seen.size() < count) {
    auto value = co_await values.next();
    if (!value) break;
    seen.push_back(*value);
  }
  co_return seen;
}

TEST_F(ObservationTest, ValuesStreamStartsWithTheCurrentValueAndEndsWithThePublisher) {
  auto value = std::make_unique<Published<int>>(7);
  auto stream = value->values();
  value->set(8);
  // Ten is more than will ever arrive, so the task can finish only because the publisher goes
  // away. The 7 and 8 queued before that must still be read.
  auto handle = spawn(main, collect(std::move(stream), 10));
  value.reset();
  ASSERT_TRUE(main->runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.wait(), (std::vector<int>{7, 8}));
}

TEST_F(ObservationTest, DroppingAStreamEndsItsSubscription) {
  Published<int> value(0);
  {
    // The inner scope destroys the stream without reading it; the current value still waiting in
    // it must not keep the subscription alive.
    auto stream = value.values();
    EXPECT_EQ(value.subscriberCount(), 1u);
  }
  EXPECT_EQ(value.subscriberCount(), 0u);
}

}  // namespace
}  // namespace tarvix
