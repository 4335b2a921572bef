// The Xcode model: the start states, activations and terminations, the mirrors of the active Xcode,
// the focused element and editor, the live reads and the editor snapshot.
#include "Foundation/Bundle.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <fstream>

namespace tarvix {
namespace {

using testing::XcodeFixture;

// Tests the model above the single instances: the list of running Xcodes, the active and the
// latest one, and the document, workspace, focus and editor values mirrored from the active one.
// The simulated workspace starts, activates and removes applications, and each XcodeFixture
// supplies the accessibility tree of one process. Changes travel from a posted notification
// through the instance inspector to the mirrors, partly as separate tasks, so tests run the due
// work or wait with settleUntil before comparing. start() comes after the applications that should
// exist at launch have been added.
class XcodeInspectorTest : public XcodeTestCase {
 protected:
  // The model goes first; a minute on the clock then ends the delayed tasks, among them the 3 s
  // start-up task of each instance, while the base class members still exist.
  ~XcodeInspectorTest() override {
    inspector.reset();
    clock->advance(1min);
  }

  // Waits until the fixture's Xcode is observed. A test that never runs it has no registrations to
  // wait for, so the second half of the condition accepts a wait that ends without success. The
  // last run of due work completes the reads that registration made possible.
  void start() {
    inspector = XcodeInspector::make(workspace);
    clock->runDue();
    ASSERT_TRUE(settleUntil([&] { return observed(xcode); }) || !running(xcode));
    clock->runDue();
  }
  // Compares process identifiers, because building a fixture does not by itself start an
  // application in the workspace.
  bool running(const XcodeFixture& fixture) {
    for (const auto& application : workspace->runningApplications()) {
      if (application->processIdentifier() == fixture.pid()) return true;
    }
    return false;
  }
  // At least 14, not exactly 14 as in the tests of a single instance, so further observers on the
  // application do not fail the wait.
  bool observed(const XcodeFixture& fixture) {
    return tree->registeredNotifications(fixture.application()).size() >= 14;
  }
  // The bundle identifier is not Xcode's, so the application can become the active one but never
  // appears in the list of Xcodes.
  std::shared_ptr<RunningApplication> addOther(std::int32_t pid, bool active) {
    return workspace->addApplication(
        {.processIdentifier = pid, .bundleIdentifier = std::string("com.example.other"), .active = active});
  }
  void activate(std::int32_t pid) {
    ASSERT_TRUE(workspace->activateApplication(pid));
    clock->runDue();
  }
  // Takes the fixture because a test may run two Xcodes.
  void post(const XcodeFixture& fixture, const AXUIElement& element, const std::string& name) {
    fixture.tree()->post(element, name);
    clock->runDue();
  }

  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(XcodeInspectorTest, NoXcodeAtStart) {
  addOther(5000, false);
  addOther(5001, true);
  start();
  EXPECT_TRUE(inspector->xcodes().get().empty());
  // With no Xcode running, the latest one is empty too, not just the active one.
  EXPECT_FALSE(inspector->latestActiveXcode().get());
  EXPECT_FALSE(inspector->activeXcode().get());
  ASSERT_TRUE(inspector->activeApplication().get());
  EXPECT_EQ(inspector->activeApplication().get()->processIdentifier(), 5001);
  // The application that is frontmost at launch did not take over from another one.
  EXPECT_FALSE(inspector->previousActiveApplication().get());
}

TEST_F(XcodeInspectorTest, AFrontmostXcodeAtStart) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  ASSERT_EQ(inspector->xcodes().get().size(), 1U);
  const auto xcodeInspector = inspector->xcodes().get().front();
  EXPECT_EQ(inspector->activeXcode().get(), xcodeInspector);
  EXPECT_EQ(inspector->latestActiveXcode().get(), xcodeInspector);
  EXPECT_EQ(inspector->activeApplication().get(), xcodeInspector);
  EXPECT_EQ(inspector->previousActiveApplication().get(), xcodeInspector);  // set before the switch copied it
  // The mirrors are filled by tasks of their own, so they may lag behind the active Xcode checked
  // above.
  ASSERT_TRUE(settleUntil([&] { return inspector->activeDocumentURL().get() == FileURL("/nowhere/a.m"); }));
  EXPECT_EQ(inspector->activeWorkspaceURL().get(), FileURL("/nowhere/App.xcodeproj"));
  EXPECT_EQ(inspector->activeProjectRootURL().get(), FileURL("/nowhere/App.xcodeproj"));
  EXPECT_EQ(inspector->focusedElement().get(), window.sourceEditor);
  ASSERT_TRUE(inspector->focusedEditor().get());
  EXPECT_EQ(inspector->focusedEditor().get()->element(), *window.sourceEditor);
  ASSERT_TRUE(inspector->focusedWindow().get());
  EXPECT_EQ(inspector->focusedWindow().get()->uiElement(), window.window);
}

TEST_F(XcodeInspectorTest, ABackgroundXcodeAtStart) {
  xcode.focus(xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m"}).window);
  xcode.run(*workspace, false);
  addOther(5000, true);
  start();
  ASSERT_EQ(inspector->xcodes().get().size(), 1U);
  // The latest Xcode is set from those running, even if none has been frontmost since the model
  // started; the active one requires an activation.
  EXPECT_EQ(inspector->latestActiveXcode().get(), inspector->xcodes().get().front());
  EXPECT_FALSE(inspector->activeXcode().get());
  EXPECT_EQ(inspector->activeApplication().get()->processIdentifier(), 5000);
  // Five seconds cover the instance's second look after 3 s and the window's retry after half a
  // second, so the mirrors are empty because this Xcode is not active and not because a read is
  // still due.
  clock->advance(5s);
  EXPECT_EQ(inspector->activeDocumentURL().get(), std::nullopt);
  EXPECT_EQ(inspector->focusedElement().get(), std::nullopt);
}

TEST_F(XcodeInspectorTest, AnotherApplicationKeepsTheXcodeMirrors) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  addOther(5000, false);
  start();
  ASSERT_TRUE(settleUntil([&] { return inspector->activeDocumentURL().get() == FileURL("/nowhere/a.m"); }));
  const auto xcodeInspector = inspector->activeXcode().get();

  // Activating another application moves the active application and the previous one. The active
  // Xcode and all that is mirrored from it stay, so the last document remains available.
  activate(5000);
  EXPECT_EQ(inspector->activeApplication().get()->processIdentifier(), 5000);
  EXPECT_EQ(inspector->previousActiveApplication().get(), xcodeInspector);
  EXPECT_EQ(inspector->activeXcode().get(), xcodeInspector);
  EXPECT_EQ(inspector->latestActiveXcode().get(), xcodeInspector);
  EXPECT_EQ(inspector->activeDocumentURL().get(), FileURL("/nowhere/a.m"));
  EXPECT_EQ(inspector->focusedElement().get(), window.sourceEditor);
}

TEST_F(XcodeInspectorTest, ASecondXcodeIsAppendedThenTheFirstReused) {
  xcode.run(*workspace, true);
  start();
  const auto first = inspector->activeXcode().get();
  ASSERT_TRUE(first);

  // Shares the tree with the first fixture; the process identifier keeps the two apart.
  XcodeFixture second(tree, 4343);
  second.run(*workspace, false);
  // The second Xcode started after the model did, so its inspector joins the list by now at the
  // latest, behind the first.
  activate(4343);
  ASSERT_EQ(inspector->xcodes().get().size(), 2U);
  const auto secondInspector = inspector->xcodes().get().back();
  EXPECT_EQ(secondInspector->processIdentifier(), 4343);
  EXPECT_EQ(inspector->activeXcode().get(), secondInspector);
  EXPECT_EQ(inspector->previousActiveApplication().get(), first);

  // The first Xcode is found by its process and its inspector reused: the list stays at two and
  // the pointer is the same as before.
  activate(xcode.pid());
  EXPECT_EQ(inspector->xcodes().get().size(), 2U);
  EXPECT_EQ(inspector->activeXcode().get(), first);
  EXPECT_EQ(inspector->latestActiveXcode().get(), first);
}

TEST_F(XcodeInspectorTest, TheLatestXcodeQuittingWhileAnotherApplicationIsFrontmost) {
  xcode.run(*workspace, true);
  addOther(5000, false);
  start();
  const auto xcodeInspector = inspector->activeXcode().get();
  activate(5000);
  workspace->removeApplication(xcode.pid());
  clock->runDue();
  EXPECT_TRUE(inspector->xcodes().get().empty());
  EXPECT_FALSE(inspector->latestActiveXcode().get());
  // Only the list and the latest Xcode are cleared. The active one keeps its inspector, so holding
  // a value here does not mean that the process still runs.
  EXPECT_EQ(inspector->activeXcode().get(), xcodeInspector);
  EXPECT_EQ(inspector->activeApplication().get()->processIdentifier(), 5000);
}

TEST_F(XcodeInspectorTest, AnotherXcodeFrontmostWhenOneQuitsBecomesActive) {
  XcodeFixture second(tree, 4343);
  second.run(*workspace, false);
  xcode.run(*workspace, true);
  start();
  ASSERT_EQ(inspector->activeXcode().get()->processIdentifier(), xcode.pid());
  activate(4343);
  const auto secondInspector = inspector->activeXcode().get();
  // The Xcode that quits is not the frontmost one, so the remaining inspector is kept as it is and
  // not built again.
  workspace->removeApplication(xcode.pid());
  clock->runDue();
  ASSERT_EQ(inspector->xcodes().get().size(), 1U);
  EXPECT_EQ(inspector->xcodes().get().front(), secondInspector);
  EXPECT_EQ(inspector->latestActiveXcode().get(), secondInspector);
}

TEST_F(XcodeInspectorTest, TheFocusedEditorIsTheSourceEditorAroundTheFocus) {
  auto window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m", .text = "int x;"});
  // Two levels below the source editor, so finding the editor takes a walk up through more than
  // the direct parent.
  auto nested = tree->addChild(tree->addChild(*window.sourceEditor), {{"AXRole", std::string("AXGroup")}});
  // Beside the source editor in the same window: an element to focus that has no source editor
  // around it.
  auto navigator = tree->addChild(window.window, {{"AXDescription", std::string("navigator")}});
  xcode.focus(window.window, navigator);
  xcode.run(*workspace, true);
  start();
  EXPECT_EQ(inspector->focusedElement().get(), navigator);
  // The focused element is published even if it belongs to no editor.
  EXPECT_FALSE(inspector->focusedEditor().get());

  xcode.focusElement(nested);
  post(xcode, xcode.application(), "AXFocusedUIElementChanged");
  EXPECT_EQ(inspector->focusedElement().get(), nested);
  ASSERT_TRUE(inspector->focusedEditor().get());
  EXPECT_EQ(inspector->focusedEditor().get()->element(), *window.sourceEditor);

  xcode.focusElement(*window.sourceEditor);
  const auto before = inspector->focusedEditor().get();
  post(xcode, xcode.application(), "AXFocusedUIElementChanged");
  ASSERT_TRUE(inspector->focusedEditor().get());
  // Code that wants to know whether the editor changed has to compare elements, not pointers.
  EXPECT_NE(inspector->focusedEditor().get(), before);  // a new editor at every focus change
  EXPECT_EQ(inspector->focusedEditor().get()->element(), *window.sourceEditor);
}

TEST_F(XcodeInspectorTest, AWithdrawnPermissionSetsTheStatusToNotGranted) {
  auto window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  ASSERT_TRUE(inspector->focusedEditor().get());
  clock->advance(2s);  // the notification streams' registration passes are over

  // Only the read of the focused element fails, and with the error for a disabled accessibility
  // API. The other attributes still answer, so the change of status comes from this read.
  tree->failCalls({.call = AXCall::copyAttributeValue, .name = "AXFocusedUIElement"}, AXError::apiDisabled);
  post(xcode, xcode.application(), "AXFocusedUIElementChanged");
  EXPECT_EQ(inspector->focusedElement().get(), std::nullopt);
  EXPECT_FALSE(inspector->focusedEditor().get());
  EXPECT_EQ(runOnMainUntilDone(Status::shared()->getAXStatus()), ObservedAXStatus::notGranted);

  // The status does not recover on its own here: the next focus notification leads to a read that
  // succeeds and sets it back.
  tree->clearFailures();
  post(xcode, xcode.application(), "AXFocusedUIElementChanged");
  EXPECT_EQ(runOnMainUntilDone(Status::shared()->getAXStatus()), ObservedAXStatus::granted);
}

TEST_F(XcodeInspectorTest, LiveReadsFallBackToThePublishedValues) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  ASSERT_TRUE(settleUntil([&] { return inspector->activeDocumentURL().get() == FileURL("/nowhere/a.m"); }));

  // No notification follows, so the live read sees b.m while the mirror still holds a.m. The space
  // in the path also checks that the attribute's text is decoded.
  tree->setAttribute(window.window, "AXDocument", XcodeFixture::documentText("/nowhere/My App/b.m"));
  EXPECT_EQ(inspector->liveDocumentURL(), FileURL("/nowhere/My App/b.m"));
  EXPECT_EQ(inspector->activeDocumentURL().get(), FileURL("/nowhere/a.m"));

  xcode.focus(xcode.addWindow("Xcode.SettingsWindow"));
  // The focused window has no document, so the published value is used. It is a.m and not b.m,
  // because the live read before did not publish what it found.
  EXPECT_EQ(inspector->liveDocumentURL(), FileURL("/nowhere/a.m"));
  EXPECT_EQ(inspector->liveWorkspaceURL(), FileURL("/nowhere/App.xcodeproj"));
  EXPECT_EQ(inspector->liveProjectRootURL(), FileURL("/nowhere/App.xcodeproj"));
}

TEST_F(XcodeInspectorTest, LiveReadsWithoutAnyXcode) {
  start();
  EXPECT_EQ(inspector->liveDocumentURL(), std::nullopt);
  EXPECT_EQ(inspector->liveWorkspaceURL(), std::nullopt);
  EXPECT_EQ(inspector->liveProjectRootURL(), std::nullopt);
  // Without an Xcode the whole snapshot is missing, unlike the case of no focused editor, where
  // the URLs still come.
  EXPECT_EQ(runOnMainUntilDone(inspector->getFocusedEditorContent()), std::nullopt);
}

TEST_F(XcodeInspectorTest, TheFocusedEditorSnapshotWithItsRelativePath) {
  const auto root = tarvix::testing::makeTemporaryDirectory("Snapshot") / "App";
  // The .git folder makes this directory the project root, where the tests with paths that do not
  // exist get the workspace itself.
  std::filesystem::create_directories(root / ".git");
  std::filesystem::create_directories(root / "Sources");
  const auto document = root / "Sources" / "x.m";
  std::ofstream(document) << "int x;\nint y;\n";
  // The selection starts at offset 4, the x of the first line, and is 7 long, so it ends at 11.
  // The first line takes 7 characters with its line break, which puts the end at column 4 of the
  // second line: {0, 4} to {1, 4}.
  auto window = xcode.addWorkspaceWindow({.workspacePath = (root / "App.xcodeproj").string(),
                                          .documentPath = document.string(),
                                          .text = "int x;\nint y;\n",
                                          .selection = CFRange{4, 7}});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  // The relative path depends on the root, so the snapshot must wait until the root has been
  // published.
  ASSERT_TRUE(settleUntil([&] { return inspector->activeProjectRootURL().get() == root; }));

  auto information = runOnMainUntilDone(inspector->getFocusedEditorContent());
  ASSERT_TRUE(information);
  ASSERT_TRUE(information->editorContent);
  EXPECT_EQ(information->editorContent->selections,
            std::vector<CursorRange>{CursorRange::withPairs({0, 4}, {1, 4})});
  // Three characters from the first line, with its line break, and four from the second make the 7
  // selected.
  EXPECT_EQ(information->selectedContent, "x;\nint ");
  // Lines are given whole, with their line breaks, although the selection covers only part of
  // each.
  EXPECT_EQ(information->selectedLines, (std::vector<std::string>{"int x;\n", "int y;\n"}));
  EXPECT_EQ(information->documentURL, fileURL(document, false));
  EXPECT_EQ(information->projectRootURL, fileURL(root, true));
  // The root comes off without its separator, so the path keeps a leading slash.
  EXPECT_EQ(information->relativePath, "/Sources/x.m");
  EXPECT_EQ(information->language.rawValue(), "objective-c");

  // Without a focused editor the URLs still come, with no content.
  xcode.focusElement(window.window);
  post(xcode, xcode.application(), "AXFocusedUIElementChanged");
  information = runOnMainUntilDone(inspector->getFocusedEditorContent());
  ASSERT_TRUE(information);
  EXPECT_FALSE(information->editorContent);
  EXPECT_EQ(information->selectedContent, "");
  EXPECT_TRUE(information->selectedLines.empty());
  EXPECT_EQ(information->relativePath, "/Sources/x.m");
  std::filesystem::remove_all(root.parent_path());
}

TEST(RelativePathTest, TheRootComesOffAtAComponentBoundaryOnly) {
  // /Users/a/AppTests begins with the text of the root, but the next character is not a slash, so
  // the path stays whole. So does a path under "/" and one outside the root. A document equal to
  // the root gives an empty string, and a second App folder below the root is kept.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"/Users/a/App/Sources/x.m", "/Users/a/App", "/Sources/x.m"},
      {"/Users/a/AppTests/x.m", "/Users/a/App", "/Users/a/AppTests/x.m"},
      {"/Users/a/App/x.m", "/", "/Users/a/App/x.m"},
      {"/Users/a/Other/App/x.m", "/Users/a/App", "/Users/a/Other/App/x.m"},
      {"/Users/a/App", "/Users/a/App", ""},
      {"/Users/a/App/App/x.m", "/Users/a/App", "/App/x.m"},
  };
  // The message names the pair, as a failure in a loop would otherwise not tell which case it was.
  for (const auto& [document, root, expected] : cases) {
    EXPECT_EQ(relativePath(document, root), expected) << document << " under " << root;
  }
}

TEST_F(XcodeInspectorTest, SafeReadsRunOnTheActor) {
  xcode.run(*workspace, true);
  start();
  // The model is a parameter taken by value, so the coroutine's frame owns a reference that lasts
  // across each suspension.
  auto read = [](std::shared_ptr<XcodeInspector> model) -> Task<bool> {
    auto active = co_await model->safe().read(&XcodeInspector::activeXcode);
    // Both values are read in a single call on the actor, so they are compared as of the same turn
    // and not across two awaits.
    auto same = co_await model->safe().read([](XcodeInspector& x) {
      EXPECT_TRUE(XcodeInspectorActor::isIsolated());
      return x.activeXcode().get() == x.latestActiveXcode().get();
    });
    co_return active&& same;
  };
  EXPECT_TRUE(runOnMainUntilDone(read(inspector)));
}

TEST_F(XcodeInspectorTest, MirrorsFollowTheActiveXcodeOnTheActor) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  std::vector<std::optional<FileURL>> documents;
  // The callback runs on the actor's executor while the test reads the list from its own thread,
  // so both sides take the lock.
  std::mutex mutex;
  auto subscription = inspector->activeDocumentURL().subscribe(
      XcodeInspectorActor::executor(), [&](const std::optional<FileURL>& url) {
        EXPECT_TRUE(XcodeInspectorActor::isIsolated());
        std::lock_guard lock(mutex);
        documents.push_back(url);
      });
  tree->setAttribute(window.window, "AXDocument", XcodeFixture::documentText("/nowhere/b.m"));
  // The title change makes the window inspector read the document again; the new URL passes
  // through the instance to the model's mirror.
  post(xcode, window.window, "AXTitleChanged");
  ASSERT_TRUE(settleUntil([&] { return inspector->activeDocumentURL().get() == FileURL("/nowhere/b.m"); }));
  // The property can hold the new value before the subscriber has been called, so the outstanding
  // deliveries run first.
  clock->runDue();
  std::lock_guard lock(mutex);
  // Only the last value is compared, because earlier deliveries, such as the value at
  // subscription, may come before it.
  EXPECT_EQ(documents.back(), FileURL("/nowhere/b.m"));
}

}  // namespace
}  // namespace tarvix
