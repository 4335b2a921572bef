// Observers: registrations, deliveries on the main executor while the run-loop source is on it, and
// what ends when an observer goes.
#include "Accessibility/Accessibility.h"
#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using std::string;

// Runs observers against an in-process element tree: the tests post notifications on it, drain the
// main executor by hand and look at what reached `deliveries`. A post alone delivers nothing; the
// callback from `makeObserver` runs inside `runPending()`, for registered notifications, while the
// observer's source is on the main run loop. The same tree counts the API calls, tells which
// registrations and observers are left, and can be told to fail a chosen call.
struct Delivery {
  AXUIElement element;
  string notification;
  AXNotificationInfo info;
};

class ObserverTest : public ::testing::Test {
 protected:
  // The callback checks that it runs on the main executor, and `runPending()` is called from the
  // test body, so the test's own thread has to be the main one.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // The main executor is shared by the whole program: what is still queued runs here, while the
  // fixture's members exist, and not in the next test.
  void TearDown() override { MainExecutor::shared()->runPending(); }

  // The callback captures the fixture, so an observer must not outlive it. Its pid is that of
  // `app`; elements of other processes cannot be registered with it.
  AXObserver makeObserver() {
    auto created = AXObserverCreate(
        42, [this](const AXUIElement& element, const string& name, const AXNotificationInfo& info) {
          EXPECT_TRUE(MainExecutor::shared()->isCurrent());
          deliveries.push_back({element, name, info});
        });
    EXPECT_TRUE(created);
    return *created;
  }

  // The order of these members matters: the backend and both elements are built from the tree.
  // `editor` sits two levels below `app`, so a notification heard at `app` has come up through an
  // element between them.
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  AXUIElement app = tree->addApplication(42);
  AXUIElement editor = tree->addChild(tree->addChild(app));
  std::vector<Delivery> deliveries;
};

TEST_F(ObserverTest, DeliversOnTheMainExecutorWhileTheSourceIsOnTheRunLoop) {
  auto observer = makeObserver();
  ASSERT_EQ(observer.addNotification(editor, "AXValueChanged"), AXError::success);

  tree->post(editor, "AXValueChanged");  // not scheduled yet: dropped
  MainExecutor::shared()->runPending();
  EXPECT_TRUE(deliveries.empty());

  observer.runLoopSource().addToMainRunLoop();
  tree->post(editor, "AXValueChanged", {{"AXTextChangeValues", string("x")}});
  tree->post(editor, "AXSelectedTextChanged");  // not registered
  EXPECT_TRUE(deliveries.empty());              // only the main executor delivers
  MainExecutor::shared()->runPending();
  ASSERT_EQ(deliveries.size(), 1U);
  EXPECT_EQ(deliveries[0].element, editor);
  EXPECT_EQ(deliveries[0].notification, "AXValueChanged");
  EXPECT_EQ(deliveries[0].info.at("AXTextChangeValues"), AXAttributeValue(string("x")));

  // Queued, then the source leaves the run loop before the main executor runs: dropped.
  tree->post(editor, "AXValueChanged");
  observer.runLoopSource().removeFromMainRunLoop();
  MainExecutor::shared()->runPending();
  EXPECT_EQ(deliveries.size(), 1U);
  // The tree counts the source's calls too: one add and one removal, however many posts came
  // between.
  EXPECT_EQ(tree->callCount({.call = AXCall::addRunLoopSource}), 1U);
  EXPECT_EQ(tree->callCount({.call = AXCall::removeRunLoopSource}), 1U);
}

TEST_F(ObserverTest, TheApplicationElementHearsEveryElementOfItsProcess) {
  auto observer = makeObserver();
  observer.runLoopSource().addToMainRunLoop();
  ASSERT_EQ(observer.addNotification(app, "AXFocusedUIElementChanged"), AXError::success);
  tree->post(editor, "AXFocusedUIElementChanged");
  tree->addApplication(43);
  tree->post(AXUIElementCreateApplication(43), "AXFocusedUIElementChanged");  // another process
  MainExecutor::shared()->runPending();
  // Both posts carry the registered name, but only the one from pid 42 arrives. It names the
  // editor, where it happened, and not the application element that was registered.
  ASSERT_EQ(deliveries.size(), 1U);
  EXPECT_EQ(deliveries[0].element, editor);
}

TEST_F(ObserverTest, RegistrationResults) {
  auto observer = makeObserver();
  EXPECT_EQ(observer.addNotification(app, "AXTitleChanged"), AXError::success);
  EXPECT_EQ(observer.addNotification(app, "AXTitleChanged"), AXError::notificationAlreadyRegistered);
  EXPECT_EQ(observer.removeNotification(app, "AXCreated"), AXError::notificationNotRegistered);
  tree->addApplication(43);
  // The element exists, but belongs to pid 43 while the observer was created for 42.
  EXPECT_EQ(observer.addNotification(AXUIElementCreateApplication(43), "AXTitleChanged"),
            AXError::illegalArgument);

  auto gone = tree->addChild(app);
  tree->removeElement(gone);
  EXPECT_EQ(observer.addNotification(gone, "AXTitleChanged"), AXError::invalidUIElement);

  // The failure is matched by call and name, so it hits "AXMoved" and leaves the removal of
  // "AXTitleChanged" below alone.
  tree->failCalls({.call = AXCall::addNotification, .name = "AXMoved"}, AXError::notificationUnsupported);
  EXPECT_EQ(observer.addNotification(app, "AXMoved"), AXError::notificationUnsupported);

  EXPECT_EQ(observer.removeNotification(app, "AXTitleChanged"), AXError::success);
  // One removal is enough: the refused second registration of "AXTitleChanged" had added nothing.
  EXPECT_TRUE(tree->registeredNotifications(app).empty());
}

TEST_F(ObserverTest, CreationCanFail) {
  EXPECT_EQ(AXObserverCreate(0, [](const AXUIElement&, const string&, const AXNotificationInfo&) {}).error(),
            AXError::illegalArgument);
  tree->failCalls({.call = AXCall::createObserver, .pid = 42}, AXError::cannotComplete);
  EXPECT_EQ(AXObserverCreate(42, [](const AXUIElement&, const string&, const AXNotificationInfo&) {}).error(),
            AXError::cannotComplete);
}

TEST_F(ObserverTest, DroppingTheObserverEndsItsRegistrationsAndQueuedDeliveries) {
  {
    auto observer = makeObserver();
    observer.runLoopSource().addToMainRunLoop();
    ASSERT_EQ(observer.addNotification(editor, "AXValueChanged"), AXError::success);
    EXPECT_EQ(tree->observerCount(), 1U);
    // Registered and scheduled, this would be delivered by the next `runPending()`; the observer's
    // end at the closing brace is all that stops it.
    tree->post(editor, "AXValueChanged");
  }
  MainExecutor::shared()->runPending();
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(tree->observerCount(), 0U);
  EXPECT_TRUE(tree->registeredNotifications(editor).empty());
}

}  // namespace
}  // namespace tarvix
