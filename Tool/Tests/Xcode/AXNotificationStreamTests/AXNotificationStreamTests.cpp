// Accessibility notification streams on the manual clock: registration passes, the permission they
// report, what each registration result does, events in arrival order, and what ending a stream removes.
#include "AXNotificationStream/AXNotificationStream.h"

#include "Accessibility/AXBackend.h"
#include "Accessibility/AXElementTree.h"
#include "AppKitTesting/FakeWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/UserDefaults.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using std::string;
namespace fs = std::filesystem;

// Runs streams on the test's own thread with a clock that moves only when told to, so the number
// of registration passes is exact. The tree records each call, and the tests count those records.
class AXNotificationStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work queued on the main executor runs in this thread, when a test pumps it.
    MainExecutor::shared()->bindToCurrentThread();
    // Logger and preferences are shared by the whole process, so they are reset before and after
    // each test to keep state from carrying over. The verbose setting has to follow the reset that
    // would clear it.
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    NSWorkspace::setShared(FakeWorkspace::make());
  }
  void TearDown() override {
    // Every stream is gone by now: a registration task still in its pause ends when the pause does.
    clock->advance(1500ms);
    // A task still asleep after one full pause would mean that a registration loop outlived its
    // stream.
    EXPECT_EQ(clock->sleeperCount(), 0U);
    NSWorkspace::setShared(nullptr);
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  // Running the work that is already due completes the first registration pass, so when this
  // returns each name has been tried once. The 42 matches the application added to the tree below.
  std::shared_ptr<AXNotificationStream> makeStream(std::vector<string> names) {
    auto stream = AXNotificationStream::make(42, std::nullopt, std::move(names));
    clock->runDue();
    return stream;
  }

  /// Runs the passes due in the next `count` pauses.
  void advancePasses(int count) {
    // Moves one pause at a time, so that a pass can run and begin its next pause before the clock
    // moves on.
    for (int index = 0; index < count; ++index) clock->advance(1500ms);
  }

  // Counts attempts, including those that were refused, and not the registrations currently in
  // force.
  std::size_t registrations(const string& name) const {
    return tree->callCount({.call = AXCall::addNotification, .name = name});
  }
  std::size_t removals(const string& name) const {
    return tree->callCount({.call = AXCall::removeNotification, .name = name});
  }

  /// The stream's log lines, without their time and category.
  std::vector<string> observerLogLines() const {
    // Lines still buffered would be missing from the files, so the logger is flushed before they
    // are read.
    Logger::flush();
    std::vector<string> lines;
    // Passing an error code makes a missing log directory read as empty instead of throwing, which
    // is the case when nothing has been logged.
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home.path() / ".tarvixforxcode" / "log", error)) {
      files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting the paths keeps the order of the lines the same from
    // run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream stream(file);
      for (string line; std::getline(stream, line);) {
        const auto start = line.find("Service: AXObserver: ");
        // Skips the 9 characters of "Service: ", so the returned line starts at "AXObserver: ".
        if (start != string::npos) lines.push_back(line.substr(start + 9));
      }
    }
    return lines;
  }

  static ObservedAXStatus statusNow() { return runOnMainUntilDone(Status::shared()->getAXStatus()); }

  // Declared first because the bus takes its path from it; being destroyed last, the directory
  // outlasts the members below.
  testing::TemporaryHome home;
  // The status the streams report to broadcasts its changes: on a bus of the test's own.
  testing::PrivateBus privateBus{home.path()};
  // The clock and the tree come before the scoped objects that install them, so each one outlives
  // its installation.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  AXUIElement app = tree->addApplication(42);
};

// Lack of permission is the one retried result here that has no limit on passes. The status
// follows the outcome: notGranted while refused, granted after a pass that succeeds.
TEST_F(AXNotificationStreamTest, WithoutPermissionPassesRepeatUntilItComes) {
  tree->failCalls({.call = AXCall::addNotification}, AXError::apiDisabled);
  auto stream = makeStream({"AXTitleChanged", "AXFocusedUIElementChanged"});
  EXPECT_EQ(registrations("AXTitleChanged"), 1U);
  EXPECT_EQ(registrations("AXFocusedUIElementChanged"), 1U);
  EXPECT_EQ(statusNow(), ObservedAXStatus::notGranted);

  // Far beyond a hundred passes: every 1.5 s, never given up, logged once.
  clock->advance(1499ms);
  // The two steps, 1499 ms and then 1 ms, pin the pause to exactly 1.5 s.
  EXPECT_EQ(registrations("AXTitleChanged"), 1U);
  clock->advance(1ms);
  EXPECT_EQ(registrations("AXTitleChanged"), 2U);
  // Two passes have run, so 148 more make 150. With two names refused in each pass that is 300
  // refusals, yet only the very first writes a log line.
  advancePasses(148);
  EXPECT_EQ(registrations("AXTitleChanged"), 150U);
  EXPECT_EQ(
      observerLogLines(),
      (std::vector<string>{"AXObserver: Accessibility API disabled, will try again later: AXTitleChanged"}));

  tree->clearFailures();
  advancePasses(1);
  EXPECT_EQ(tree->registeredNotifications(app),
            (std::multiset<string>{"AXFocusedUIElementChanged", "AXTitleChanged"}));
  EXPECT_EQ(statusNow(), ObservedAXStatus::granted);

  // The task ends after its pause: nothing sleeps and nothing is tried any more.
  EXPECT_EQ(clock->sleeperCount(), 1U);
  advancePasses(1);
  EXPECT_EQ(clock->sleeperCount(), 0U);
  advancePasses(5);
  EXPECT_EQ(registrations("AXTitleChanged"), 151U);
  EXPECT_EQ(observerLogLines().size(), 1U);
}

// A success re-arms the message, so a mix of refused and accepted names logs the refusal again in
// the next pass. Names already registered are requested again as long as another name still needs
// a retry.
TEST_F(AXNotificationStreamTest, TheDisabledMessageReturnsOnlyAfterASuccess) {
  tree->failCalls({.call = AXCall::addNotification, .name = "AXCreated"}, AXError::apiDisabled);
  auto stream = makeStream({"AXCreated", "AXMoved", "AXResized"});
  advancePasses(1);
  // Each pass: AXCreated refused (logged again, since AXMoved succeeded in between), then the others
  // answer success and already-registered.
  EXPECT_EQ(observerLogLines(), (std::vector<string>{
                                    "AXObserver: Accessibility API disabled, will try again later: AXCreated",
                                    "AXObserver: Accessibility API disabled, will try again later: AXCreated",
                                    "AXObserver: Notification already registered: AXMoved",
                                    "AXObserver: Notification already registered: AXResized",
                                }));
}

// Unlike missing permission, this failure has a limit. The 150 pauses go well past it, so a count
// of exactly 100 shows that the loop ended by itself.
TEST_F(AXNotificationStreamTest, ANameThatCannotCompleteIsTriedInExactlyAHundredPasses) {
  tree->failCalls({.call = AXCall::addNotification, .name = "AXMoved"}, AXError::cannotComplete);
  auto stream = makeStream({"AXMoved", "AXTitleChanged"});
  advancePasses(150);
  EXPECT_EQ(registrations("AXMoved"), 100U);
  EXPECT_EQ(registrations("AXTitleChanged"), 100U);  // registered in the first, already registered after
  EXPECT_EQ(clock->sleeperCount(), 0U);
  const auto lines = observerLogLines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "AXObserver: Failed to observe AXMoved, will try again later"),
      100);
  // The other name is repeated along with the failing one: its first attempt succeeds silently and
  // the remaining 99 find it already registered.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "AXObserver: Notification already registered: AXTitleChanged"),
      99);
}

// Tries one result at a time with a single name. One extra pause is enough to tell the two
// outcomes apart: a dropped name has been requested once, a retried one twice.
TEST_F(AXNotificationStreamTest, EachRegistrationResultIsLoggedAndDroppedOrRetried) {
  struct Case {
    AXError result;
    std::optional<string> message;
    bool retried;
  };
  const std::vector<Case> cases = {
      {AXError::success, std::nullopt, false},
      {AXError::notificationAlreadyRegistered, "AXObserver: Notification already registered: AXMoved", false},
      {AXError::notificationUnsupported, "AXObserver: Notification unsupported: AXMoved", false},
      {AXError::actionUnsupported, "AXObserver: Action unsupported: AXMoved", false},
      {AXError::invalidUIElementObserver, "AXObserver: Invalid UI element observer", false},
      {AXError::invalidUIElement, "AXObserver: Invalid UI element, notification name AXMoved", false},
      {AXError::cannotComplete, "AXObserver: Failed to observe AXMoved, will try again later", true},
      {AXError::failure,
       "AXObserver: Unrecognized error kAXErrorFailure when registering AXMoved, will try again later", true},
      {AXError::noValue,
       "AXObserver: Unrecognized error kAXErrorNoValue when registering AXMoved, will try again later", true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(axErrorName(testCase.result));
    // All cases share one fixture, so the log files, the failure rules and the recorded calls are
    // cleared here; otherwise the counts would add up across cases.
    Logger::resetForTesting();
    fs::remove_all(home.path() / ".tarvixforxcode");
    tree->clearFailures();
    tree->clearCalls();
    if (testCase.result != AXError::success) {
      tree->failCalls({.call = AXCall::addNotification}, testCase.result);
    }
    auto stream = makeStream({"AXMoved"});
    advancePasses(1);
    EXPECT_EQ(registrations("AXMoved"), testCase.retried ? 2U : 1U);
    // One message per attempt: two copies for a retried result, one for a dropped result, and an
    // empty list for a success.
    const auto expected = testCase.message ? std::vector<string>(testCase.retried ? 2 : 1, *testCase.message)
                                           : std::vector<string>();
    EXPECT_EQ(observerLogLines(), expected);
    stream.reset();
    advancePasses(1);  // lets a sleeping task go, and with it the stream
  }
}

// All the events are posted before anything asks for one, so the stream has to queue them. They
// come from a child of the application as well as from the application itself.
TEST_F(AXNotificationStreamTest, DeliversEventsInArrivalOrder) {
  auto editor = tree->addChild(app);
  auto stream = makeStream({"AXValueChanged", "AXSelectedTextChanged"});
  tree->post(editor, "AXValueChanged", {{"AXTextChangeValues", string("x")}});
  tree->post(editor, "AXSelectedTextChanged");
  tree->post(editor, "AXTitleChanged");  // not asked for
  tree->post(app, "AXValueChanged");

  auto first = runOnMainUntilDone(stream->next());
  auto second = runOnMainUntilDone(stream->next());
  auto third = runOnMainUntilDone(stream->next());
  // Stops the test here if an event is missing, before the empty optional would be dereferenced.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->name, "AXValueChanged");
  EXPECT_EQ(first->element, editor);
  EXPECT_EQ(first->info.at("AXTextChangeValues"), AXAttributeValue(string("x")));
  EXPECT_EQ(second->name, "AXSelectedTextChanged");
  EXPECT_EQ(third->name, "AXValueChanged");
  EXPECT_EQ(third->element, app);
}

// The list mixes a name that registers, one that is unsupported, one still being retried, and a
// duplicate. Removal goes by the requested names and not by what succeeded, with the duplicate
// counted once: four entries, three removals.
TEST_F(AXNotificationStreamTest, ReleasingRemovesEveryRequestedNameAndTheSourceOnce) {
  tree->failCalls({.call = AXCall::addNotification, .name = "AXMoved"}, AXError::notificationUnsupported);
  tree->failCalls({.call = AXCall::addNotification, .name = "AXResized"}, AXError::cannotComplete);
  auto stream = makeStream({"AXTitleChanged", "AXMoved", "AXResized", "AXTitleChanged"});
  std::weak_ptr<AXNotificationStream> weak = stream;
  stream.reset();
  // The pass in its pause still holds the stream; it lets go when the pause ends.
  EXPECT_EQ(tree->callCount({.call = AXCall::removeNotification}), 0U);
  advancePasses(1);
  EXPECT_TRUE(weak.expired());
  for (const string name : {"AXTitleChanged", "AXMoved", "AXResized"}) EXPECT_EQ(removals(name), 1U) << name;
  EXPECT_EQ(tree->callCount({.call = AXCall::removeNotification}), 3U);
  EXPECT_EQ(tree->callCount({.call = AXCall::removeRunLoopSource}), 1U);
  EXPECT_TRUE(tree->registeredNotifications(app).empty());
  EXPECT_EQ(clock->sleeperCount(), 0U);  // the task ended with the stream
  advancePasses(3);
  // The task woke once after the release and let go without another attempt, so the count stays at
  // the one from the first pass.
  EXPECT_EQ(registrations("AXResized"), 1U);
}

TEST_F(AXNotificationStreamTest, CancellingTheConsumerEndsTheStream) {
  auto stream = makeStream({"AXTitleChanged"});
  // Without this pause the sleeping task would still be involved; now the cancelled consumer is
  // the only thing left that can end the stream.
  advancePasses(1);  // registered; the task has ended
  auto consumer = spawn(MainExecutor::shared(), stream->next());
  // Lets the consumer run until it is waiting for an event, so the cancellation meets a pending
  // wait and not a task that has not started.
  MainExecutor::shared()->runPending();
  consumer.cancel();
  MainExecutor::shared()->runUntil([&] { return consumer.isDone(); });
  EXPECT_EQ(consumer.wait(), std::nullopt);
  EXPECT_EQ(removals("AXTitleChanged"), 1U);
  EXPECT_EQ(tree->callCount({.call = AXCall::removeRunLoopSource}), 1U);

  tree->post(app, "AXTitleChanged");
  // The end is permanent: the event posted after the cancellation is not delivered, and a new call
  // to next finishes at once with no value.
  EXPECT_EQ(runOnMainUntilDone(stream->next()), std::nullopt);
  stream.reset();
  EXPECT_EQ(removals("AXTitleChanged"), 1U);  // once, not again on release
}

// If the observer cannot be created, the stream is already finished when it is handed out. No
// source is added, no name is tried and no retry is scheduled.
TEST_F(AXNotificationStreamTest, NoObserverGivesAnEmptyStream) {
  tree->failCalls({.call = AXCall::createObserver}, AXError::cannotComplete);
  auto stream = makeStream({"AXTitleChanged"});
  EXPECT_EQ(runOnMainUntilDone(stream->next()), std::nullopt);
  EXPECT_EQ(tree->callCount({.call = AXCall::addNotification}), 0U);
  EXPECT_EQ(tree->callCount({.call = AXCall::addRunLoopSource}), 0U);
  EXPECT_EQ(clock->sleeperCount(), 0U);
}

// An empty list still gives a live stream with its run loop source, but no registration task. That
// differs from a missing observer, where next ends at once.
TEST_F(AXNotificationStreamTest, AnEmptyListRegistersNothingAndWaitsForRelease) {
  auto stream = makeStream({});
  EXPECT_EQ(tree->callCount({.call = AXCall::addRunLoopSource}), 1U);
  EXPECT_EQ(tree->callCount({.call = AXCall::addNotification}), 0U);
  EXPECT_EQ(clock->sleeperCount(), 0U);
  auto consumer = spawn(MainExecutor::shared(), stream->next());
  advancePasses(2);
  EXPECT_FALSE(consumer.isDone());
  // Dropping the last reference while a consumer is waiting ends its wait with no value. The
  // waiting call therefore does not keep the stream alive.
  stream.reset();
  MainExecutor::shared()->runUntil([&] { return consumer.isDone(); });
  EXPECT_EQ(consumer.wait(), std::nullopt);
  EXPECT_EQ(tree->callCount({.call = AXCall::removeRunLoopSource}), 1U);
  EXPECT_EQ(tree->callCount({.call = AXCall::removeNotification}), 0U);
}

}  // namespace
}  // namespace tarvix
