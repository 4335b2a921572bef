// A workspace window inspector following its window's URLs: the first refresh, the late retry, the
// refreshes on title and focus notifications, and values that are not read.
#include "XcodeInspector/XcodeWindowInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

using testing::WorkspaceWindowLayout;

// Follows one workspace window over an accessibility tree the test edits by hand and a clock it
// moves by hand. A test lays out a window, builds an inspector on the shared notification subject,
// changes attributes or sends notifications, lets the due work run and compares the published
// URLs. The number of AXDocument reads stands in for the number of refreshes, so a refresh that
// publishes nothing new is still seen.
class WindowInspectorTest : public XcodeTestCase {
 protected:
  // Running the due work lands the first refresh, so callers start from values read from the
  // window. A test that needs the placeholders has to call make itself.
  std::shared_ptr<WorkspaceXcodeWindowInspector> inspect(const AXUIElement& window) {
    auto inspector = WorkspaceXcodeWindowInspector::make(nullptr, window, subject);
    clock->runDue();
    return inspector;
  }
  // The filter names no element, so the count tells about one inspector only while the test has a
  // single window.
  std::size_t documentReads() {
    return tree->callCount({.call = AXCall::copyAttributeValue, .name = "AXDocument"});
  }
  // The inspector takes notifications from a stream in a loop, so nothing has happened yet when
  // the subject's send returns; the due work must run before a test may compare.
  void send(XcodeAXNotificationKind kind, const AXUIElement& element) {
    subject->send({kind, element});
    clock->runDue();
  }

  // Held here so that a test can drop it and thereby finish the stream.
  std::shared_ptr<XcodeAXNotificationSubject> subject = XcodeAXNotificationSubject::make();
};

TEST_F(WindowInspectorTest, StartsWithThePlaceholderAndPublishesWhatItReads) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  // Built without inspect(), which would already have replaced the placeholders checked next.
  auto inspector = WorkspaceXcodeWindowInspector::make(nullptr, window.window, subject);
  EXPECT_EQ(inspector->documentURL().get(), placeholderFileURL());
  EXPECT_EQ(inspector->workspaceURL().get(), placeholderFileURL());
  EXPECT_EQ(inspector->projectRootURL().get(), placeholderFileURL());
  // The timeout is set while the inspector is made, before its first read runs.
  EXPECT_EQ(window.window.effectiveMessagingTimeout(), 2s);

  clock->runDue();
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/a.m"));
  EXPECT_EQ(inspector->workspaceURL().get(), FileURL("/nowhere/App.xcodeproj"));
  // Nothing on the path exists: the workspace itself is the root.
  EXPECT_EQ(inspector->projectRootURL().get(), FileURL("/nowhere/App.xcodeproj"));

  // The document was read at once: no late retry.
  clock->advance(1s);
  // One second is past the half-second retry, so a retry would show as a second read.
  EXPECT_EQ(documentReads(), 1U);
}

TEST_F(WindowInspectorTest, RetriesOnceHalfASecondLaterWithoutADocument) {
  auto window = xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj"});
  auto inspector = inspect(window.window);
  EXPECT_EQ(documentReads(), 1U);
  EXPECT_EQ(inspector->documentURL().get(), placeholderFileURL());
  EXPECT_EQ(inspector->workspaceURL().get(), FileURL("/nowhere/App.xcodeproj"));

  // The document appears without a notification, so only the timed retry can find it.
  tree->setAttribute(window.window, "AXDocument", testing::XcodeFixture::documentText("/nowhere/late.m"));
  // 400 ms leaves the count at 1; the next 100 ms reach 500 ms and bring the second read.
  clock->advance(400ms);
  EXPECT_EQ(documentReads(), 1U);
  clock->advance(100ms);
  EXPECT_EQ(documentReads(), 2U);
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/late.m"));
  // Once the retry has found a document, time alone causes no further read.
  clock->advance(10s);
  EXPECT_EQ(documentReads(), 2U);
}

TEST_F(WindowInspectorTest, RefreshesOnTitleAndFocusNotificationsOnly) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  auto inspector = inspect(window.window);
  ASSERT_EQ(documentReads(), 1U);

  // The count is compared after the whole loop, so a refresh on even one of these kinds would make
  // it 2 or more.
  for (auto kind :
       {XcodeAXNotificationKind::moved, XcodeAXNotificationKind::resized,
        XcodeAXNotificationKind::focusedWindowChanged, XcodeAXNotificationKind::uiElementDestroyed,
        XcodeAXNotificationKind::xcodeCompletionPanelChanged}) {
    send(kind, window.window);
  }
  EXPECT_EQ(documentReads(), 1U);

  tree->setAttribute(window.window, "AXDocument", testing::XcodeFixture::documentText("/nowhere/b.m"));
  send(XcodeAXNotificationKind::titleChanged, window.window);
  EXPECT_EQ(documentReads(), 2U);
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/b.m"));
  // The document is unchanged since the title notification, yet a focus change reads it again: 2
  // becomes 3.
  send(XcodeAXNotificationKind::focusedUIElementChanged, window.window);
  EXPECT_EQ(documentReads(), 3U);
}

TEST_F(WindowInspectorTest, AValueNotReadKeepsThePublishedOne) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/nowhere/App.xcodeproj", .documentPath = "/nowhere/a.m"});
  auto inspector = inspect(window.window);
  std::vector<FileURL> documents;
  // Subscribing delivers the current value, which accounts for the one entry expected at the end.
  auto subscription = inspector->documentURL().subscribe(MainExecutor::shared(), [&](const FileURL& url) {
    EXPECT_TRUE(MainExecutor::shared()->isCurrent());
    documents.push_back(url);
  });
  clock->runDue();

  // "%zz" is not a valid percent escape, so the attribute is present but gives no URL.
  tree->setAttribute(window.window, "AXDocument", std::string("file:///nowhere/100%zz.m"));
  send(XcodeAXNotificationKind::titleChanged, window.window);
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/a.m"));

  // Here the attribute is missing altogether, with the same outcome as the malformed text.
  tree->removeAttribute(window.window, "AXDocument");
  send(XcodeAXNotificationKind::titleChanged, window.window);
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/a.m"));
  // Had a failed read published the placeholder for a moment, it would stand here as a second
  // entry.
  EXPECT_EQ(documents, std::vector<FileURL>{FileURL("/nowhere/a.m")});
}

TEST_F(WindowInspectorTest, ADocumentWithoutAWorkspaceGivesTheRootOfTheDocument) {
  const auto folder = std::filesystem::temp_directory_path() / "WindowInspectorTest-notes";
  // Only the folder is created, not main.m; the expected root is the folder that holds the
  // document.
  std::filesystem::create_directories(folder);
  auto window = xcode.addWorkspaceWindow({.documentPath = (folder / "main.m").string()});
  auto inspector = inspect(window.window);
  EXPECT_EQ(inspector->documentURL().get(), folder / "main.m");
  EXPECT_EQ(inspector->workspaceURL().get(), placeholderFileURL());
  EXPECT_EQ(inspector->projectRootURL().get(), folder);
  std::filesystem::remove_all(folder);
}

TEST_F(WindowInspectorTest, TheLoopEndsWithTheSubject) {
  auto window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m"});
  auto inspector = inspect(window.window);
  std::weak_ptr<WorkspaceXcodeWindowInspector> weak = inspector;
  inspector.reset();
  // The loop may not own the inspector: a strong reference there would keep it alive for as long
  // as the subject exists.
  EXPECT_TRUE(weak.expired());
  subject.reset();  // finishes the stream the loop reads
  // Nothing is asserted after this; the step runs whatever the loop still has to do once both the
  // inspector and the subject are gone.
  clock->advance(1s);
}

TEST_F(WindowInspectorTest, ScheduledRefreshRunsOnTheActor) {
  auto window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m"});
  auto inspector = inspect(window.window);
  tree->setAttribute(window.window, "AXDocument", testing::XcodeFixture::documentText("/nowhere/c.m"));
  // No notification is sent, so the new document can only come from this call, and it is published
  // once the due work runs.
  inspector->scheduleRefresh();
  clock->runDue();
  EXPECT_EQ(inspector->documentURL().get(), FileURL("/nowhere/c.m"));
}

}  // namespace
}  // namespace tarvix
