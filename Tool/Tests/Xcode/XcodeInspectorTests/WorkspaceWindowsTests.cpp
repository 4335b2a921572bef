// Reading an Xcode's workspace windows with their tabs, and merging reads.
#include "AXExtension/AXExtension.h"
#include "XcodeInspector/WorkspaceWindows.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using std::string;
using testing::XcodeFixture;

// Checks how the workspace windows of one process are read and how a new read is merged into an
// earlier one. The fixture lays out windows in the tree, readWorkspaces turns them into a map from
// workspace identifier to a window with its tab titles, and mergeWorkspaces folds a fresh map into
// a held one. The tree is declared first because both the backend and the fixture are built from
// it.
class WorkspaceWindowsTest : public ::testing::Test {
 protected:
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  // readWorkspaces is given only a process identifier, so it reaches the test's tree through this
  // backend.
  ScopedAXBackend backend{tree};
  XcodeFixture xcode{tree, 4242};
};

// The titles form a set, so neither their order nor a title open in two tab bars matters to a
// comparison.
XcodeWorkspaceInfo tabs(std::set<string> titles) {
  return XcodeWorkspaceInfo{std::move(titles)};
}

TEST_F(WorkspaceWindowsTest, NoWorkspaceWindowGivesAnEmptyMap) {
  // A window of another kind is skipped; it does not end up under the unknown identifier.
  xcode.addWindow("Xcode.SettingsWindow", "Settings");
  EXPECT_TRUE(readWorkspaces(xcode.pid()).empty());
  EXPECT_TRUE(readWorkspaces(9999).empty());  // a process without a tree
}

TEST_F(WorkspaceWindowsTest, EveryTabBarOfTheEditorAreaCounts) {
  // App.h is open in both bars, so four tabs give three titles.
  auto window = xcode.addWorkspaceWindow(
      {.workspacePath = "/Users/a/App.xcodeproj", .tabBars = {{"main.m", "App.h"}, {"App.h", "View.swift"}}});
  auto read = readWorkspaces(xcode.pid());
  ASSERT_EQ(read.size(), 1U);
  const auto& workspace = read.at(XcodeWorkspaceIdentifier::url("/Users/a/App.xcodeproj"));
  EXPECT_EQ(workspace->element(), window.window);
  EXPECT_EQ(workspace->info(), tabs({"main.m", "App.h", "View.swift"}));
  // The search for tab bars may start at the window or at its editor area and finds the same bars
  // in the same order.
  EXPECT_EQ(tabBars(window.window), window.tabBars);
  EXPECT_EQ(tabBars(*window.editorArea), window.tabBars);
}

TEST_F(WorkspaceWindowsTest, AWindowWithoutAnEditorAreaHasNoTabs) {
  xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj", .editorArea = false});
  auto read = readWorkspaces(xcode.pid());
  // The window still counts as a workspace; only its set of tabs is empty.
  ASSERT_EQ(read.size(), 1U);
  EXPECT_TRUE(read.begin()->second->info().tabs.empty());
}

TEST_F(WorkspaceWindowsTest, TabsInsideExcludedGroupsAreNotCollected) {
  auto window =
      xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj", .tabBars = {{"main.m"}}});
  const auto& area = *window.editorArea;
  // Builds the nesting that the collector looks for: a "Tab Bar" group, a "tab bar" inside it and
  // a tab in that. The two descriptions differ only in case. As the shape is the same each time,
  // the parent alone decides whether the title is collected.
  auto addTabBar = [&](const AXUIElement& parent, const string& title) {
    auto group = tree->addChild(parent, {{"AXDescription", string("Tab Bar")}});
    auto bar = tree->addChild(group, {{"AXDescription", string("tab bar")}});
    tree->addChild(bar, {{"AXRoleDescription", string("tab")}, {"AXTitle", title}});
  };
  addTabBar(tree->addChild(area, {{"AXDescription", string("Debug Area")}}), "debug");
  addTabBar(tree->addChild(area, {{"AXDescription", string("debug bar")}}), "debug bar");
  addTabBar(tree->addChild(area, {{"AXDescription", string("Code Coverage Ribbon")}}), "ribbon");
  addTabBar(tree->addChild(area, {{"AXIdentifier", string("editor context")}}), "context");
  // The source editor is excluded as well, although it is part of the editor area.
  addTabBar(*window.sourceEditor, "editor");
  // The counterpart to the cases above: a plain group is searched, so the titles missing from the
  // result are missing because of their parents and not because of their depth.
  addTabBar(tree->addChild(area, {{"AXRole", string("AXGroup")}}), "nested");

  // A tab is not entered: a tab inside a tab is not one of the bar's tabs.
  auto tab = ax::children(window.tabBars[0]).front();
  tree->addChild(tab, {{"AXRoleDescription", string("tab")}, {"AXTitle", string("inner")}});

  EXPECT_EQ(readWorkspaces(xcode.pid()).begin()->second->info(), tabs({"main.m", "nested"}));
}

TEST_F(WorkspaceWindowsTest, AGroupContributesItsFirstLowerCaseTabBarOnly) {
  auto window = xcode.addWorkspaceWindow({.tabBars = {}});
  auto group = tree->addChild(*window.editorArea, {{"AXDescription", string("Tab Bar")}});
  // This bar sits one level deeper than the next one but comes earlier in the tree. It is the one
  // expected, so the search goes depth first; going level by level would find the other.
  auto first = tree->addChild(tree->addChild(group), {{"AXDescription", string("tab bar")}});
  tree->addChild(group, {{"AXDescription", string("tab bar")}});
  EXPECT_EQ(tabBars(window.window), std::vector<AXUIElement>{first});
}

TEST_F(WorkspaceWindowsTest, WindowsWithTheSameIdentifierKeepTheLaterOne) {
  // Four windows give two entries: the first two share a URL, and the last two have no workspace
  // path and share the unknown identifier.
  xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj", .tabBars = {{"a.m"}}});
  auto later = xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj", .tabBars = {{"b.m"}}});
  xcode.addWorkspaceWindow({.tabBars = {{"c.m"}}});
  auto unknown = xcode.addWorkspaceWindow({.tabBars = {{"d.m"}}});
  auto read = readWorkspaces(xcode.pid());
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(read.at(XcodeWorkspaceIdentifier::url("/Users/a/App.xcodeproj"))->element(), later.window);
  EXPECT_EQ(read.at(XcodeWorkspaceIdentifier::unknown())->element(), unknown.window);
  // The later window replaces the earlier one as a whole; c.m is not added to its tabs.
  EXPECT_EQ(read.at(XcodeWorkspaceIdentifier::unknown())->info(), tabs({"d.m"}));
}

TEST_F(WorkspaceWindowsTest, MergingKeepsIdentityAndDropsDeadWindows) {
  auto app = xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj", .tabBars = {{"a.m"}}});
  auto gone = xcode.addWorkspaceWindow({.workspacePath = "/Users/a/Gone.xcodeproj", .tabBars = {{"g.m"}}});
  auto hidden =
      xcode.addWorkspaceWindow({.workspacePath = "/Users/a/Hidden.xcodeproj", .tabBars = {{"h.m"}}});
  // Merging into an empty map takes over all that was read.
  const auto held = mergeWorkspaces({}, readWorkspaces(xcode.pid()));
  ASSERT_EQ(held.size(), 3U);
  const auto appWorkspace = held.at(XcodeWorkspaceIdentifier::url("/Users/a/App.xcodeproj"));

  // The app window gains a tab, "Gone" closes, "Hidden" leaves the window list but still answers.
  tree->addChild(app.tabBars[0], {{"AXRoleDescription", string("tab")}, {"AXTitle", string("b.m")}});
  xcode.closeWindow(gone.window);
  // Only the window list changes. The element of "Hidden" stays in the tree and can still be read,
  // unlike that of the closed window.
  tree->setAttribute(xcode.application(), "AXWindows", std::vector<AXUIElement>{app.window});
  auto fresh = readWorkspaces(xcode.pid());
  ASSERT_EQ(fresh.size(), 1U);
  // Every read makes new objects, so it is the merge that has to preserve identity.
  EXPECT_NE(fresh.begin()->second, appWorkspace);

  // Three held entries and one fresh one give two: App is in both, Hidden is absent from the read
  // but still answers, and Gone does not.
  const auto merged = mergeWorkspaces(held, fresh);
  ASSERT_EQ(merged.size(), 2U);
  EXPECT_EQ(merged.at(XcodeWorkspaceIdentifier::url("/Users/a/App.xcodeproj")), appWorkspace);
  // The pointer was taken before the second read, so the new tab shows that the merge updates the
  // held object in place.
  EXPECT_EQ(appWorkspace->info(), tabs({"a.m", "b.m"}));
  EXPECT_EQ(merged.at(XcodeWorkspaceIdentifier::url("/Users/a/Hidden.xcodeproj"))->info(), tabs({"h.m"}));
  EXPECT_FALSE(merged.contains(XcodeWorkspaceIdentifier::url("/Users/a/Gone.xcodeproj")));
  (void)hidden;
}

TEST(WorkspaceIdentifierTest, EqualityAndHash) {
  EXPECT_EQ(XcodeWorkspaceIdentifier::unknown(), XcodeWorkspaceIdentifier::unknown());
  EXPECT_EQ(XcodeWorkspaceIdentifier::url("/a"), XcodeWorkspaceIdentifier::url("/a"));
  EXPECT_NE(XcodeWorkspaceIdentifier::url("/a"), XcodeWorkspaceIdentifier::url("/b"));
  EXPECT_NE(XcodeWorkspaceIdentifier::url("/a"), XcodeWorkspaceIdentifier::unknown());
  // Equal identifiers must hash alike, or a lookup in a hashed container would miss them.
  EXPECT_EQ(XcodeWorkspaceIdentifier::url("/a").hash(), XcodeWorkspaceIdentifier::url("/a").hash());
  EXPECT_NE(XcodeWorkspaceIdentifier::unknown().hash(), XcodeWorkspaceIdentifier::url("/a").hash());
}

}  // namespace
}  // namespace tarvix
