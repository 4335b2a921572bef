// The active application monitor over a fake workspace: its start, the three applications it keeps,
// snapshots, and streams that start with the current application and end one by one.
#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"

#include "AppKitTesting/FakeWorkspace.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Info = std::optional<RunningApplicationInfo>;

// Two levels of optional carry two different facts. An empty outer value means the stream has
// ended, while an outer value holding an empty inner one is a regular item saying that no
// application is frontmost. `stream` is taken by reference, so it has to outlive the task; the
// callers here run the task to its end within the same expression.
Task<std::optional<Info>> nextValue(ChannelReceiver<Info>& stream) {
  co_return co_await stream.next();
}

ApplicationDescription describe(std::int32_t pid, std::optional<std::string> bundleIdentifier,
                                bool active = false) {
  ApplicationDescription description;
  description.processIdentifier = pid;
  description.bundleIdentifier = std::move(bundleIdentifier);
  description.localizedName = "app " + std::to_string(pid);
  description.bundleURL = "file:///Applications/app" + std::to_string(pid) + ".app/";
  description.active = active;
  return description;
}

class ActiveApplicationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // The test body's monitor and streams are gone by now, but the clock and workspace members still
  // exist, so work left over from them runs here and not into the next test.
  void TearDown() override { clock->runDue(); }

  // The activation alone is not enough: the monitor's fields and streams are checked only after
  // the clock has run what is due.
  void activate(const std::shared_ptr<RunningApplication>& application) {
    workspace->activateApplication(application->processIdentifier());
    clock->runDue();  // lets the monitor's task and the main executor run
  }
  /// The next value of `stream`, which must have one buffered.
  Info take(ChannelReceiver<Info>& stream) {
    auto value = runOnMainUntilDone(nextValue(stream));
    EXPECT_TRUE(value.has_value()) << "the stream ended";
    // After the end of the stream this yields an empty value, so the failure is recorded above and
    // the caller goes on to its own check instead of reading an absent optional.
    return value.value_or(std::nullopt);
  }

  // The clock comes first because the scoped clock is built from it, and both precede the
  // workspace, so they are also destroyed after it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<RunningApplication> xcode = workspace->addApplication(describe(100, "com.apple.dt.Xcode"));
  // The only one of the three described as active, which makes it the frontmost application at the
  // start of each test.
  std::shared_ptr<RunningApplication> thisApp =
      workspace->addApplication(describe(200, "com.orvan.tarvix.xpcservice", true));
  std::shared_ptr<RunningApplication> terminal =
      workspace->addApplication(describe(300, "com.apple.Terminal"));
};

TEST_F(ActiveApplicationMonitorTest, StartsFromTheWorkspacesList) {
  // No clock step follows, so these values must come from the workspace's list during creation and
  // not from an activation notice.
  auto monitor = ActiveApplicationMonitor::make(workspace);
  EXPECT_EQ(monitor->latestXcode(), xcode);  // running, not frontmost
  EXPECT_EQ(monitor->activeApplication(), thisApp);
  EXPECT_EQ(monitor->previousApp(), nullptr);
  EXPECT_EQ(monitor->activeXcode(), nullptr);

  auto empty = FakeWorkspace::make();
  auto quiet = ActiveApplicationMonitor::make(empty);
  EXPECT_EQ(quiet->latestXcode(), nullptr);
  EXPECT_EQ(quiet->activeApplication(), nullptr);
}

// Traced by pid: activating 100 makes it the active and latest Xcode, 200 then pushes 100 into the
// previous place, and 300 pushes 200 there. The latest Xcode stays 100 although an activation of a
// non-Xcode clears the active one.
TEST_F(ActiveApplicationMonitorTest, XcodeThenThisAppThenAnother) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  activate(xcode);
  EXPECT_EQ(monitor->activeXcode(), xcode);
  activate(thisApp);
  activate(terminal);
  EXPECT_EQ(monitor->previousApp(), thisApp);
  EXPECT_EQ(monitor->latestXcode(), xcode);
  EXPECT_EQ(monitor->activeXcode(), nullptr);
  EXPECT_EQ(monitor->activeApplication(), terminal);

  // The same application reported twice in a row (the workspace reports an activation it sees).
  workspace->notificationCenter().post(NSWorkspace::didActivateApplicationNotification, {},
                                       {{NSWorkspace::applicationUserInfoKey, terminal}});
  clock->runDue();
  // The previous application is whatever was active before the notice, without a comparison with
  // the new one. A repeated 300 therefore replaces 200 with 300.
  EXPECT_EQ(monitor->previousApp(), terminal);
}

TEST_F(ActiveApplicationMonitorTest, LatestXcodeWaitsForAnXcodeToBeActivated) {
  auto other = FakeWorkspace::make();
  auto finder = other->addApplication(describe(400, "com.apple.finder", true));
  auto monitor = ActiveApplicationMonitor::make(other);
  // Only the finder runs here, and being frontmost does not make it an Xcode. The Xcode added
  // below is unknown to the monitor's starting list, so it can only be learned from its
  // activation.
  EXPECT_EQ(monitor->latestXcode(), nullptr);
  auto lateXcode = other->addApplication(describe(500, "com.apple.dt.Xcode"));
  other->activateApplication(500);
  clock->runDue();
  EXPECT_EQ(monitor->latestXcode(), lateXcode);
}

TEST_F(ActiveApplicationMonitorTest, ASubscriberFirstGetsTheCurrentSnapshot) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  activate(xcode);
  // Subscribing after the activation shows that the first item is the state at that moment, 100,
  // and not the 200 the monitor started with.
  auto stream = monitor->createInfoStream();
  clock->runDue();
  auto first = take(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, RunningApplicationInfo(*xcode));
  EXPECT_TRUE(first->isXcode);
  EXPECT_TRUE(first->isActive);
  EXPECT_EQ(first->processIdentifier, 100);
  EXPECT_EQ(first->bundleURL, "file:///Applications/app100.app/");

  activate(terminal);
  auto second = take(stream);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isXcode);
  EXPECT_EQ(second->bundleIdentifier, "com.apple.Terminal");
}

TEST_F(ActiveApplicationMonitorTest, NothingFrontmostGivesNoneFirst) {
  auto monitor = ActiveApplicationMonitor::make(FakeWorkspace::make());
  auto stream = monitor->createInfoStream();
  clock->runDue();
  // `take` has already checked that an item arrived, so the empty value here is "no application"
  // and not the end of the stream.
  EXPECT_EQ(take(stream), std::nullopt);
}

TEST_F(ActiveApplicationMonitorTest, EndingOneStreamRemovesOnlyThatOne) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  auto kept = monitor->createInfoStream();
  auto ended = monitor->createInfoStream();
  clock->runDue();
  EXPECT_EQ(monitor->streamCount(), 2U);
  activate(xcode);
  for (auto* stream : {&kept, &ended}) {
    // Each stream has its own buffer: both hold 200 from the subscription and 100 from the
    // activation, in that order, and reading one does not use up the other's items.
    EXPECT_EQ(take(*stream)->processIdentifier, 200);
    EXPECT_EQ(take(*stream)->processIdentifier, 100);
  }

  ended.cancel();
  // The count falls as soon as the stream is cancelled, with no clock step between.
  EXPECT_EQ(monitor->streamCount(), 1U);
  activate(terminal);
  EXPECT_EQ(take(kept)->processIdentifier, 300);
}

TEST_F(ActiveApplicationMonitorTest, AnApplicationWithoutBundleIdentifier) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  auto anonymous = workspace->addApplication(describe(600, std::nullopt));
  auto stream = monitor->createInfoStream();
  clock->runDue();
  (void)take(stream);
  // The starting snapshot has been taken off the stream above, so the next item is the one for
  // this activation.
  activate(anonymous);
  auto info = take(stream);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isXcode);
  EXPECT_EQ(info->bundleIdentifier, std::nullopt);
  EXPECT_EQ(monitor->activeXcode(), nullptr);
  EXPECT_FALSE(isXcode(*anonymous));
}

TEST_F(ActiveApplicationMonitorTest, MalformedActivationsAreIgnored) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  const std::string name = NSWorkspace::didActivateApplicationNotification;
  // The first notice has no user info at all, the second has the right key with a string instead
  // of an application. Neither may change the active application or move it into the previous
  // place.
  workspace->notificationCenter().post(name);
  workspace->notificationCenter().post(name, {},
                                       {{NSWorkspace::applicationUserInfoKey, std::string("not an app")}});
  clock->runDue();
  EXPECT_EQ(monitor->activeApplication(), thisApp);
  EXPECT_EQ(monitor->previousApp(), nullptr);
}

TEST_F(ActiveApplicationMonitorTest, ReleasingTheMonitorFinishesItsStreams) {
  auto monitor = ActiveApplicationMonitor::make(workspace);
  auto stream = monitor->createInfoStream();
  clock->runDue();
  (void)take(stream);
  monitor.reset();
  // The starting item was consumed before the release, so nothing is buffered and the empty outer
  // optional can only mean the end.
  EXPECT_EQ(runOnMainUntilDone(nextValue(stream)), std::nullopt);
}

}  // namespace
}  // namespace tarvix
