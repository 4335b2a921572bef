// The widget controller following Xcode on the manual clock: the throttling of location and opacity
// updates, the completion panel's settle time, opacity by frontmost application, the chat window's
// level, the windows brought to the front after a change of space, the popover rule, document changes,
// the Accessibility-denied report and bad input.
#include "ControllerTestCase.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"
#include "SuggestionWidget/FullscreenDetector.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using Role = WidgetWindowRole;

// Fixture for every controller test here. It adds makers for foreground applications and a
// snapshot of the four opacities, so that a test can compare all the windows in one expectation.
class WidgetObservationTest : public ControllerTestCase {
 protected:
  // The static counter gives each call a new process identifier for as long as the test program
  // runs, beginning at 6001, so two calls in one test register two different applications. The
  // bundle identifier is left unset on purpose.
  std::shared_ptr<AppInstanceInspector> serviceApp() {
    // The tests' own bundle has no identifier, nor has this application: it is "this program".
    static std::int32_t pid = 6000;
    return AppInstanceInspector::make(workspace->addApplication({.processIdentifier = ++pid}));
  }
  // Like serviceApp() but with a bundle identifier, which is what sets the two apart. Its
  // identifiers begin at 7001, clear of the service's range.
  std::shared_ptr<AppInstanceInspector> otherApp() {
    static std::int32_t pid = 7000;
    return AppInstanceInspector::make(workspace->addApplication(
        {.processIdentifier = ++pid, .bundleIdentifier = std::string("com.example.other")}));
  }
  // May be null before an Xcode has been active, so a test that dereferences or relies on it
  // should assert it first.
  std::shared_ptr<XcodeAppInstanceInspector> xcodeApp() { return inspector->latestActiveXcode().get(); }

  // Expected values are written as bare braces in this order: widget, panel, toast, chat. Fronted
  // further down lists the toast before the panel, so rows can't be copied from one to the other.
  struct Alphas {
    double widget, panel, toast, chat;
    // Exact comparison of doubles is sound here because the expected values are whole 0 or 1, not
    // the result of arithmetic.
    bool operator==(const Alphas&) const = default;
  };
  Alphas alphas() {
    return {window(Role::widget).alphaValue(), window(Role::suggestionPanel).alphaValue(),
            window(Role::toast).alphaValue(), window(Role::chat).alphaValue()};
  }
};

// Counts how often the widget's frame is set while requests arrive at chosen moments. Each advance
// is part of one timeline starting at the first request, so changing one step shifts all the later
// due times.
TEST_F(WidgetObservationTest, LocationRequestsInABurstAreSpacedAndTheLastWins) {
  start();
  quiet();
  clearCalls();
  controller->updateWindowLocation(false, false);  // t = 0
  settle();
  EXPECT_EQ(framesSet(Role::widget), 1) << "the first after a quiet period applies at once";
  clock->advance(20ms);
  // The request is 20 ms after the first, so it waits the remaining 30 ms of a 50 ms spacing.
  controller->updateWindowLocation(false, false);  // t = 0.02: due at 0.05
  clock->advance(10ms);
  // The spacing counts from the previous request, even though that one was never applied: 0.02 +
  // 0.05 = 0.07. Counted from the last applied update it would be due at 0.05, and the check at
  // 0.069 would already see two.
  controller->updateWindowLocation(false, false);  // t = 0.03: replaces it, due at 0.07
  clock->advance(39ms);                            // t = 0.069
  EXPECT_EQ(framesSet(Role::widget), 1) << "the request at 0.02 was cancelled";
  clock->advance(1ms);  // t = 0.07
  EXPECT_EQ(framesSet(Role::widget), 2);
  clock->advance(4s);
  controller->updateWindowLocation(false, false);
  settle();
  EXPECT_EQ(framesSet(Role::widget), 3) << "4 s later it applies at once";
  // No time has passed since the request above, so without the second argument this one would have
  // to wait.
  controller->updateWindowLocation(false, true);
  settle();
  EXPECT_EQ(framesSet(Role::widget), 4) << "an immediate request never waits";
  EXPECT_EQ(window(Role::widget).frame(), rect(102, 666, 20, 20)) << "at the caret line";
  // The y works out at 305. Frames count y upwards from the bottom of the screen, so the panel's
  // top edge is at 305 + 400 = 705 and the panel hangs down from there.
  EXPECT_EQ(window(Role::suggestionPanel).frame(), rect(101, 1080 - 400 + 25 - 400, 800, 400));
  EXPECT_EQ(controller->suggestionPanelViewModel()->firstLineIndent().get(), 175);
  EXPECT_EQ(controller->suggestionPanelViewModel()->lineHeight().get(), 14);
}

// Pins the boundary: a gap of exactly 3 s still counts as recent and waits 0.2 s, while anything
// longer applies at once.
TEST_F(WidgetObservationTest, AnOpacityRequestExactlyThreeSecondsAfterThePreviousWaits) {
  start();
  quiet();
  // This request sets the moment the 3 s are measured from. Its own update is flushed and then
  // cleared from the counts, so the checks below see later updates alone.
  controller->updateWindowOpacity(false);
  settle();
  clearCalls();
  clock->advance(3s);
  controller->updateWindowOpacity(false);
  clock->advance(199ms);
  EXPECT_EQ(alphasSet(Role::widget), 0);
  clock->advance(1ms);
  EXPECT_EQ(alphasSet(Role::widget), 1);
  // This lands 3.201 s after the last request and 3.001 s after its delayed update, so it is past
  // the limit whichever of the two is measured.
  clock->advance(3001ms);
  controller->updateWindowOpacity(false);
  settle();
  EXPECT_EQ(alphasSet(Role::widget), 2) << "more than 3 s later: at once";
}

// A panel that goes away moves the widget 400 ms later, and one that appears does so immediately
// and cancels the pending move. Both halves count the widget's frames as evidence of a location
// update.
TEST_F(WidgetObservationTest, TheCompletionPanelsDisappearanceMovesThePanelLaterUnlessItReturns) {
  start();
  quiet();
  clearCalls();
  controller->completionPanelDidChange(false);
  clock->advance(399ms);
  EXPECT_EQ(framesSet(Role::widget), 0);
  clock->advance(1ms);
  EXPECT_EQ(framesSet(Role::widget), 1);

  // Starts the second half from a quiet period again, so that the update in the first half can't
  // hold back the one expected at once.
  quiet();
  clearCalls();
  controller->completionPanelDidChange(false);
  clock->advance(200ms);
  controller->completionPanelDidChange(true);
  settle();
  EXPECT_EQ(framesSet(Role::widget), 1) << "a panel that appears updates at once";
  // The cancelled update had 200 ms left to run, so a full second would have shown it as a second
  // frame.
  clock->advance(1s);
  EXPECT_EQ(framesSet(Role::widget), 1) << "the delayed update was cancelled";
}

// Calls applyWindowOpacity directly with the active application, the latest Xcode and the
// previously active application, so no throttling or workspace notification comes between the
// input and the result.
TEST_F(WidgetObservationTest, OpacityFollowsTheFrontmostApplication) {
  start();
  // The chat must be displayed first, or its opacity would be 0 in every row and the chat column
  // would test nothing.
  controller->openChatPanel();
  auto xcodeInspector = xcodeApp();
  ASSERT_TRUE(xcodeInspector);
  // One row per situation. For example, when the service follows another app the widget alone is
  // hidden, giving {0, 1, 1, 1}, whereas after Xcode all four windows show.
  struct Case {
    const char* name;
    std::shared_ptr<AppInstanceInspector> active;
    std::shared_ptr<AppInstanceInspector> previous;
    bool xcodeHasWindow;
    Alphas expected;
    bool chatHidden;
  };
  auto service = serviceApp();
  auto other = otherApp();
  // The rows share one controller and run in order. The last row depends on the chat window still
  // being key, a state left by the steps before it, so rows should be moved with care.
  for (const auto& c : std::vector<Case>{
           {"Xcode with a window", xcodeInspector, nullptr, true, {1, 1, 1, 1}, false},
           {"Xcode without a window", xcodeInspector, nullptr, false, {0, 0, 0, 0}, true},
           {"the service after Xcode", service, xcodeInspector, true, {1, 1, 1, 1}, false},
           {"the service after another app", service, other, true, {0, 1, 1, 1}, false},
           {"the service, Xcode without a window, chat key",
            service,
            xcodeInspector,
            false,
            {0, 0, 0, 1},
            false},
       }) {
    // Giving no focused window is how a row makes Xcode count as having none; the source editor
    // element stays focused in both cases.
    xcode.focus(c.xcodeHasWindow ? std::optional<AXUIElement>(elements.window) : std::nullopt, sourceEditor);
    controller->applyWindowOpacity(c.active, xcodeInspector, c.previous);
    EXPECT_EQ(alphas(), c.expected) << c.name;
    EXPECT_EQ(controller->isChatWindowHidden(), c.chatHidden) << c.name;
    // The view model's flag has to agree with the window's opacity, since the two are set
    // separately and could drift apart.
    EXPECT_EQ(controller->suggestionPanelViewModel()->isPanelDisplayed().get(), c.expected.panel == 1)
        << c.name;
    // A window at opacity 0 is still in place, so it must let the mouse through or it would
    // swallow clicks meant for what lies beneath.
    EXPECT_EQ(window(Role::chat).ignoresMouseEvents(), c.expected.chat == 0) << c.name;
  }
  // Repeats the last row with the same arguments and one difference, the chat window no longer
  // being key. That alone turns the chat's opacity from 1 to 0.
  window(Role::chat).orderOut();  // no longer key
  controller->applyWindowOpacity(service, xcodeInspector, xcodeInspector);
  EXPECT_TRUE(controller->isChatWindowHidden()) << "neither an Xcode window nor the key chat window";
  EXPECT_EQ(window(Role::chat).alphaValue(), 0);

  xcode.focus(elements.window, sourceEditor);
  // Brings everything back to 1 first, so that the zeros expected next come from the other
  // application and are not left over from above.
  controller->applyWindowOpacity(xcodeInspector, xcodeInspector, nullptr);
  controller->applyWindowOpacity(other, xcodeInspector, xcodeInspector);
  EXPECT_EQ(alphas(), (Alphas{0, 0, 0, 1})) << "another app hides the overlays and leaves the chat";
  // The opacities are already {0, 0, 0, 1} here, so this shows that a null active application is
  // accepted and brings nothing back.
  controller->applyWindowOpacity(nullptr, xcodeInspector, xcodeInspector);
  EXPECT_EQ(alphas(), (Alphas{0, 0, 0, 1})) << "no frontmost app";
}

// With the same missing Xcode window an attached chat would be hidden, as in the second row of the
// table above. Detachment lifts that condition, but not the one that the chat is displayed.
TEST_F(WidgetObservationTest, ADetachedChatShowsWhileDisplayedWhateverXcodeHas) {
  start();
  controller->openChatPanel();
  controller->chatWindowViewModel()->isDetached().set(true);
  xcode.focus(std::nullopt, sourceEditor);
  controller->applyWindowOpacity(xcodeApp(), xcodeApp(), nullptr);
  EXPECT_EQ(window(Role::chat).alphaValue(), 1);
  EXPECT_FALSE(controller->isChatWindowHidden());
  // Still detached, so the opacity of 0 below comes from the panel no longer being displayed.
  controller->hideChatPanel();
  controller->applyWindowOpacity(serviceApp(), xcodeApp(), nullptr);
  EXPECT_EQ(window(Role::chat).alphaValue(), 0);
}

// The raised level is 4 and the normal one 0. The test goes through real activations in the
// workspace, so the results arrive later and are awaited.
TEST_F(WidgetObservationTest, TheChatWindowsLevelFollowsTheSettingDetachmentAndTheFrontmostApp) {
  start();
  settle();
  EXPECT_EQ(window(Role::chat).level(), 4) << "Xcode is frontmost";
  // A fixed identifier lets activateApplication name the application. It is well clear of
  // otherApp(), whose counter starts at 7001 and rises by one a call.
  auto other = workspace->addApplication(
      {.processIdentifier = 7100, .bundleIdentifier = std::string("com.example.other")});
  ASSERT_TRUE(workspace->activateApplication(7100));
  ASSERT_TRUE(settleUntil([&] { return window(Role::chat).level() == 0; })) << "another app is frontmost";
  EXPECT_EQ(window(Role::widget).alphaValue(), 0);
  EXPECT_FALSE(controller->suggestionPanelViewModel()->isPanelDisplayed().get());

  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::chatPanelAlwaysFloatOnTop);
  // Detaching while the setting is on puts the two rules in conflict, so the level of 4 expected
  // below shows that the setting wins.
  controller->chatWindowViewModel()->isDetached().set(true);
  ASSERT_TRUE(workspace->activateApplication(xcode.pid()));
  // The widget was at 0 while the other application was in front, so its return to 1 marks that
  // Xcode's activation has been handled before the level is read.
  ASSERT_TRUE(settleUntil([&] { return window(Role::widget).alphaValue() == 1; }));
  settle();
  EXPECT_EQ(window(Role::chat).level(), 4) << "always on top, detached or not";

  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::chatPanelAlwaysFloatOnTop);
  // An immediate location update gives the controller occasion to apply the level again with the
  // setting now off, without advancing the clock.
  controller->updateWindowLocation(false, true);
  settle();
  EXPECT_EQ(window(Role::chat).level(), 0) << "detached sits at the normal level";
}

// The controller has to tell its own placement of the chat window from a move by someone else,
// because only the latter detaches it. Confusing them would detach the chat at its first
// placement.
TEST_F(WidgetObservationTest, MovingTheChatWindowDetachesItAndPlacementNoLongerMovesIt) {
  start();
  controller->updateWindowLocation(false, true);
  settle();
  auto placed = window(Role::chat).frame();
  EXPECT_EQ(placed, rect(446, 282, 450, 600));
  EXPECT_FALSE(controller->chatWindowViewModel()->isDetached().get()) << "our own move is no detachment";
  window(Role::widget).setFrame(rect(1, 1, 20, 20));
  settle();
  EXPECT_FALSE(controller->chatWindowViewModel()->isDetached().get()) << "another window's move";
  // The size stays as placed and only the origin changes, so a move without a resize is enough to
  // detach.
  window(Role::chat).setFrame(rect(10, 10, 450, 600));
  settle();
  EXPECT_TRUE(controller->chatWindowViewModel()->isDetached().get());
  quiet();
  // The same request that placed the window at (446, 282) above now leaves it at (10, 10), because
  // it is detached.
  controller->updateWindowLocation(false, true);
  settle();
  EXPECT_EQ(window(Role::chat).frame(), rect(10, 10, 450, 600));
}

// The expected values alternate between shown and hidden, so every row after the first has to
// change the flag and can't pass on what the row before left.
TEST_F(WidgetObservationTest, TheBubbleShowsForTwoWordsOrTwoLines) {
  start();
  auto editor = inspector->focusedEditor().get();
  ASSERT_TRUE(editor);
  struct Case {
    const char* name;
    CFRange selection;
    bool shown;
  };
  // "let value = 1\nlet other = 2\n"
  for (const auto& c : std::vector<Case>{{"two words on one line", {0, 9}, true},
                                         {"one word", {4, 5}, false},
                                         {"over two lines", {12, 4}, true},
                                         {"empty", {4, 0}, false}}) {
    // Selections are a location and a length in the text above: {0, 9} is "let value", {4, 5} is
    // "value", and {12, 4} is "1", the line break and "le", which touches two lines.
    xcode.setSelection(sourceEditor, c.selection);
    controller->updateWidgetPopover(*editor);
    EXPECT_EQ(controller->widgetViewModel()->isPopoverPresented().get(), c.shown) << c.name;
  }
  // Presents the bubble again, since the last row left it hidden and an unchanged false would
  // prove nothing about the unreadable selection.
  xcode.setSelection(sourceEditor, CFRange{0, 9});
  controller->updateWidgetPopover(*editor);
  xcode.setSelection(sourceEditor, std::nullopt);
  controller->updateWidgetPopover(*editor);
  EXPECT_TRUE(controller->widgetViewModel()->isPopoverPresented().get())
      << "an unreadable selection changes nothing";
  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::enableWidgetMenuPopover);
  // An empty selection hid the bubble in the table above. With the setting off the same call
  // returns without touching the flag, which therefore stays true.
  xcode.setSelection(sourceEditor, CFRange{4, 0});
  controller->updateWidgetPopover(*editor);
  EXPECT_TRUE(controller->widgetViewModel()->isPopoverPresented().get()) << "the setting is off";
}

// Content belongs to one document: it survives a repeated report of the same path and is dropped,
// with the panel hidden, when the path differs or is gone.
TEST_F(WidgetObservationTest, ADifferentDocumentClearsTheContentAndTheSameKeepsIt) {
  start();
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->presentSuggestion(documentPath);
  settle();
  ASSERT_TRUE(controller->suggestionPanelViewModel()->content().get());
  // Set by hand so that the opacity has a known start: it must stay 1 for the same document and
  // fall to 0 for another.
  window(Role::suggestionPanel).setAlphaValue(1);
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  EXPECT_TRUE(controller->suggestionPanelViewModel()->content().get()) << "the same document";
  EXPECT_EQ(window(Role::suggestionPanel).alphaValue(), 1);
  controller->focusedDocumentDidChange(std::filesystem::path("/Users/a/App/b.swift"));
  EXPECT_FALSE(controller->suggestionPanelViewModel()->content().get());
  EXPECT_EQ(window(Role::suggestionPanel).alphaValue(), 0);
  // Gives the second document content of its own, so that there is something to clear when the
  // document goes away.
  controller->presentSuggestion("/Users/a/App/b.swift");
  settle();
  controller->focusedDocumentDidChange(std::nullopt);
  EXPECT_FALSE(controller->suggestionPanelViewModel()->content().get()) << "the document went away";
  EXPECT_FALSE(controller->currentFileURL());
}

// Only the accessibility notification is posted, with no path in it, so the controller has to look
// the document up in the element tree itself. The wait also guards the dereference below.
TEST_F(WidgetObservationTest, AFocusChangeInXcodeReadsTheLiveDocument) {
  start();
  xcode.post(elements.window, "AXFocusedWindowChanged");
  ASSERT_TRUE(settleUntil([&] { return controller->currentFileURL().has_value(); }));
  EXPECT_EQ(controller->currentFileURL()->string(), documentPath);
}

// Hiding must bypass the opacity throttle, or the panel would hang over the wrong line during a
// scroll. Showing it again does go through the throttle, which lets the test see the two steps
// apart.
TEST_F(WidgetObservationTest, AScrollHidesTheSuggestionPanelAtOnce) {
  start();
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->presentSuggestion(documentPath);
  settle();
  ASSERT_TRUE(controller->suggestionPanelViewModel()->isPanelDisplayed().get());
  // Uses up the immediate slot. Without it the panel could be shown again straight after hiding,
  // and the hidden state might be gone before it is checked.
  controller->updateWindowOpacity(true);  // the next opacity update waits 0.2 s
  settle();
  clearCalls();
  auto editor = inspector->focusedEditor().get();
  editor->axNotifications()->send({SourceEditor::AXNotificationKind::scrollPositionChanged, sourceEditor});
  ASSERT_TRUE(settleUntil([&] { return alphasSet(Role::suggestionPanel) > 0; }));
  // The calls were cleared just before the scroll, so the first one recorded is the reaction to
  // it.
  EXPECT_EQ(window(Role::suggestionPanel).calls().front(), "setAlphaValue(0)");
  EXPECT_FALSE(controller->suggestionPanelViewModel()->isPanelDisplayed().get());
  clock->advance(200ms);
  EXPECT_TRUE(controller->suggestionPanelViewModel()->isPanelDisplayed().get())
      << "shown again at its new place";
  EXPECT_EQ(window(Role::suggestionPanel).alphaValue(), 1);
}

// Three changes at the same instant give two events: one at once, one after 0.5 s for everything
// that came meanwhile.
TEST_F(WidgetObservationTest, SelectionChangesTellTheChatPageAtMostTwiceASecond) {
  start();
  controller->openChatPanel();
  auto editor = inspector->focusedEditor().get();
  auto events = [&] {
    int sent = 0;
    // Searching backwards from position 0 matches at the start of the entry alone, and the
    // comparison adds 1 or 0 to the count.
    for (const auto& entry : chat->entries()) sent += entry.rfind("page.event editorChangedEvent", 0) == 0;
    return sent;
  };
  for (int i = 0; i < 3; ++i)
    editor->axNotifications()->send({SourceEditor::AXNotificationKind::selectedTextChanged, sourceEditor});
  ASSERT_TRUE(settleUntil([&] { return events() == 1; }));
  EXPECT_TRUE(chat->contains(R"(page.event editorChangedEvent {"activeEditor":{"fileName":"main.swift"}})"));
  clock->advance(499ms);
  EXPECT_EQ(events(), 1);
  clock->advance(1ms);
  EXPECT_EQ(events(), 2) << "the second waits 0.5 s after the first";
  // Long enough for a queued third event, which would have been due 0.5 s after the second.
  clock->advance(2s);
  EXPECT_EQ(events(), 2) << "the third was dropped, not queued";
}

// The same notification is posted twice, first with the permission and then without, so the
// difference in outcome comes from the permission that is read when it arrives.
TEST_F(WidgetObservationTest, AMissingAccessibilityPermissionIsReportedAndEmptiesThePanel) {
  start();
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->presentSuggestion(documentPath);
  settle();
  NotificationCenter::defaultCenter().post(std::string(kServiceStatusDidChange));
  settle();
  EXPECT_TRUE(telemetry.empty()) << "granted changes nothing";
  EXPECT_TRUE(controller->suggestionPanelViewModel()->content().get());
  // Must change before the post, because the notification itself doesn't say whether access is
  // granted.
  accessibilityGranted = false;
  NotificationCenter::defaultCenter().post(std::string(kServiceStatusDidChange));
  ASSERT_TRUE(settleUntil([&] { return !telemetry.empty(); }));
  // Lets the remaining queued work finish after the first report, so that a duplicate would show
  // in the exact comparison below.
  settle();
  EXPECT_EQ(telemetry, (std::vector<std::string>{"TarvixError AXStatusNotGrantedNotification"}));
  EXPECT_FALSE(controller->suggestionPanelViewModel()->content().get());
}

TEST_F(WidgetObservationTest, TheAppearanceFollowsTheSystemAndAnUnknownNameReadsAsLight) {
  start();
  EXPECT_EQ(controller->suggestionPanelViewModel()->colorScheme().get(), ColorScheme::dark)
      << "until a change";
  UserDefaults::globalDomain()->set("AppleInterfaceStyle", PropertyList(std::string("Dark")));
  ASSERT_TRUE(settleUntil([&] { return controller->colorScheme() == ColorScheme::dark; }));
  // The scheme was dark just before, so reaching light shows that the unknown name was read and
  // not ignored.
  UserDefaults::globalDomain()->set("AppleInterfaceStyle", PropertyList(std::string("Sepia")));
  ASSERT_TRUE(settleUntil([&] { return controller->colorScheme() == ColorScheme::light; }));
  EXPECT_EQ(controller->suggestionPanelViewModel()->colorScheme().get(), ColorScheme::light);
  EXPECT_EQ(controller->chatWindowViewModel()->colorScheme().get(), ColorScheme::light);
}

// Two separate failures, first the editor's position and then the caret's bounds. In both the
// panel is marked out of frame rather than placed from partial values.
TEST_F(WidgetObservationTest, UnreadableFramesLeaveTheWindowsWhereTheyWere) {
  start();
  controller->updateWindowLocation(false, true);
  settle();
  const auto placed = window(Role::widget).frame();
  // Follows a successful placement, so that the windows have a frame to keep and the count starts
  // from zero.
  quiet();
  clearCalls();
  tree->removeAttribute(*elements.scrollArea, "AXPosition");
  controller->updateWindowLocation(false, true);
  settle();
  EXPECT_EQ(framesSet(Role::widget), 0);
  EXPECT_EQ(window(Role::widget).frame(), placed);
  EXPECT_TRUE(controller->suggestionPanelViewModel()->isOutOfFrame().get());

  // Restores the position so that the caret's bounds are the one thing that can't be read in the
  // second half.
  tree->setAttribute(*elements.scrollArea, "AXPosition", AXValue(editorFrame.origin));
  tree->setParameterizedAttribute(sourceEditor, "AXBoundsForRange", [](const AXAttributeValue&) {
    return AXResult<AXAttributeValue>(AXError::cannotComplete);
  });
  controller->updateWindowLocation(false, true);
  settle();
  EXPECT_TRUE(controller->suggestionPanelViewModel()->isOutOfFrame().get()) << "no caret: no panel place";
  // The counts were last cleared before the first failure, so this covers both halves.
  EXPECT_EQ(framesSet(Role::suggestionPanel), 0);
}

TEST_F(WidgetObservationTest, AChangeOfSpaceBringsTheOverlaysToTheFrontWhileXcodeShowsAWindow) {
  start();
  settle();
  auto& detector = window(Role::fullscreenDetector);
  EXPECT_FALSE(detector.isVisible()) << "the detector is never shown";
  EXPECT_FALSE(detector.canBecomeKey());
  // Compares the whole mask as a number, so an added flag fails as well as a missing one.
  EXPECT_EQ(static_cast<std::uint32_t>(detector.collectionBehavior()), 0x109u);
  EXPECT_EQ(detector.level(), 0);
  EXPECT_FALSE(detector.hasShadow());

  // How often each window was ordered front during one change of space, listed as widget, toast,
  // panel, chat.
  struct Fronted {
    int widget, toast, panel, chat;
    bool operator==(const Fronted&) const = default;
  };
  // Clears the record before switching, so the counts cover that switch alone. Successive calls
  // below use different numbers, 2, 3, 1 and 2, so each is a real change.
  const auto switchSpaces = [&](std::uint32_t space) {
    clearCalls();
    workspace->switchToSpace(space);
    settle();
    return Fronted{count(Role::widget, "orderFront"), count(Role::toast, "orderFront"),
                   count(Role::suggestionPanel, "orderFront"), count(Role::chat, "orderFront")};
  };
  // The chat joins the others while it is raised, so its level is asserted as a precondition of
  // the first count.
  ASSERT_EQ(window(Role::chat).level(), 4);
  EXPECT_EQ(switchSpaces(2), (Fronted{1, 1, 1, 1})) << "Xcode frontmost with a window, the chat raised";

  controller->chatWindowViewModel()->isDetached().set(true);
  settle();
  EXPECT_EQ(switchSpaces(3), (Fronted{1, 1, 1, 0})) << "a detached chat window stays where it is";

  xcode.focus(std::nullopt, sourceEditor);
  EXPECT_EQ(switchSpaces(1), (Fronted{0, 0, 0, 0})) << "Xcode shows no window";

  xcode.focus(elements.window, sourceEditor);
  // Attached again, so that the chat's 0 in the last case is owed to its level and not to
  // detachment.
  controller->chatWindowViewModel()->isDetached().set(false);
  ASSERT_TRUE(workspace->activateApplication(otherApp()->processIdentifier()));
  // The level drops some time after the activation; switching before that would still count the
  // chat as raised.
  ASSERT_TRUE(settleUntil([&] { return window(Role::chat).level() == 0; }));
  EXPECT_EQ(switchSpaces(2), (Fronted{1, 1, 1, 0}))
      << "whatever is frontmost, Xcode stays the active one; the chat window is at the normal level";
}

// Starting with false leaves no active Xcode, which the assertion confirms. The loop then checks
// all the windows that were made, whatever their role.
TEST_F(WidgetObservationTest, AChangeOfSpaceBeforeAnyXcodeWasActiveBringsNothingToTheFront) {
  start(false);
  settle();
  ASSERT_FALSE(inspector->activeXcode().get());
  clearCalls();
  workspace->switchToSpace(1);
  settle();
  for (const auto& [role, made] : windows->windows)
    EXPECT_EQ(count(role, "orderFront"), 0) << static_cast<int>(role);
}

// Needs no controller: the answer depends on the window's collection behaviour, the space it was
// made on and the active space. The one false result needs both spaces known and different; a
// missing one on either side reads as being on the active space.
TEST(FullscreenDetector, AWindowThatJoinsAllSpacesIsOnEveryDesktopAnyOtherOnItsOwn) {
  struct Case {
    CollectionBehavior behavior;
    std::optional<std::uint32_t> madeOn;
    std::optional<std::uint32_t> active;
    bool onActiveSpace;
  };
  const auto joining = CollectionBehavior::canJoinAllSpaces | CollectionBehavior::fullScreenAuxiliary;
  for (const auto& c : std::vector<Case>{
           {joining, 1, 2, true},
           {CollectionBehavior::none, 1, 1, true},
           {CollectionBehavior::none, 1, 2, false},
           {CollectionBehavior::none, std::nullopt, 2, true},
           {CollectionBehavior::none, 1, std::nullopt, true},
       }) {
    // A new window per row, so that no collection behaviour carries over.
    auto window = std::make_shared<FakeWindow>();
    window->setCollectionBehavior(c.behavior);
    widget::FullscreenDetector detector(window, c.madeOn);
    EXPECT_EQ(detector.isOnActiveSpace(c.active), c.onActiveSpace)
        << static_cast<std::uint32_t>(c.behavior) << " made on " << c.madeOn.value_or(99) << " active "
        << c.active.value_or(99);
  }
}

TEST_F(WidgetObservationTest, AWindowThatVanishesHidesTheOverlays) {
  start();
  // Shows the widget first, so that the 0 after the window closes is a change and not the initial
  // state.
  controller->updateWindowOpacity(true);
  settle();
  EXPECT_EQ(window(Role::widget).alphaValue(), 1);
  xcode.closeWindow(elements.window);
  // Removes the focused element as well as the window, unlike the tests above that keep the source
  // editor focused.
  xcode.focus(std::nullopt);
  quiet();
  controller->updateWindowOpacity(true);
  settle();
  EXPECT_EQ(window(Role::widget).alphaValue(), 0);
  EXPECT_EQ(window(Role::suggestionPanel).alphaValue(), 0);
  controller->updateWindowLocation(false, true);
  settle();  // the editor element is gone: nothing moves, nothing breaks
}

}  // namespace
}  // namespace tarvix
