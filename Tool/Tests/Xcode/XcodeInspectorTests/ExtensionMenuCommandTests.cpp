// Pressing the extension's commands in Xcode's Editor menu: the lookup, the press through
// Accessibility, and the System Events script run by osascript (a stand-in that records its input).
#include "AppleScript/AppleScript.h"
#include "Foundation/Bundle.h"
#include "Foundation/PropertyList.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/AppInstanceInspector.h"
#include "XcodeInspectorTesting/StubOsascript.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using CantRunCommand = AppInstanceInspector::CantRunCommand;

const std::string kCommand = "Accept Suggestion";
// The titles from the menu bar down, joined by slashes. The middle one comes from the main bundle
// and not from the caller, and failures report the path in this form.
const std::string kPath = "Editor/Tarvix/Accept Suggestion";

class ExtensionMenuCommandTest : public XcodeTestCase {
 protected:
  // The Info.plist is written before the bundle becomes the main one, so its values are there to
  // be read. EXTENSION_BUNDLE_NAME is the title under which the commands are looked up in the
  // Editor menu.
  ExtensionMenuCommandTest() {
    fs::create_directories(bundle / "Contents");
    PropertyList(PropertyListDictionary{{"CFBundleIdentifier", std::string("com.orvan.tarvix.service")},
                                        {"EXTENSION_BUNDLE_NAME", std::string("Tarvix")}})
        .writeFile(bundle / "Contents" / "Info.plist", PropertyListFormat::xml);
    Bundle::setMainForTesting(bundle);
  }
  // The override ends before its files are deleted. The parent is removed because the `.app`
  // folder lies inside a temporary directory made for it.
  ~ExtensionMenuCommandTest() override {
    Bundle::setMainForTesting(std::nullopt);
    fs::remove_all(bundle.parent_path());
  }

  // Also starts the fixture's Xcode, so a test calls it once and reuses the inspector.
  std::shared_ptr<AppInstanceInspector> inspect(bool active) {
    return AppInstanceInspector::make(xcode.run(*workspace, active));
  }
  /// The press's failure, or none when it succeeded.
  std::optional<CantRunCommand> trigger(const std::shared_ptr<AppInstanceInspector>& inspector,
                                        const std::string& command, bool activateApp) {
    // Only this type of failure is turned into a value. Another exception passes through and fails
    // the test.
    try {
      runOnMainUntilDone(inspector->triggerExtensionCommand(command, activateApp));
      return std::nullopt;
    } catch (const CantRunCommand& error) {
      return error;
    }
  }
  /// The menu with the command answering "AXPress" by counting.
  testing::EditorMenuElements addMenu(bool enabled = true) {
    auto menu = xcode.addEditorMenu("Tarvix", {"Get Suggestions", kCommand}, enabled);
    // The action reads `pressResult` when it is pressed, so a test may change it after adding the
    // menu. The press is counted even when it answers with an error.
    tree->setAction(menu.commands.at(kCommand), "AXPress", [this] {
      ++presses;
      return pressResult;
    });
    return menu;
  }
  std::vector<std::vector<std::string>> osascriptRuns() { return osascript.runs(); }
  // Accessibility is the default route, so tests that want the System Events script have to switch
  // it off before they trigger a command.
  void pressThroughScripts() {
    set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::triggerActionWithAccessibilityAPI);
  }

  // The temporary directory is made here, but the `.app` folder itself only in the constructor.
  fs::path bundle = tarvix::testing::makeTemporaryDirectory("MenuCommand") / "TarvixService.app";
  ScopedAppleScriptRunner runner{std::make_shared<OsascriptRunner>()};
  testing::StubOsascript osascript{STUB_OSASCRIPT_PATH, home.path() / "osascript-runs"};
  int presses = 0;
  AXError pressResult = AXError::success;
};

TEST_F(ExtensionMenuCommandTest, TheExtensionMustBeInTheEditorMenuAndEnabled) {
  auto inspector = inspect(false);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The cases build on each other because the tree is not reset: the third adds a disabled
  // "Tarvix" to a tree that already holds "Other". The case without a menu bar therefore has to
  // come first.
  const std::vector<Case> cases = {
      {"no menu bar", [] {}, "No bundle found for Tarvix."},
      {"no extension", [&] { xcode.addEditorMenu("Other", {kCommand}); }, "No bundle found for Tarvix."},
      {"disabled", [&] { xcode.addEditorMenu("Tarvix", {kCommand}, false); },
       "Tarvix is found but disabled."},
  };
  for (const auto& entry : cases) {
    entry.arrange();
    // Activation is asked for, yet the check after the loop finds no request. The menu item is
    // looked up first, and Xcode is not brought forward for a command that cannot be pressed.
    const auto failure = trigger(inspector, kCommand, true);
    ASSERT_TRUE(failure) << entry.name;
    EXPECT_EQ(failure->reason(), entry.reason) << entry.name;
    EXPECT_EQ(failure->path(), kPath) << entry.name;
  }
  EXPECT_TRUE(workspace->activationRequests().empty());  // Xcode was never activated
}

TEST_F(ExtensionMenuCommandTest, ABundleWithoutTheExtensionsNameCannotPress) {
  PropertyList(PropertyListDictionary{{"CFBundleIdentifier", std::string("com.orvan.tarvix.service")}})
      .writeFile(bundle / "Contents" / "Info.plist", PropertyListFormat::xml);
  // The bundle is set again after its plist was rewritten, in the same order as in the
  // constructor.
  Bundle::setMainForTesting(bundle);
  addMenu();
  const auto failure = trigger(inspect(true), kCommand, true);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "The main bundle has no EXTENSION_BUNDLE_NAME.");
  // Without the extension's name the middle part of the path is missing, so it reads
  // "Editor/Accept Suggestion".
  EXPECT_EQ(failure->path(), "Editor/" + kCommand);
  EXPECT_EQ(presses, 0);
}

TEST_F(ExtensionMenuCommandTest, AnEnabledStateThatIsNoBooleanIsDisabled) {
  auto inspector = inspect(true);
  auto menu = addMenu();
  // Three readings through one inspector: a string, no attribute at all, and a boolean true. Only
  // the last counts as enabled, and each call looks at the tree anew.
  tree->setAttribute(menu.extensionMenuItem, "AXEnabled", std::string("yes"));
  EXPECT_EQ(runOnMainUntilDone(inspector->extensionMenuItemState("Tarvix")),
            AppInstanceInspector::ExtensionMenuItemState::disabled);
  tree->removeAttribute(menu.extensionMenuItem, "AXEnabled");
  EXPECT_EQ(runOnMainUntilDone(inspector->extensionMenuItemState("Tarvix")),
            AppInstanceInspector::ExtensionMenuItemState::disabled);
  tree->setAttribute(menu.extensionMenuItem, "AXEnabled", true);
  EXPECT_EQ(runOnMainUntilDone(inspector->extensionMenuItemState("Tarvix")),
            AppInstanceInspector::ExtensionMenuItemState::enabled);
  EXPECT_EQ(presses, 0);
}

TEST_F(ExtensionMenuCommandTest, APathOfOneTitleFailsBeforeAnyAccessibilityCall) {
  auto inspector = inspect(true);
  addMenu();
  // Building the menu and the inspector may have used the tree already. Clearing the record makes
  // the count below cover `triggerMenuItem` alone.
  tree->clearCalls();
  try {
    runOnMainUntilDone(inspector->triggerMenuItem({"Editor"}, true));
    FAIL() << "pressed a path of one title";
  } catch (const CantRunCommand& error) {
    EXPECT_EQ(error.reason(), "Path too short.");
    EXPECT_EQ(error.path(), "Editor");
  }
  // No call and no activation, although activation was asked for: the length of the path is
  // checked before anything else happens.
  EXPECT_EQ(tree->callCount(), 0U);
  EXPECT_TRUE(workspace->activationRequests().empty());
}

TEST_F(ExtensionMenuCommandTest, PressesTheCommandThroughAXPress) {
  // Xcode starts in the background, so the single request checked below must come from the
  // trigger.
  auto inspector = inspect(false);
  addMenu();
  EXPECT_EQ(trigger(inspector, kCommand, true), std::nullopt);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{xcode.pid()});
  EXPECT_TRUE(osascriptRuns().empty());
}

TEST_F(ExtensionMenuCommandTest, AnInactiveXcodeIsLoggedAndPressedAnyway) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  auto inspector = inspect(false);
  addMenu();
  EXPECT_EQ(trigger(inspector, kCommand, false), std::nullopt);
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(workspace->activationRequests().empty());
  // Activation was neither asked for nor done, so the log line is the only sign that the press
  // went to a background Xcode. The verbose setting above is switched on for it.
  EXPECT_NE(loggedLines().find("  Service: Trigger menu item " + kPath + ": Xcode not activated.\n"),
            std::string::npos);
}

TEST_F(ExtensionMenuCommandTest, AccessibilityFailuresOfThePress) {
  auto inspector = inspect(true);
  auto menu = addMenu();
  // The inner call adds a container below the extension's item, and the outer one puts a static
  // text into it. "Header" can thus be found by its title but is not a menu item.
  tree->addChild(tree->addChild(menu.extensionMenuItem),
                 {{"AXTitle", std::string("Header")}, {"AXRole", std::string("AXStaticText")}});
  // Set after the menu was added, which works because the action reads it at the moment of the
  // press.
  pressResult = AXError::cannotComplete;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kCommand, "kAXErrorCannotComplete"},
      {"Missing Command", "Missing Command is not found."},
      // A title that names no menu item pressed nothing: the caller must hear of it.
      {"Header", "Header is not a menu item."},
  };
  for (const auto& [command, reason] : cases) {
    const auto failure = trigger(inspector, command, true);
    ASSERT_TRUE(failure) << command;
    EXPECT_EQ(failure->reason(), reason);
    EXPECT_EQ(failure->path(), "Editor/Tarvix/" + command);
  }
  // Only the first case reached the action, and its failed press is the one counted. The other two
  // ended at the lookup.
  EXPECT_EQ(presses, 1);
}

TEST_F(ExtensionMenuCommandTest, PressesThroughTheSystemEventsScript) {
  pressThroughScripts();
  auto inspector = inspect(true);
  addMenu();
  EXPECT_EQ(trigger(inspector, kCommand, true), std::nullopt);
  EXPECT_EQ(presses, 0);
  // The comparison is exact, spaces included. 4242 is the pid of the fixture's Xcode. The script
  // returns without clicking when a menu already shows children, so a menu that is open is left
  // alone.
  const std::string script =
      "tell application \"System Events\"\n"
      "    set theprocs to every process whose unix id is     4242\n"
      "    repeat with proc in theprocs\n"
      "        tell proc\n"
      "            repeat with theMenu in menus of menu bar 1\n"
      "                set theValue to value of attribute \"AXVisibleChildren\" of theMenu\n"
      "                if theValue is not {} then\n"
      "                    return\n"
      "                end if\n"
      "            end repeat\n"
      "            click menu item \"Accept Suggestion\" of menu 1 of menu item \"Tarvix\" of menu bar item "
      "\"Editor\" of menu bar 1\n"
      "        end tell\n"
      "    end repeat\n"
      "end tell";
  EXPECT_EQ(osascriptRuns(), (std::vector<std::vector<std::string>>{{"-e", script}}));
  // The function that builds the text gives the same script for the full path, which ties the
  // recorded run to it.
  EXPECT_EQ(AppInstanceInspector::appleScriptMenuScript(4242, {"Editor", "Tarvix", kCommand}), script);
}

TEST_F(ExtensionMenuCommandTest, AFailedScriptIsAFailedPress) {
  pressThroughScripts();
  auto inspector = inspect(true);
  addMenu();
  // The exit status appears in parentheses in the reason, followed by the program's error output
  // with its final line break kept.
  osascript.exitWith(1);
  auto failure = trigger(inspector, kCommand, true);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->path(), kPath);
  EXPECT_EQ(failure->reason(), "osascript failed (1): execution error: the stand-in was told to fail\n");
  // One run means that a failed script is not tried again.
  EXPECT_EQ(osascriptRuns().size(), 1U);

  // Now the program cannot even be started, which gives a different reason from one that ran and
  // failed. Only its beginning is compared, as the rest depends on the system.
  setOsascriptPath(home.path() / "no-such-osascript");
  failure = trigger(inspector, kCommand, true);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->reason().starts_with("Cannot run osascript: ")) << failure->reason();
}

TEST(AppleScriptMenuClauseTest, TitlesFromTheLastToTheFirst) {
  // The last title is the item to click and the first is the menu bar item. "of menu 1" stands
  // between neighbouring menu items only, so three titles give it once, four give it twice and two
  // not at all.
  EXPECT_EQ(AppInstanceInspector::appleScriptMenuClause({"Editor", "Tarvix", "Accept"}),
            "click menu item \"Accept\" of menu 1 of menu item \"Tarvix\" of menu bar item \"Editor\" of "
            "menu bar 1");
  EXPECT_EQ(
      AppInstanceInspector::appleScriptMenuClause({"Editor", "A", "B", "C"}),
      "click menu item \"C\" of menu 1 of menu item \"B\" of menu 1 of menu item \"A\" of menu bar item "
      "\"Editor\" of menu bar 1");
  EXPECT_EQ(AppInstanceInspector::appleScriptMenuClause({"Editor", "Accept"}),
            "click menu item \"Accept\" of menu bar item \"Editor\" of menu bar 1");
  // A quote in a title stays inside its string.
  EXPECT_EQ(AppInstanceInspector::appleScriptMenuClause({"Editor", "Say \"Hi\" \\ now"}),
            "click menu item \"Say \\\"Hi\\\" \\\\ now\" of menu bar item \"Editor\" of menu bar 1");
}

TEST(CantRunCommandTest, TheDescriptionNamesThePathOnly) {
  // The same path with two different reasons: the message is equal for both, so a caller who needs
  // the cause has to ask `reason()`.
  const AppInstanceInspector::CantRunCommand first("Editor/Tarvix/Accept", "Menu not found.");
  const AppInstanceInspector::CantRunCommand second("Editor/Tarvix/Accept", "Path too short.");
  EXPECT_STREQ(first.what(),
               "不能执行Editor/Tarvix/Accept: 请在 Tarvix for Xcode 引导页添加 Xcode 扩展，重启 Xcode");
  EXPECT_STREQ(first.what(), second.what());
}

}  // namespace
}  // namespace tarvix
