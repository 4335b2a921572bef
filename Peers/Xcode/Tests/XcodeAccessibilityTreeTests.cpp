// The stand-in's tree read through the Accessibility API with the Xcode model's own readers: the
// focused workspace window, its document and workspace, the source editor's value and selection, the
// extension's menu as the model looks it up, and a press that answers at once.
#include "XcodePeer/XcodeAccessibilityTree.h"

#include "AXExtension/AXExtension.h"
#include "XcodeInspector/WorkspaceWindows.h"
#include "XcodeInspector/XcodeWindowInspector.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix::xcode {
namespace {

// The window and editor handles are fetched once and read again after the second update, so the
// test also requires that update changes the existing elements and does not replace them.
TEST(XcodeAccessibilityTreeTest, TheModelReadsTheWindowTheDocumentAndTheEditor) {
  auto tree = AXElementTree::make();
  // The ax calls below are handed no tree; this backend is what leads them to the one above, so it
  // must outlive them.
  ScopedAXBackend backend(tree);
  // The process identifier must be the one given to AXUIElementCreateApplication below, as the
  // application element is looked up by it.
  XcodeAccessibilityTree xcode(tree, 4242);
  SourceDocument document;
  const std::filesystem::path file = SAMPLE_PROJECT "/Sample/main.swift";
  document.open(file);
  document.moveCaret({1, 0});
  xcode.update(document, std::filesystem::path(SAMPLE_PROJECT "/Sample.xcodeproj"));

  const auto application = AXUIElementCreateApplication(4242);
  EXPECT_EQ(ax::title(application), "Xcode");
  const auto window = ax::focusedWindow(application);
  ASSERT_TRUE(window);
  EXPECT_EQ(ax::identifier(*window), "Xcode.WorkspaceWindow");
  EXPECT_EQ(ax::windows(application), std::vector<AXUIElement>{*window});
  EXPECT_EQ(windowDocumentURL(*window), file);
  EXPECT_EQ(WorkspaceXcodeWindowInspector::extractWorkspaceURL(*window),
            std::filesystem::path(SAMPLE_PROJECT "/Sample.xcodeproj"));
  ASSERT_EQ(tabBars(*window).size(), 1u);

  const auto editor = ax::focusedElement(application);
  ASSERT_TRUE(editor);
  EXPECT_TRUE(ax::isSourceEditor(*editor));
  EXPECT_EQ(ax::value(*editor), document.text());
  EXPECT_EQ(ax::selectedTextRange(*editor)->lowerBound, 18);

  document.type("// hi\n");
  xcode.update(document, std::nullopt);
  EXPECT_EQ(ax::value(*editor), document.text());
  // The typed "// hi\n" is six UTF-16 units long, so the caret moves from 18 to 24.
  EXPECT_EQ(ax::selectedTextRange(*editor)->lowerBound, 24);
  // The second update passed no workspace, which must clear the earlier one and not leave it
  // standing.
  EXPECT_EQ(WorkspaceXcodeWindowInspector::extractWorkspaceURL(*window), std::nullopt);
}

// The menu is walked one level at a time, from the menu bar to Editor, the extension's item and
// the command, since each lookup starts at the element found before it.
TEST(XcodeAccessibilityTreeTest, TheExtensionsMenuIsFoundAsTheModelLooksForItAndAPressAnswersAtOnce) {
  auto tree = AXElementTree::make();
  ScopedAXBackend backend(tree);
  XcodeAccessibilityTree xcode(tree, 4243);
  std::vector<std::string> pressed;
  std::mutex mutex;
  xcode.setExtensionMenu("Tarvix", {"获取推荐", "采纳推荐"}, [&](std::string title) {
    std::lock_guard lock(mutex);
    pressed.push_back(title);
  });
  const auto menuBar = ax::menuBar(AXUIElementCreateApplication(4243));
  ASSERT_TRUE(menuBar);
  const auto editorMenu = ax::child(*menuBar, {.title = "Editor"});
  ASSERT_TRUE(editorMenu);
  const auto extensionItem = ax::child(*editorMenu, {.title = "Tarvix", .role = "AXMenuItem"});
  ASSERT_TRUE(extensionItem);
  EXPECT_TRUE(ax::isEnabled(*extensionItem));
  const auto accept = ax::child(*extensionItem, {.title = "采纳推荐", .role = "AXMenuItem"});
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->performAction("AXPress"), AXError::success);
  // Nothing is awaited between the press and this check, so the callback must have run by the time
  // performAction returns.
  EXPECT_EQ(pressed, std::vector<std::string>{"采纳推荐"});
}

}  // namespace
}  // namespace tarvix::xcode
