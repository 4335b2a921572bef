// The chat's editor snapshot over a scripted Xcode: no Xcode, no focused editor, a caret, and the
// document's path relative to the project root.
#include "ChatService/GetEditorInformation.h"
#include "Foundation/Bundle.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

// Takes the editor snapshot while a real inspector model follows scripted Xcode windows, then
// checks its fields. The snapshot function has no parameters, so start installs the model as the
// process's shared one and the destructor takes it out again. A test sets up and focuses a window,
// runs Xcode, starts the model and calls waitFor before it takes the snapshot, since the model
// publishes its values with a delay.
class GetEditorInformationTest : public XcodeTestCase {
 protected:
  ~GetEditorInformationTest() override {
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
  }

  void start() {
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    clock->runDue();
  }
  /// Waits until the model publishes this document (and, with a root, that root).
  void waitFor(const std::string& document, const std::optional<std::string>& root) {
    // Document and root are separate published values, and the relative path needs both, so
    // waiting for the document alone could let a snapshot see an outdated root.
    ASSERT_TRUE(settleUntil([&] {
      return inspector->activeDocumentURL().get() == FileURL(document) &&
             (!root || inspector->activeProjectRootURL().get() == FileURL(*root));
    }));
  }

  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(GetEditorInformationTest, NoXcodeGivesNone) {
  start();
  EXPECT_EQ(getEditorInformation(), std::nullopt);
}

TEST_F(GetEditorInformationTest, WithoutAFocusedEditorTheURLsAndLanguageStillCome) {
  auto window = xcode.addWorkspaceWindow(
      {.workspacePath = "/nowhere/P", .documentPath = "/nowhere/P/A/B.swift", .text = "let a = 1\n"});
  // Focusing the window instead of its source editor leaves the model without a focused editor.
  // The content is then absent, but the selected text is an empty string and the path fields are
  // still filled.
  xcode.focus(window.window, window.window);
  xcode.run(*workspace, true);
  start();
  waitFor("/nowhere/P/A/B.swift", "/nowhere/P");

  const auto information = getEditorInformation();
  ASSERT_TRUE(information);
  EXPECT_FALSE(information->editorContent);
  EXPECT_EQ(information->selectedContent, "");
  EXPECT_TRUE(information->selectedLines.empty());
  EXPECT_EQ(information->documentURL, "file:///nowhere/P/A/B.swift");
  EXPECT_EQ(information->projectRootURL, "file:///nowhere/P");
  EXPECT_EQ(information->relativePath, "/A/B.swift");
  EXPECT_EQ(information->language.rawValue(), "swift");
}

TEST_F(GetEditorInformationTest, ACaretGivesTheCodeOfItsEmptyRange) {
  auto window = xcode.addWorkspaceWindow({.workspacePath = "/nowhere/P",
                                          .documentPath = "/nowhere/P/x.m",
                                          .text = "int x;\nint y;\n",
                                          .selection = CFRange{11, 0}});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  waitFor("/nowhere/P/x.m", "/nowhere/P");

  const auto information = getEditorInformation();
  ASSERT_TRUE(information);
  ASSERT_TRUE(information->editorContent);
  EXPECT_EQ(information->editorContent->selections, std::vector{CursorRange::cursor({1, 4})});
  EXPECT_EQ(information->selectedContent, "");
  EXPECT_EQ(information->selectedLines, std::vector<std::string>{"int y;\n"});
  EXPECT_EQ(information->language.rawValue(), "objective-c");
}

// The root comes off only at a component boundary; without a known root the whole path stays.
TEST_F(GetEditorInformationTest, TheRelativePath) {
  struct Case {
    std::optional<std::string> workspacePath;
    std::string document;
    std::string relativePath;
    std::string projectRootURL;
  };
  // Taking "/a/p" off "/a/p/x.m" leaves "/x.m" with its leading slash. "/a/p2/x.m" starts with the
  // same characters but has another component there, so it stays whole.
  const std::vector<Case> cases = {
      {"/a/p", "/a/p/x.m", "/x.m", "file:///a/p"},
      {"/a/p", "/a/p2/x.m", "/a/p2/x.m", "file:///a/p"},
      {std::nullopt, "/a/p/x.m", "/a/p/x.m", "file:///"},
  };
  // This first window only gets the model running; the cases then follow as focus changes in one
  // running Xcode.
  auto window = xcode.addWorkspaceWindow({.documentPath = "/"});
  xcode.focus(window.window, window.sourceEditor);
  xcode.run(*workspace, true);
  start();
  for (const auto& entry : cases) {
    auto next =
        xcode.addWorkspaceWindow({.workspacePath = entry.workspacePath, .documentPath = entry.document});
    xcode.focus(next.window, next.sourceEditor);
    // The focus change is announced with the accessibility notification, and the wait after it
    // keeps the snapshot from describing the previous window.
    xcode.post(xcode.application(), "AXFocusedWindowChanged");
    waitFor(entry.document, entry.workspacePath);

    const auto information = getEditorInformation();
    ASSERT_TRUE(information);
    EXPECT_EQ(information->relativePath, entry.relativePath) << entry.document;
    EXPECT_EQ(information->projectRootURL, entry.projectRootURL) << entry.document;
  }
}

}  // namespace
}  // namespace tarvix
