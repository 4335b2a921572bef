// The theme sync over a temporary home: what a pass writes, the three sync switches, where themes are
// found (the user's, the latest Xcode's, Xcode's install path, the Applications scan), the decision
// table, a theme saved during a pass, the activation and minute triggers on the manual clock, and a
// broken theme file that leaves the last good theme in place.
#include "XcodeThemeController/XcodeThemeSynchronizer.h"

#include "Foundation/Bundle.h"
#include "Foundation/SearchPaths.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"
#include "XcodeRestart/XcodeRestart.h"

#include <fstream>
#include <iterator>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using theme::XcodeThemeSynchronizer;

constexpr char kLight[] = "Stand-in (Light).xccolortheme";
constexpr char kDark[] = "Stand-in (Dark).xccolortheme";
const fs::path kBuiltIn =
    fs::path(XCODE_PEER_BUNDLE) /
    "Contents/SharedFrameworks/DVTUserInterfaceKit.framework/Versions/A/Resources/FontAndColorThemes";

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

double seconds(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

void setModified(const fs::path& path, Clock::WallTime time) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

class ThemeSyncTest : public XcodeTestCase {
 protected:
  ThemeSyncTest() {
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    setXcodeApplicationPath(home.path() / "Nowhere" / "Xcode.app");
    setLocalApplicationsDirectory(home.path() / "Applications");
    xcodeDefaults = UserDefaults::suite(theme::kXcodeDefaultsDomain);
    xcodeDefaults->set(theme::kXcodeLightThemeKey, PropertyList(kLight));
    xcodeDefaults->set(theme::kXcodeDarkThemeKey, PropertyList(kDark));
  }
  ~ThemeSyncTest() override {
    controller.reset();
    clock->runDue();
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    setXcodeApplicationPath(std::nullopt);
    setLocalApplicationsDirectory(std::nullopt);
  }

  /// A controller whose Xcode model is `inspector` (none until `startInspector`).
  std::shared_ptr<XcodeThemeSynchronizer> make() {
    controller = XcodeThemeSynchronizer::make(
        {.settings = sharedUserDefaults(),
         .xcodeDefaults = xcodeDefaults,
         .workspace = workspace,
         .inspector = [this] { return inspectorForLookups(); },
         .isFontInstalled = [](std::string_view name) { return name == "Menlo-Regular"; }});
    return controller;
  }
  std::shared_ptr<XcodeInspector> inspectorForLookups() {
    if (duringLookup) duringLookup();
    return inspector;
  }
  /// The stand-in Xcode runs, frontmost, from the stand-in's bundle, whose built-in themes it has.
  void runStandInXcode() {
    xcode.run(*workspace, true, fileURL(XCODE_PEER_BUNDLE, true));
    inspector = XcodeInspector::make(workspace);
    clock->runDue();
  }
  fs::path themes() const { return home.path() / "Library/Application Support/com.orvan.tarvix/Themes"; }
  fs::path userThemes() const { return home.path() / "Library/Developer/Xcode/UserData/FontAndColorThemes"; }
  fs::path copyTheme(const fs::path& from, const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
  }
  /// An Xcode installed at `bundle` with the fixture themes built in.
  fs::path installXcode(const fs::path& bundle, const std::string& identifier = "com.apple.dt.Xcode") {
    fs::create_directories(bundle / "Contents");
    PropertyList(PropertyListDictionary{{"CFBundleIdentifier", identifier}})
        .writeFile(bundle / "Contents/Info.plist", PropertyListFormat::xml);
    const auto folder = bundle /
                        "Contents/SharedFrameworks/DVTUserInterfaceKit.framework/Versions/A/Resources/"
                        "FontAndColorThemes";
    copyTheme(kBuiltIn / kLight, folder, kLight);
    copyTheme(kBuiltIn / kDark, folder, kDark);
    return bundle;
  }
  template <class K>
  typename K::Value setting(const K& key) {
    return value(*sharedUserDefaults(), key);
  }
  void settle() {
    clock->runDue();
    MainExecutor::shared()->runPending();
  }
  std::size_t occurrences(const std::string& text) const {
    const auto lines = loggedLines();
    std::size_t count = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++count;
    return count;
  }

  std::shared_ptr<UserDefaults> xcodeDefaults;
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<XcodeThemeSynchronizer> controller;
  std::function<void()> duringLookup;
  const UserDefaultPreferenceKeys keys{};
};

TEST_F(ThemeSyncTest, AForcedPassWritesBothStylesheetsAndEverySettingOfTheLatestXcodesThemes) {
  runStandInXcode();
  make()->syncXcodeThemeIfNeeded(true);
  settle();

  const auto dark = XcodeThemeParser::parse(kBuiltIn / kDark);
  const auto light = XcodeThemeParser::parse(kBuiltIn / kLight);
  EXPECT_EQ(readFile(themes() / "highlightjs-dark"),
            readFile(fs::path(GOLDEN_FOLDER) / "stand-in-dark.min.css"));
  EXPECT_EQ(readFile(themes() / "highlightjs-light"), light.minifiedCSS());

  EXPECT_EQ(setting(theme::darkXcodeThemeNameKey()), kDark);
  EXPECT_EQ(setting(theme::lightXcodeThemeNameKey()), kLight);
  EXPECT_EQ(setting(theme::darkXcodeThemeKey()).value, dark);
  EXPECT_EQ(setting(theme::lightXcodeThemeKey()).value, light);
  auto color = [](const XcodeTheme::ThemeColor& c) { return StorableColor{c.red, c.green, c.blue, c.alpha}; };
  EXPECT_EQ(setting(keys.codeForegroundColorDark()).value, color(dark.plainTextColor));
  EXPECT_EQ(setting(keys.codeBackgroundColorLight()).value, color(light.backgroundColor));
  EXPECT_EQ(setting(keys.currentLineBackgroundColorDark()).value, color(dark.currentLineColor));
  EXPECT_EQ(setting(keys.codeFontLight()).value.nsFont, (Font{"Menlo-Regular", 11}));
  // Not installed here: the monospaced system font of the theme's size.
  EXPECT_EQ(setting(keys.codeFontDark()).value.nsFont, (Font{std::string(kMonospacedSystemFontName), 12}));
  EXPECT_EQ(setting(theme::lastSyncedHighlightJSThemeCreatedAtKey()), seconds(clock->wallNow()));

  EXPECT_EQ(occurrences(std::string("Syncing Xcode theme: ") + kDark), 1u);
  EXPECT_EQ(occurrences("currentLineBackgroundColorDark: " + dark.currentLineColor.hexString()), 1u);
  EXPECT_EQ(occurrences("CurrentLineBackgroundColorLight: " + light.currentLineColor.hexString()), 1u);
}

TEST_F(ThemeSyncTest, PassesRunWhileAnyOfTheThreeSyncSwitchesIsOn) {
  runStandInXcode();
  auto& settings = *sharedUserDefaults();
  set(settings, false, keys.syncSuggestionHighlightTheme());
  make()->syncXcodeThemeIfNeeded(true);
  settle();
  EXPECT_FALSE(fs::exists(themes().parent_path()));
  EXPECT_FALSE(settings.object(theme::kLastSyncedKey));
  EXPECT_FALSE(settings.object("LightXcodeThemeName"));

  set(settings, true, keys.syncChatCodeHighlightTheme());
  controller->syncXcodeThemeIfNeeded(true);
  settle();
  EXPECT_TRUE(fs::exists(themes() / "highlightjs-dark"));
  EXPECT_TRUE(fs::exists(themes() / "highlightjs-light"));
  EXPECT_EQ(setting(theme::lightXcodeThemeNameKey()), kLight);
}

TEST_F(ThemeSyncTest, ThemesAreFoundInTheUsersFolderFirstThenInXcode) {
  make();
  // No Xcode anywhere.
  EXPECT_EQ(controller->xcodeApplicationURL(), std::nullopt);
  EXPECT_EQ(controller->xcodeThemeFileURL(kDark), std::nullopt);

  // The Applications folder holds an Xcode under another name, among other applications.
  installXcode(home.path() / "Applications/Other.app", "com.example.other");
  fs::create_directories(home.path() / "Applications/Broken.app/Contents");
  std::ofstream(home.path() / "Applications/Broken.app/Contents/Info.plist") << "garbage";
  const auto beta = installXcode(home.path() / "Applications/Xcode-beta.app");
  EXPECT_EQ(controller->xcodeApplicationURL(), beta);
  EXPECT_EQ(controller->xcodeThemeFileURL(kDark),
            beta /
                "Contents/SharedFrameworks/DVTUserInterfaceKit.framework/"
                "Versions/A/Resources/FontAndColorThemes" /
                kDark);

  // Xcode's install path comes before the scan, the latest active Xcode before both.
  const auto installed = installXcode(home.path() / "Nowhere/Xcode.app");
  EXPECT_EQ(controller->xcodeApplicationURL(), installed);
  runStandInXcode();
  EXPECT_EQ(controller->xcodeApplicationURL(), fs::path(XCODE_PEER_BUNDLE));
  EXPECT_EQ(controller->xcodeThemeFileURL(kDark), kBuiltIn / kDark);

  // The user's theme of the same name wins.
  const auto mine = copyTheme(kBuiltIn / kLight, userThemes(), kDark);
  EXPECT_EQ(controller->xcodeThemeFileURL(kDark), mine);

  // A name is a file name: nothing outside the themes folders is read.
  copyTheme(kBuiltIn / kDark, userThemes().parent_path(), kDark);
  EXPECT_EQ(controller->xcodeThemeFileURL(std::string("../") + kDark), std::nullopt);
  EXPECT_EQ(controller->xcodeThemeFileURL(".."), std::nullopt);
}

TEST_F(ThemeSyncTest, TheDecisionTable) {
  make();
  const auto theme = copyTheme(kBuiltIn / kDark, userThemes(), kDark);
  const auto stylesheet = themes() / "highlightjs-dark";
  fs::create_directories(themes());
  std::ofstream(stylesheet) << "old";
  set(*sharedUserDefaults(), std::string(kDark), theme::darkXcodeThemeNameKey());
  const auto synced = clock->wallNow();
  setModified(theme, synced);
  const double last = seconds(synced);

  EXPECT_FALSE(controller->shouldSyncTheme(false, false, kDark, stylesheet, theme, last));
  EXPECT_TRUE(controller->shouldSyncTheme(true, false, kDark, stylesheet, theme, last));
  EXPECT_TRUE(controller->shouldSyncTheme(false, false, "Other.xccolortheme", stylesheet, theme, last));
  // The light theme's stored name is another setting.
  EXPECT_TRUE(controller->shouldSyncTheme(false, true, kDark, stylesheet, theme, last));
  EXPECT_TRUE(controller->shouldSyncTheme(false, false, kDark, themes() / "deleted", theme, last));
  setModified(theme, synced + 1s);
  EXPECT_TRUE(controller->shouldSyncTheme(false, false, kDark, stylesheet, theme, last));
  EXPECT_FALSE(controller->shouldSyncTheme(false, false, kDark, stylesheet, theme, last + 1));
  // A theme file whose date cannot be read counts as modified.
  EXPECT_TRUE(XcodeThemeSynchronizer::isThemeFileModified(userThemes() / "gone.xccolortheme", last + 1e9));
}

TEST_F(ThemeSyncTest, ATimeStampedPassTakesOnlyChangedThemesAndAThemeSavedDuringItIsTakenByTheNext) {
  const auto bundle = installXcode(home.path() / "Nowhere/Xcode.app");
  const auto builtIn =
      bundle /
      "Contents/SharedFrameworks/DVTUserInterfaceKit.framework/Versions/A/Resources/FontAndColorThemes";
  setModified(builtIn / kDark, clock->wallNow() - 1h);
  setModified(builtIn / kLight, clock->wallNow() - 1h);
  make()->syncXcodeThemeIfNeeded(true);
  settle();
  const auto first = clock->wallNow();
  EXPECT_EQ(setting(theme::lastSyncedHighlightJSThemeCreatedAtKey()), seconds(first));

  // Nothing changed: an unforced pass rewrites nothing.
  clock->advance(10s);
  std::ofstream(themes() / "highlightjs-dark") << "stale";
  controller->syncXcodeThemeIfNeeded(false);
  settle();
  EXPECT_EQ(readFile(themes() / "highlightjs-dark"), "stale");

  // This pass takes 2 s; the dark theme is saved 1 s into it, after the pass has read it.
  const auto started = clock->wallNow();
  int lookups = 0;
  duringLookup = [&] {
    if (++lookups != 2) return;  // the light theme's lookup, after the dark one was looked at
    copyTheme(kBuiltIn / kLight, builtIn, kDark);
    setModified(builtIn / kDark, started + 1s);
    clock->advance(2s);
  };
  controller->syncXcodeThemeIfNeeded(false);
  settle();
  duringLookup = nullptr;
  EXPECT_EQ(readFile(themes() / "highlightjs-dark"), "stale");
  EXPECT_EQ(setting(theme::lastSyncedHighlightJSThemeCreatedAtKey()), seconds(started));

  // The next pass sees a theme newer than the start of the last one.
  controller->syncXcodeThemeIfNeeded(false);
  settle();
  EXPECT_EQ(readFile(themes() / "highlightjs-dark"),
            XcodeThemeParser::parse(kBuiltIn / kLight).minifiedCSS());
}

TEST_F(ThemeSyncTest, ActivationsOfXcodeAndTheMinuteTimerWhileXcodeIsFrontmostRunPasses) {
  runStandInXcode();
  make()->start();
  settle();
  const auto stylesheet = themes() / "highlightjs-dark";
  ASSERT_TRUE(fs::exists(stylesheet));
  EXPECT_TRUE(controller->hasSyncTriggerTask());

  // Another application in front: neither its activation nor the timer runs a pass.
  workspace->addApplication({.processIdentifier = 77, .bundleIdentifier = std::string("com.example.editor")});
  workspace->activateApplication(77);
  ASSERT_TRUE(settleUntil([&] { return inspector->activeApplication().get()->processIdentifier() == 77; }));
  fs::remove(stylesheet);
  clock->advance(60s);
  settle();
  EXPECT_FALSE(fs::exists(stylesheet));

  // Xcode comes back: its activation runs a pass at once.
  workspace->activateApplication(xcode.pid());
  EXPECT_TRUE(settleUntil([&] { return fs::exists(stylesheet); }));

  // While Xcode is frontmost the timer runs one every 60 s.
  fs::remove(stylesheet);
  clock->advance(59s);
  EXPECT_FALSE(fs::exists(stylesheet));
  clock->advance(1s);
  EXPECT_TRUE(settleUntil([&] { return fs::exists(stylesheet); }));
}

TEST_F(ThemeSyncTest, StartingTwiceForcesTwoPassesAndLogsOneErrorLine) {
  runStandInXcode();
  make()->start();
  settle();
  std::ofstream(themes() / "highlightjs-light") << "edited";
  controller->start();
  settle();
  EXPECT_EQ(readFile(themes() / "highlightjs-light"),
            XcodeThemeParser::parse(kBuiltIn / kLight).minifiedCSS());
  EXPECT_EQ(occurrences("XcodeThemeController.start() invoked multiple times."), 1u);
  EXPECT_EQ(occurrences(std::string("Syncing Xcode theme: ") + kLight), 2u);
}

TEST_F(ThemeSyncTest, ABrokenThemeFileKeepsTheLastGoodThemeAndLogsOneLine) {
  const auto mine = copyTheme(kBuiltIn / kDark, userThemes(), kDark);
  setModified(mine, clock->wallNow() - 1h);
  make()->syncXcodeThemeIfNeeded(true);
  settle();
  const auto good = readFile(themes() / "highlightjs-dark");
  const auto stored = setting(theme::darkXcodeThemeKey()).value;
  ASSERT_TRUE(stored);

  const std::vector<std::string> broken{
      "not a property list", PropertyList(PropertyListArray{"a"}).serialize(PropertyListFormat::xml)};
  for (const auto& bytes : broken) {
    clock->advance(10s);
    std::ofstream(mine, std::ios::binary | std::ios::trunc) << bytes;
    setModified(mine, clock->wallNow());
    set(*sharedUserDefaults(), std::string(), theme::darkXcodeThemeNameKey());  // so that it is retried
    controller->syncXcodeThemeIfNeeded(false);
    settle();
    EXPECT_EQ(readFile(themes() / "highlightjs-dark"), good);
    EXPECT_EQ(setting(theme::darkXcodeThemeKey()).value, stored);
  }
  EXPECT_EQ(occurrences(std::string("Failed to sync Xcode theme \"") + kDark + "\": invalidData"), 2u);

  // A theme named in Xcode's settings that is nowhere to be found.
  xcodeDefaults->set(theme::kXcodeDarkThemeKey, PropertyList("Missing.xccolortheme"));
  controller->syncXcodeThemeIfNeeded(true);
  settle();
  EXPECT_EQ(occurrences("Xcode theme not found: Missing.xccolortheme"), 1u);
  EXPECT_EQ(readFile(themes() / "highlightjs-dark"), good);
}

}  // namespace
}  // namespace tarvix
