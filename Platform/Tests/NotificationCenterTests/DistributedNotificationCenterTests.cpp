// Distributed notifications between real processes on a private bus.
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"
#include "NotificationCenter/DistributedNotificationCenter.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarvix {
namespace {

// Sends notifications between this process and others over a private bus and compares what
// arrives. Handlers turn each notification into this plain record of name and optional text and
// append it to a shared vector. They run on the main executor, so a test registers its observers
// first, posts, and then runs the executor until the expected number has come in. The stream test
// follows the same order but pulls the notification instead of being called with it.
struct Received {
  std::string name;
  std::optional<std::string> object;
  bool operator==(const Received&) const = default;
};

class DistributedNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  // Returns only once the registration task is done, so a post made afterwards cannot overtake it.
  // The handler holds its own reference to the vector, which stays valid for as long as the
  // handler does.
  Subscription observe(std::optional<std::string> name, std::shared_ptr<std::vector<Received>> into) {
    return runOnMainUntilDone(
        center.addObserver(std::move(name), MainExecutor::shared(), [into](const Notification& notification) {
          // Null when there is no object or it is not a string; both end up as `std::nullopt` in
          // the record.
          const auto* object = notification.objectAs<std::string>();
          into->push_back({notification.name, object ? std::optional(*object) : std::nullopt});
        }));
  }

  // Waits for the poster to exit. The poster closes its connection before it ends, which sends
  // what is queued, so successive calls put their signals on the bus in call order.
  void post(const std::vector<std::string>& arguments) {
    EXPECT_EQ(privateBus.launch(NOTIFICATION_POSTER, arguments)->waitForExit(), 0);
  }

  // The order of these members matters: the bus needs the home's path and the centre needs the
  // bus. They are destroyed in reverse, so the centre goes before its bus and the bus before its
  // folder.
  testing::TemporaryHome home;
  testing::PrivateBus privateBus{home.path()};
  DistributedNotificationCenter center{privateBus.connect()};
};

TEST_F(DistributedNotificationCenterTest, ANamePostedByAnotherProcessReachesTheObservers) {
  auto pings = std::make_shared<std::vector<Received>>();
  auto all = std::make_shared<std::vector<Received>>();
  auto pingObserver = observe("com.orvan.tarvix.test.Ping", pings);
  auto allObserver = observe(std::nullopt, all);

  post({"com.orvan.tarvix.test.Other"});
  post({"com.orvan.tarvix.test.Ping", "with object"});
  post({"com.orvan.tarvix.test.Ping"});
  // Waits on the observer without a name because it gets all three posts, including "Other", which
  // the named observer must not see.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return all->size() == 3; }));

  EXPECT_EQ(*pings, (std::vector<Received>{{"com.orvan.tarvix.test.Ping", "with object"},
                                           {"com.orvan.tarvix.test.Ping", std::nullopt}}));
  EXPECT_EQ(all->front(), (Received{"com.orvan.tarvix.test.Other", std::nullopt}));
}

TEST_F(DistributedNotificationCenterTest, ThePostersOwnObserversAreTold) {
  auto seen = std::make_shared<std::vector<Received>>();
  auto observer = observe("com.orvan.tarvix.test.Self", seen);
  center.post("com.orvan.tarvix.test.Self", "me");
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return seen->size() == 1; }));
  EXPECT_EQ(seen->front(), (Received{"com.orvan.tarvix.test.Self", "me"}));
}

// The caller drives the task to its end, so the stream outlives it.
Task<std::optional<Notification>> nextOf(ChannelReceiver<Notification>* stream) {
  co_return co_await stream->next();
}

TEST_F(DistributedNotificationCenterTest, TheStreamYieldsWhatOtherProcessesPost) {
  // The stream is opened before the post and read after the poster has exited, so the notification
  // must be kept until somebody asks for it.
  auto stream = runOnMainUntilDone(center.notifications("com.orvan.tarvix.test.Stream"));
  post({"com.orvan.tarvix.test.Stream", "one"});
  auto first = runOnMainUntilDone(nextOf(&stream));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "com.orvan.tarvix.test.Stream");
  EXPECT_EQ(*first->objectAs<std::string>(), "one");
}

TEST_F(DistributedNotificationCenterTest, NotificationsAreOrdinarySignalsThatBusctlCanPost) {
  constexpr char busctl[] = "/usr/bin/busctl";
  // Skipped and not failed, since busctl is an outside program that a machine may lack.
  if (!std::filesystem::exists(busctl)) GTEST_SKIP() << "busctl is not installed";
  auto seen = std::make_shared<std::vector<Received>>();
  auto observer = observe("by.hand", seen);
  // busctl receives its values as text and converts them according to the signature, so this shows
  // that a sender without this library's code can reach the observers.
  auto emitter = privateBus.launch(
      busctl, {"--address=" + privateBus.address(), "emit", DistributedNotificationCenter::objectPath,
               DistributedNotificationCenter::interfaceName, DistributedNotificationCenter::memberName,
               DistributedNotificationCenter::signature, "by.hand", "true", "typed"});
  EXPECT_EQ(emitter->waitForExit(), 0);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return seen->size() == 1; }));
  EXPECT_EQ(seen->front(), (Received{"by.hand", "typed"}));
}

TEST_F(DistributedNotificationCenterTest, ANameThatIsNotUtf8IsRefused) {
  // The byte 0xff never occurs in UTF-8, and D-Bus strings must be valid UTF-8. The error comes
  // out of `post` itself, not later at an observer.
  EXPECT_THROW(center.post("bad \xff name"), bus::BusError);
}

}  // namespace
}  // namespace tarvix
