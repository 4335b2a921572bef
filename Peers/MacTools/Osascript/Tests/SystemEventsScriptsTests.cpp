// The scripts the osascript stand-in understands: exactly those the system writes (taken from the
// code that writes them), what each does to a scripted Xcode in an in-process tree and a fake
// workspace, and the refusal of everything else in osascript's error form.
#include "SystemEventsScripts/SystemEventsScripts.h"

#include "AXExtension/AXExtension.h"
#include "AppActivator/AppActivator.h"
#include "XcodeInspector/AppInstanceInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

using namespace osascript;

const std::string kQuitXcode = "tell application \"Xcode\" to quit";

// The sources come from the functions that write them, so a change to a writer's wording that the
// parser does not follow shows up here.
TEST(SystemEventsScriptsTest, TheFormsTheSystemWritesAreUnderstood) {
  struct Case {
    std::string source;
    Script script;
  };
  // The menu paths run from one title to four, covering the menu bar item form and the nested form
  // with its reversed order. The quoted title checks that the writer's escapes and the tokenizer's
  // agree, giving back the same quotes and backslash.
  const std::vector<Case> cases = {
      {frontmostProcessScript(4242), BringToFront{4242}},
      {AppInstanceInspector::appleScriptMenuScript(4242, {"Editor", "Tarvix", "采纳推荐"}),
       ClickMenuItem{4242, {"Editor", "Tarvix", "采纳推荐"}}},
      {AppInstanceInspector::appleScriptMenuScript(7, {"Editor", "A \"quoted\" \\ title"}),
       ClickMenuItem{7, {"Editor", "A \"quoted\" \\ title"}}},
      {AppInstanceInspector::appleScriptMenuScript(7, {"File", "New", "Target", "iOS"}),
       ClickMenuItem{7, {"File", "New", "Target", "iOS"}}},
      {AppInstanceInspector::appleScriptMenuScript(7, {"Help"}), ClickMenuItem{7, {"Help"}}},
      {kQuitXcode, QuitApplication{"Xcode"}},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(parse(entry.source), entry.script) << entry.source;
  }
}

TEST(SystemEventsScriptsTest, AnythingElseIsASyntaxError) {
  const auto menu = AppInstanceInspector::appleScriptMenuScript(4242, {"Editor", "Tarvix", "采纳推荐"});
  // Each message names the first word that does not fit. An id of 0 is refused because ids start
  // at 1, and 99999999999 because it is over the range of pid_t. The added "delay 1" is caught by
  // the line count, before the lines are compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expected end of line, etc. but found “end of script”."},
      {"do shell script \"touch /tmp/x\"", "Expected end of line, etc. but found “do”."},
      {"tell application \"Xcode\" to quit saving no", "Expected end of line, etc. but found “saving”."},
      {"tell application \"Xcode to quit", "Expected “\"” but found end of script."},
      {"tell application \"System Events\"\n    set frontmost of the first process whose unix id is 0 to "
       "true\n"
       "end tell",
       "Expected end of line, etc. but found “0”."},
      {"tell application \"System Events\"\n    set frontmost of the first process whose unix id is "
       "99999999999 to true\nend tell",
       "Expected end of line, etc. but found “99999999999”."},
      {"tell application \"System Events\"\n    set visible of the first process whose unix id is 1 to true\n"
       "end tell",
       "Expected end of line, etc. but found “visible”."},
      {menu + "\ndelay 1", "Expected end of line, etc. but found “delay”."},
      {[&] {
         auto changed = menu;
         // 15 is the length of "click menu item". Only words change, so the line count still fits
         // and the error comes from reading the click clause.
         changed.replace(changed.find("click menu item"), 15, "keystroke menu item");
         return changed;
       }(),
       "Expected end of line, etc. but found “keystroke”."},
  };
  for (const auto& [source, message] : cases) {
    try {
      (void)parse(source);
      ADD_FAILURE() << "understood: " << source;
    } catch (const ScriptError& error) {
      EXPECT_EQ(error.kind(), ScriptError::Kind::syntax) << source;
      EXPECT_EQ(error.what(), message) << source;
      // The length in the report counts bytes of the source, as size() does, so Chinese titles
      // count more than one for each character.
      EXPECT_EQ(error.report(source.size()),
                "0:" + std::to_string(source.size()) + ": syntax error: " + message + " (-2741)")
          << source;
    }
  }
}

// Runs scripts against an in-process Xcode whose accept command counts its presses. Scripts are
// built as values here, so the parser plays no part in these tests.
class SystemEventsRunTest : public XcodeTestCase {
 protected:
  SystemEventsRunTest() {
    xcode.run(*workspace, false);
    // menu is ready at this point because member initializers run before the constructor's body,
    // though it is declared further down.
    tree->setAction(menu.commands.at("采纳推荐"), "AXPress", [this] {
      ++presses;
      return AXError::success;
    });
  }
  /// The failure's message and number; none when it ran.
  std::optional<std::pair<std::string, int>> failure(const Script& script) {
    // Also checks that a successful run prints nothing and that a failure is an execution error,
    // so the tests need only compare message and number.
    try {
      EXPECT_EQ(run(script, *workspace), "");
      return std::nullopt;
    } catch (const ScriptError& error) {
      EXPECT_EQ(error.kind(), ScriptError::Kind::execution);
      return std::pair<std::string, int>{error.what(), error.number()};
    }
  }

  testing::EditorMenuElements menu = xcode.addEditorMenu("Tarvix", {"获取推荐", "采纳推荐"});
  int presses = 0;
};

TEST_F(SystemEventsRunTest, AClickPressesTheItemUnlessAMenuIsOpen) {
  EXPECT_EQ(failure(ClickMenuItem{4242, {"Editor", "Tarvix", "采纳推荐"}}), std::nullopt);
  EXPECT_EQ(presses, 1);

  // The extension's item sits directly in the Editor menu, so its parent is the menu that
  // anyMenuOpen inspects.
  const auto editorMenu = ax::parent(menu.extensionMenuItem);
  ASSERT_TRUE(editorMenu);
  // One visible child is enough to make the menu count as open. The same script then still
  // succeeds but leaves the count at 1.
  tree->setAttribute(*editorMenu, "AXVisibleChildren", std::vector<AXUIElement>{menu.extensionMenuItem});
  EXPECT_EQ(failure(ClickMenuItem{4242, {"Editor", "Tarvix", "采纳推荐"}}), std::nullopt);
  EXPECT_EQ(presses, 1);
}

TEST_F(SystemEventsRunTest, WhatCannotBeFoundOrDoneIsAnExecutionError) {
  using Failure = std::optional<std::pair<std::string, int>>;
  // The paths break at different depths: at the last item, at the menu bar item, and at an item
  // that exists but has no menu, where "menu 1" is what is missing. A click for the unknown
  // process 4343 succeeds without effect, while bringing it to the front fails with -1719.
  // Quitting an application that is not running succeeds too.
  const std::vector<std::pair<Script, Failure>> cases = {
      {ClickMenuItem{4242, {"Editor", "Tarvix", "删除"}},
       std::pair<std::string, int>{
           "System Events got an error: Can’t get menu item \"删除\" of menu 1 of menu item "
           "\"Tarvix\" of menu 1 of menu bar item \"Editor\" of menu bar 1 of process "
           "\"Xcode\".",
           -1728}},
      {ClickMenuItem{4242, {"Window", "Tarvix"}},
       std::pair<std::string, int>{"System Events got an error: Can’t get menu bar item \"Window\" of menu "
                                   "bar 1 of process \"Xcode\".",
                                   -1728}},
      {ClickMenuItem{4242, {"Editor", "Show Completions", "More"}},
       std::pair<std::string, int>{
           "System Events got an error: Can’t get menu 1 of menu item \"Show Completions\" "
           "of menu 1 of menu bar item \"Editor\" of menu bar 1 of process \"Xcode\".",
           -1728}},
      {ClickMenuItem{4343, {"Editor", "Tarvix", "采纳推荐"}},
       std::nullopt},  // no such process: nothing to do
      {BringToFront{4343},
       std::pair<std::string, int>{
           "System Events got an error: Can’t get process 1 whose unix id = 4343. Invalid index.", -1719}},
      {QuitApplication{"Safari"}, std::nullopt},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(failure(script), expected) << (expected ? expected->first : "none");
  }
  // The accept command was not pressed and the workspace was asked for nothing, so the failed
  // scripts stopped before acting, and those that succeeded had nothing to act on.
  EXPECT_EQ(presses, 0);
  EXPECT_TRUE(workspace->activationRequests().empty());
  EXPECT_TRUE(workspace->terminationRequests().empty());
}

TEST_F(SystemEventsRunTest, FrontAndQuitGoToTheWorkspace) {
  EXPECT_EQ(failure(BringToFront{4242}), std::nullopt);
  // Comparing the whole list shows that exactly one request was made, for the right process.
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{4242});
  EXPECT_EQ(failure(QuitApplication{"Xcode"}), std::nullopt);
  // The quit script carries only a name; the id comes from matching that name among the running
  // applications.
  EXPECT_EQ(workspace->terminationRequests(), std::vector<std::int32_t>{4242});
}

}  // namespace
}  // namespace tarvix
