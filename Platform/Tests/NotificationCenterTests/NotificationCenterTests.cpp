/*
 * Exercises the notification centre inside one process, across threads and executors. A post
 * queues a delivery on the executor each matching observer chose, so results can be read only
 * after that executor has run: the main one by `runPending`, a strand by waiting for it. A stream
 * is the other way to receive and ends with its centre. Objects and user info values are read back
 * by type, with null for a mismatch.
 */
#include "NotificationCenter/NotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix {
namespace {

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  NotificationCenter center;
};

TEST_F(NotificationCenterTest, ObserversGetTheirNamesOnTheirExecutor) {
  std::vector<std::string> named, all;
  std::thread::id deliveredOn;
  auto onlyPing = center.addObserver("ping", MainExecutor::shared(), [&](const Notification& notification) {
    // Both pointers are used unchecked because the single "ping" post carries a string and an int
    // count.
    named.push_back(*notification.objectAs<std::string>() + "/" +
                    std::to_string(*notification.userInfoValue<int>("count")));
    deliveredOn = std::this_thread::get_id();
  });
  auto everything =
      center.addObserver(std::nullopt, MainExecutor::shared(),
                         [&](const Notification& notification) { all.push_back(notification.name); });

  // Joining the thread means both posts have returned before the check below, so an empty list
  // shows that the handlers were queued and not run by the poster.
  std::thread([this] {
    center.post("ping", std::string("first"), {{"count", 1}});
    center.post("pong");
  }).join();
  EXPECT_TRUE(named.empty());  // nothing runs before the executor does
  MainExecutor::shared()->runPending();

  EXPECT_EQ(named, (std::vector<std::string>{"first/1"}));
  EXPECT_EQ(all, (std::vector<std::string>{"ping", "pong"}));
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, AnObjectOfAnotherTypeReadsAsNone) {
  Notification notification{"name", 42, {{"key", std::string("value")}}};
  EXPECT_EQ(notification.objectAs<std::string>(), nullptr);
  EXPECT_EQ(*notification.objectAs<int>(), 42);
  // A value of another type and a missing key both read as null, so a caller cannot tell them
  // apart.
  EXPECT_EQ(notification.userInfoValue<int>("key"), nullptr);
  EXPECT_EQ(notification.userInfoValue<std::string>("missing"), nullptr);
}

TEST_F(NotificationCenterTest, DroppingTheSubscriptionStopsEvenQueuedDeliveries) {
  int count = 0;
  auto subscription =
      center.addObserver("ping", MainExecutor::shared(), [&](const Notification&) { ++count; });
  center.post("ping");
  // The first post is already queued here and the second finds no observer; the count stays 0 only
  // if both are dropped.
  subscription.reset();
  center.post("ping");
  MainExecutor::shared()->runPending();
  EXPECT_EQ(count, 0);
}

TEST_F(NotificationCenterTest, EachObserverSeesThePostOrder) {
  auto seen = std::make_shared<std::vector<int>>();
  auto strand = makeStrand();
  auto subscription = center.addObserver("n", strand, [seen](const Notification& notification) {
    seen->push_back(*notification.objectAs<int>());
  });
  for (int i = 0; i < 200; ++i) center.post("n", i);
  Promise<void> drained;
  // The strand runs its work in order, so this marker comes after all 200 deliveries. Waiting for
  // it also makes the vector ready to read from this thread without a lock.
  strand->post([&drained] { drained.setValue(); });
  drained.future().wait();
  ASSERT_EQ(seen->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen->at(static_cast<std::size_t>(i)), i);
}

// An empty result from `next` marks the end of the stream and ends the loop.
Task<std::vector<std::string>> readNames(ChannelReceiver<Notification> stream) {
  std::vector<std::string> names;
  while (auto notification = co_await stream.next()) names.push_back(notification->name);
  co_return names;
}

TEST_F(NotificationCenterTest, TheStreamFinishesWhenTheCentreGoesAway) {
  auto owned = std::make_unique<NotificationCenter>();
  auto stream = owned->notifications("a");
  owned->post("a");
  owned->post("b");
  owned->post("a", std::string("again"));
  // Destroying the centre closes the stream but keeps what was queued: both "a" posts are still
  // read, "b" was filtered out, and the end lets `readNames` finish.
  owned.reset();
  EXPECT_EQ(runOnMainUntilDone(readNames(std::move(stream))), (std::vector<std::string>{"a", "a"}));
}

TEST_F(NotificationCenterTest, TheDefaultCentreIsOneInstance) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace tarvix
