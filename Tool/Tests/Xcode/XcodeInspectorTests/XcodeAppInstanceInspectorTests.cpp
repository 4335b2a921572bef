// One running Xcode followed through Accessibility: window classification, the debounced workspace
// refresh, the completion panel, the merged workspaces, live reads and the version.
#include "AXExtension/AXExtension.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/PropertyList.h"
#include "XcodeInspector/XcodeAppInstanceInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <fstream>

namespace tarvix {
namespace {

using Kind = XcodeAXNotificationKind;
using testing::XcodeFixture;

// Runs one simulated Xcode against its inspector. Notifications posted to the tree reach the
// inspector through the observers it registers on the application element, and it answers by
// publishing the focused window, its URLs, the workspaces and the completion panel. Registration
// has to be finished before a test posts anything, which is what start() waits for. Delays such as
// the second look at the window and the debounced refresh run on the test's clock, so a test steps
// up to the moment before and then over it.
class XcodeAppInstanceInspectorTest : public XcodeTestCase {
 protected:
  // Drops the test's reference first, then lets the waiting tasks run out while the clock and the
  // tree, which belong to the base class, still exist.
  ~XcodeAppInstanceInspectorTest() override {
    inspector.reset();
    clock->advance(1min);  // the start-up task holds the inspector for 3 s
  }

  // A notification posted before its observer is registered would be lost, so this waits for all
  // 14. The due work that follows finishes the first reads, so counts taken afterwards start from
  // a settled state. The number is exact: an inspector that registers more or fewer notifications
  // on the application fails here.
  void start() {
    inspector = XcodeAppInstanceInspector::make(xcode.run(*workspace, true));
    ASSERT_TRUE(settleUntil([&] { return tree->registeredNotifications(xcode.application()).size() == 14; }));
    clock->runDue();
  }
  // Limited to the application element, so that one refresh of the workspaces counts as one read.
  std::size_t windowListReads() {
    return tree->callCount(
        {.call = AXCall::copyAttributeValue, .name = "AXWindows", .element = xcode.application().id()});
  }
  void post(const AXUIElement& element, const std::string& name) {
    xcode.post(element, name);
    clock->runDue();
  }

  std::shared_ptr<XcodeAppInstanceInspector> inspector;
};

TEST_F(XcodeAppInstanceInspectorTest, AWorkspaceWindowPublishesThePlaceholderFirstThenItsURLs) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  // Not through start(): the subscriptions below must be in place before the window is read, or
  // the first two values of each list would be missed.
  inspector = XcodeAppInstanceInspector::make(xcode.run(*workspace, true));
  std::vector<std::optional<FileURL>> documents;
  std::vector<std::optional<FileURL>> roots;
  auto documentSubscription = inspector->documentURL().subscribe(
      MainExecutor::shared(), [&](const std::optional<FileURL>& url) { documents.push_back(url); });
  auto rootSubscription = inspector->projectRootURL().subscribe(
      MainExecutor::shared(), [&](const std::optional<FileURL>& url) { roots.push_back(url); });
  // Three values each: none before a window is known, the placeholder of the new window inspector,
  // then what it read.
  ASSERT_TRUE(settleUntil([&] { return documents.size() == 3 && roots.size() == 3; }));
  clock->runDue();

  auto focused = std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(inspector->focusedWindow().get());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->uiElement(), window.window);
  const std::vector<std::optional<FileURL>> expectedDocuments = {std::nullopt, placeholderFileURL(),
                                                                 FileURL("/nowhere/a.m")};
  EXPECT_EQ(documents, expectedDocuments);
  EXPECT_EQ(roots, (std::vector<std::optional<FileURL>>{std::nullopt, placeholderFileURL(),
                                                        FileURL("/nowhere/App.xcodeproj")}));
  EXPECT_EQ(inspector->workspaceURL().get(), FileURL("/nowhere/App.xcodeproj"));

  // Another kind of window: it becomes the focused window, the URLs stay.
  auto settings = xcode.addWindow("Xcode.SettingsWindow", "Settings");
  xcode.focus(settings);
  post(xcode.application(), "AXFocusedWindowChanged");
  auto plain = inspector->focusedWindow().get();
  ASSERT_TRUE(plain);
  // A window of another kind gets a plain inspector without URLs of its own, so the cast fails.
  EXPECT_FALSE(std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(plain));
  EXPECT_EQ(plain->uiElement(), settings);
  EXPECT_EQ(settings.effectiveMessagingTimeout(), 2s);
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/a.m"));
  // Still three: the switch did not publish an empty value or a placeholder in between.
  EXPECT_EQ(documents.size(), 3U);

  // No window at all.
  xcode.focus(std::nullopt);
  post(xcode.application(), "AXFocusedWindowChanged");
  // The focused window is cleared while the URLs of the last workspace window stay.
  EXPECT_FALSE(inspector->focusedWindow().get());
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/a.m"));
}

TEST_F(XcodeAppInstanceInspectorTest, AWindowThatIsNotAWorkspaceAtStartIsLookedAtAgainAfterThreeSeconds) {
  auto settings = xcode.addWindow("Xcode.SettingsWindow");
  xcode.focus(settings);
  start();
  ASSERT_TRUE(inspector->focusedWindow().get());
  // The focus moves without a notification, so only the timed second look can notice the workspace
  // window.
  auto window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m"});
  xcode.focus(window.window);
  // 2900 ms leaves the old inspector in place; 100 ms more make the full three seconds.
  clock->advance(2900ms);
  EXPECT_FALSE(std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(inspector->focusedWindow().get()));
  clock->advance(100ms);
  EXPECT_TRUE(std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(inspector->focusedWindow().get()));
}

TEST_F(XcodeAppInstanceInspectorTest, TenFocusChangesGiveOneWorkspaceRefreshTwoSecondsAfterTheLast) {
  xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .tabBars = {{"a.m"}}});
  start();
  // The start has already read the window list, so only the difference from this count means
  // anything.
  const auto before = windowListReads();
  // The changes come at 0, 100, up to 900 ms, and the loop ends at 1000 ms. Adding 1800 ms gives
  // 2800 ms, well past two seconds after the first change but only 1900 ms after the last. A count
  // that has not moved by then shows that each change starts the wait anew.
  for (int index = 0; index < 10; ++index) {
    post(xcode.application(), "AXFocusedUIElementChanged");
    clock->advance(100ms);
  }
  clock->advance(1800ms);  // 1.9 s after the last
  EXPECT_EQ(windowListReads(), before);
  clock->advance(100ms);
  EXPECT_EQ(windowListReads(), before + 1);
  clock->advance(10s);
  EXPECT_EQ(windowListReads(), before + 1);

  // Deactivating the application leads to the same refresh, again within two seconds.
  post(xcode.application(), "AXApplicationDeactivated");
  clock->advance(2s);
  EXPECT_EQ(windowListReads(), before + 2);
}

TEST_F(XcodeAppInstanceInspectorTest, TabsAreMergedIntoTheHeldWorkspaces) {
  auto app = xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .tabBars = {{"a.m"}}});
  auto other = xcode.addWorkspaceWindow({.workspacePath = "/nowhere/Other.xcodeproj", .tabBars = {{"o.m"}}});
  start();
  const auto held = inspector->workspaces().get();
  ASSERT_EQ(held.size(), 2U);
  // Kept to check after the refresh that the map still holds this very object.
  const auto appWorkspace = held.at(XcodeWorkspaceIdentifier::url("/nowhere/App.xcodeproj"));

  tree->addChild(app.tabBars[0],
                 {{"AXRoleDescription", std::string("tab")}, {"AXTitle", std::string("b.m")}});
  // The window of "Other" no longer answers, so the merge drops its entry and two become one.
  xcode.closeWindow(other.window);
  post(xcode.application(), "AXFocusedUIElementChanged");
  clock->advance(2s);
  const auto merged = inspector->workspaces().get();
  ASSERT_EQ(merged.size(), 1U);
  EXPECT_EQ(merged.at(XcodeWorkspaceIdentifier::url("/nowhere/App.xcodeproj")), appWorkspace);
  EXPECT_EQ(appWorkspace->info().tabs, (std::set<std::string>{"a.m", "b.m"}));

  // The live read returns what was published before its own refresh lands.
  tree->addChild(app.tabBars[0],
                 {{"AXRoleDescription", std::string("tab")}, {"AXTitle", std::string("c.m")}});
  xcode.addWorkspaceWindow({.workspacePath = "/nowhere/Third.xcodeproj"});
  // The result mixes old and new. The map is the one published earlier, so "Third" is absent, but
  // the App entry is an object shared with the merge that this call sets off, so it already shows
  // c.m.
  auto live = inspector->liveWorkspaces();
  EXPECT_EQ(live.size(), 1U);
  EXPECT_EQ(live.at(XcodeWorkspaceIdentifier::url("/nowhere/App.xcodeproj")).tabs,
            (std::set<std::string>{"a.m", "b.m", "c.m"}));  // the held object, updated by the merge
  clock->runDue();
  // The refresh begun by the earlier call has now been published, so both workspaces are there.
  EXPECT_EQ(inspector->liveWorkspaces().size(), 2U);
}

TEST_F(XcodeAppInstanceInspectorTest, TheCompletionPanelIsSetAndCleared) {
  start();
  // The recorder has to be attached before the first panel is posted, because the list of changes
  // at the end covers the whole test.
  Recorder<XcodeAXNotification> notifications(inspector->axNotifications()->makeStream());
  clock->runDue();

  // A created window that lacks the features of a completion panel is ignored; the notification
  // alone is not enough.
  auto unrelated = tree->addChild(xcode.application(), {{"AXRole", std::string("AXWindow")}});
  post(unrelated, "AXCreated");
  EXPECT_EQ(inspector->completionPanel().get(), std::nullopt);

  auto panel = xcode.addCompletionPanel();
  post(panel, "AXCreated");
  EXPECT_EQ(inspector->completionPanel().get(), panel);
  // The held panel gets a timeout of 1 s, where window inspectors use 2 s.
  EXPECT_EQ(inspector->completionPanel().get()->effectiveMessagingTimeout(), 1s);

  // Another panel that can no longer be read, destroyed: not the one held, nothing changes.
  auto stale = xcode.addCompletionPanel(false);
  tree->removeElement(stale);
  post(stale, "AXUIElementDestroyed");
  EXPECT_EQ(inspector->completionPanel().get(), panel);

  // The held panel is gone before its notification arrives, so it cannot be read: still cleared.
  tree->removeElement(panel);
  post(panel, "AXUIElementDestroyed");
  EXPECT_EQ(inspector->completionPanel().get(), std::nullopt);

  // A readable panel destroyed while another is held is cleared by what it reads as.
  auto shown = xcode.addCompletionPanel(false);
  post(shown, "AXCreated");
  auto readable = xcode.addCompletionPanel();
  post(readable, "AXUIElementDestroyed");
  EXPECT_EQ(inspector->completionPanel().get(), std::nullopt);

  clock->runDue();
  std::vector<XcodeAXNotification> changes;
  // The stream also carries the created and destroyed notifications themselves, so only the panel
  // changes are picked out.
  for (const auto& notification : notifications.values()) {
    if (notification.kind == Kind::xcodeCompletionPanelChanged) changes.push_back(notification);
  }
  // Two panels set and two clearings make four entries; the unrelated window and the stale panel
  // add none. A clearing carries the destroyed element, which is why the last entry names the
  // readable panel and not the one that was held.
  EXPECT_EQ(changes, (std::vector<XcodeAXNotification>{{Kind::xcodeCompletionPanelChanged, panel},
                                                       {Kind::xcodeCompletionPanelChanged, panel},
                                                       {Kind::xcodeCompletionPanelChanged, shown},
                                                       {Kind::xcodeCompletionPanelChanged, readable}}));
}

TEST_F(XcodeAppInstanceInspectorTest, KnownNotificationsAreForwardedInOrder) {
  start();
  Recorder<XcodeAXNotification> notifications(inspector->axNotifications()->makeStream());
  clock->runDue();
  auto window = xcode.addWindow("Xcode.SettingsWindow");
  // AXWindowResized has a kind of its own, apart from the plain resized kind.
  for (const auto* name : {"AXTitleChanged", "AXMoved", "AXWindowResized", "AXCreated"}) post(window, name);
  EXPECT_EQ(notifications.values(), (std::vector<XcodeAXNotification>{{Kind::titleChanged, window},
                                                                      {Kind::moved, window},
                                                                      {Kind::windowResized, window},
                                                                      {Kind::created, window}}));
  // A name without a kind gives no value instead of a default kind.
  EXPECT_EQ(xcodeAXNotificationKind("AXValueChanged"), std::nullopt);
  EXPECT_EQ(xcodeAXNotificationKind("AXUIElementDestroyed"), Kind::uiElementDestroyed);
}

TEST_F(XcodeAppInstanceInspectorTest, ReleasingTheInspectorEndsItsStreamsAndObservers) {
  start();
  // Taken while the inspector exists, so that its end can be observed from outside.
  auto stream = inspector->axNotifications()->makeStream();
  clock->runDue();
  inspector.reset();
  // The start-up task keeps the inspector alive for 3 s after the test lets go of it; 5 s are
  // enough for it to be destroyed.
  clock->advance(5s);
  // No value means the stream has finished, so a reader's loop ends instead of waiting forever.
  EXPECT_EQ(nextValue(stream), std::nullopt);
  EXPECT_TRUE(tree->registeredNotifications(xcode.application()).empty());
}

TEST_F(XcodeAppInstanceInspectorTest, LiveReadsAskTheFocusedWindowNow) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  start();
  EXPECT_EQ(inspector->liveDocumentURL(), std::nullopt);  // nothing focused
  // No notification is posted and no due work runs, so the values below can only come from reading
  // the window during the call.
  xcode.focus(window.window);
  EXPECT_EQ(inspector->liveDocumentURL(), FileURL("/nowhere/a.m"));
  EXPECT_EQ(inspector->liveWorkspaceURL(), FileURL("/nowhere/App.xcodeproj"));
  EXPECT_EQ(inspector->liveProjectRootURL(), FileURL("/nowhere/App.xcodeproj"));
  EXPECT_EQ(inspector->documentURL().get(), std::nullopt);  // the published state is not touched

  xcode.focus(xcode.addWindow("Xcode.SettingsWindow"));
  // At this level a focused window of another kind gives no value. Falling back to published
  // values is left to XcodeInspector.
  EXPECT_EQ(inspector->liveDocumentURL(), std::nullopt);
  EXPECT_EQ(inspector->liveWorkspaceURL(), std::nullopt);
  EXPECT_EQ(inspector->liveProjectRootURL(), std::nullopt);
}

TEST_F(XcodeAppInstanceInspectorTest, TheVersionComesFromTheBundleOnce) {
  const auto bundle = tarvix::testing::makeTemporaryDirectory("Xcode App") / "Xcode.app";
  std::filesystem::create_directories(bundle / "Contents");
  auto versioned = XcodeAppInstanceInspector::make(
      xcode.run(*workspace, false, XcodeFixture::documentText(bundle.string()) + "/"));
  // There is no version.plist yet. Asking twice and later getting 15.2 shows that a failed read is
  // not remembered.
  EXPECT_EQ(versioned->version(), std::nullopt);
  EXPECT_EQ(versioned->version(), std::nullopt);

  PropertyList(PropertyListDictionary{{"CFBundleShortVersionString", std::string("15.2")}})
      .writeFile(bundle / "Contents" / "version.plist", PropertyListFormat::xml);
  EXPECT_EQ(versioned->version(), "15.2");
  // With the bundle deleted, the answer can only come from the value kept after the first
  // successful read.
  std::filesystem::remove_all(bundle.parent_path());
  EXPECT_EQ(versioned->version(), "15.2");
}

}  // namespace
}  // namespace tarvix
