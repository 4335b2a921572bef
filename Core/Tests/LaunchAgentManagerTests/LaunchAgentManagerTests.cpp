// The launch-agent manager against a recording launchctl: a shell script that writes down each run's
// arguments and its whole environment, and answers with the output and status a test puts beside it.
#include "LaunchAgentManager/LaunchAgentManager.h"

#include "AppConfig/AppConfig.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/UserDefaults.h"
#include "Launchd/Launchd.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::BundleKind;

// A file that is not there reads as an empty string, so tests that care about its presence check
// for it separately.
std::string contents(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// Replaces the whole file. The folder has to exist already, because a stream that cannot be opened
// is not reported here.
void writeText(const fs::path& file, std::string_view text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
}

// Compared byte for byte: four-space indentation, no newline at the end, and the &, < and > of the
// program path escaped.
constexpr char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>com.orvan.tarvix.xpcservice</string>\n"
    "    <key>Program</key>\n"
    "    <string>/Apps/R&amp;D &lt;old&gt;/TarvixService</string>\n"
    "    <key>MachServices</key>\n"
    "    <dict>\n"
    "        <key>com.orvan.tarvix.xpcservice</key>\n"
    "        <true/>\n"
    "    </dict>\n"
    "</dict>\n"
    "</plist>";

// The script and its tests talk through files in the recorder folder: calls and environment are
// written by the script, status-<command> and output-<command> are read by it. Build 5 is the
// baseline that the expected stored numbers refer to.
class LaunchAgentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    useBuild("5");
    // Only Library is made. LaunchAgents is left out, so a first run has to create that folder
    // itself.
    fs::create_directories(home.path() / "Library");
    fs::create_directories(recorder);
    const auto script = recorder / "launchctl";
    // Each run appends its arguments to calls but overwrites environment, which therefore
    // describes the latest run. /proc/$$/environ holds what the shell was started with, separated
    // by NUL bytes that tr turns into lines. Without answer files the script prints nothing and
    // exits with 0.
    writeText(script,
              "#!/bin/sh\n"
              "dir='" +
                  recorder.string() +
                  "'\n"
                  "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                  "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > \"$dir/environment\"\n"
                  "if [ -f \"$dir/output-$1\" ]; then /usr/bin/cat \"$dir/output-$1\"; fi\n"
                  "status=0\n"
                  "if [ -f \"$dir/status-$1\" ]; then read status < \"$dir/status-$1\"; fi\n"
                  "exit \"$status\"\n");
    ::chmod(script.c_str(), 0755);
    launchd::setLaunchctlPath(script);
  }
  // The launchctl path, main bundle, defaults and platform are process-wide, so each is put back
  // for the next test.
  void TearDown() override {
    launchd::setLaunchctlPath(std::nullopt);
    Bundle::setMainForTesting(std::nullopt);
    UserDefaults::resetForTesting();
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  // A host bundle whose CFBundleVersion is `version` (none: no such key).
  void useBuild(std::optional<std::string> version) {
    testing::BundleTreeContents treeContents;
    if (version) {
      treeContents.host["CFBundleVersion"] = *version;
    } else {
      // The default bundle contents already carry the key, so leaving it out means erasing it.
      treeContents.host.erase("CFBundleVersion");
    }
    tree = std::make_unique<testing::BundleTree>(treeContents);
    Bundle::setMainForTesting(tree->bundle(BundleKind::host));
    UserDefaults::resetForTesting();
  }

  // Stays in force for that command until it is answered again. Both files are rewritten, so
  // answer("load", 0) also removes the output of an earlier failure.
  void answer(const std::string& command, int status, std::string_view output = {}) {
    writeText(recorder / ("status-" + command), std::to_string(status) + "\n");
    writeText(recorder / ("output-" + command), output);
  }
  // Removes the record after reading it, so each call returns the runs since the previous one and
  // a bare calls() just discards them. No record means no runs, which gives an empty list.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream stream(recorder / "calls");
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    fs::remove(recorder / "calls");
    return lines;
  }

  std::optional<PropertyList> storedBuild() {
    return UserDefaults::standard()->object("LastLaunchAgentVersion");
  }
  void storeBuild(std::int64_t build) { UserDefaults::standard()->set("LastLaunchAgentVersion", build); }

  // Makes a new manager for each run, so a bundle swapped in by useBuild is picked up. The
  // temporary manager lives until the whole expression ends, which is after the task has finished.
  void setUp(bool force) { runOnMainUntilDone(makeLaunchAgentManager().setupLaunchAgentIfNeeded(force)); }
  // Catches only the manager's own error type. A file system error goes through to the caller,
  // which is what the tests with EXPECT_THROW use setUp for.
  std::optional<std::string> launchAgentErrorOf(bool force) {
    try {
      setUp(force);
    } catch (const LaunchAgentManager::E& error) {
      return error.errorDescription;
    }
    ADD_FAILURE() << "no LaunchAgentManager::E";
    return std::nullopt;
  }

  fs::path plist() const {
    return home.path() / "Library" / "LaunchAgents" / "com.orvan.tarvix.xpcservice.plist";
  }
  // Written the way the script records a run: the arguments joined by single spaces.
  std::string load() const { return "load " + plist().string(); }
  std::string unload() const { return "unload " + plist().string(); }

  // The recorder path is computed from the home, so home has to be declared before it.
  testing::TemporaryHome home;
  fs::path recorder = home.path() / "recorder";
  std::unique_ptr<testing::BundleTree> tree;
};

TEST_F(LaunchAgentManagerTest, ThePropertyListHasExactlyTheThreeKeysWithItsTextEscaped) {
  LaunchAgentManager manager{.serviceIdentifier = "com.orvan.tarvix.xpcservice",
                             .executablePath = "/Apps/R&D <old>/TarvixService"};
  EXPECT_EQ(manager.launchAgentPlist(), kGolden);
  EXPECT_EQ(manager.lastLaunchAgentVersionKey, "LastLaunchAgentVersion");
  // The launch tool of our own platform reads it as the agent it names.
  const auto agent = launchd::LaunchAgent::fromPropertyList(PropertyList::parse(kGolden));
  // Reading the property list back undoes the escaping, so the program is the plain path again.
  EXPECT_EQ(agent.program, "/Apps/R&D <old>/TarvixService");
}

TEST_F(LaunchAgentManagerTest, TheHostAppsManagerNamesTheServiceInsideItsBundle) {
  const auto manager = makeLaunchAgentManager();
  EXPECT_EQ(manager.serviceIdentifier, "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(manager.executablePath, (tree->bundle(BundleKind::host) /
                                     "Contents/Applications/TarvixService.app/Contents/MacOS/TarvixService")
                                        .string());
  EXPECT_EQ(manager.launchAgentPath(), plist());
}

TEST_F(LaunchAgentManagerTest, FirstRunWritesLoadsAndStoresThenTheSameBuildTouchesNothing) {
  setUp(false);
  // There is no property list yet, so nothing is unloaded. The bundle's text "5" is stored as an
  // integer, and the second run finds it equal and starts no launchctl.
  EXPECT_EQ(calls(), std::vector<std::string>{load()});
  EXPECT_EQ(contents(plist()), makeLaunchAgentManager().launchAgentPlist());
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{5}));
  // launchctl gets PATH=/usr/bin and nothing else of ours.
  EXPECT_EQ(contents(recorder / "environment"), "PATH=/usr/bin\n");

  setUp(false);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LaunchAgentManagerTest, ADowngradeDoesNothingUnlessForcedAndForcedAlwaysReinstalls) {
  setUp(false);
  calls();
  // Stored 9 against running 5 is a downgrade. The plain call leaves everything alone, while the
  // forced one ignores the comparison and lowers the stored number to 5.
  storeBuild(9);
  setUp(false);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{9}));

  // Different content shows that the forced run really writes the file again rather than only
  // reloading it.
  writeText(plist(), "stale");
  setUp(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{unload(), load()}));
  EXPECT_EQ(contents(plist()), makeLaunchAgentManager().launchAgentPlist());
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{5}));
}

TEST_F(LaunchAgentManagerTest, ANewerBuildUnloadsAndReinstalls) {
  setUp(false);
  calls();
  useBuild("6");
  setUp(false);
  // 6 is greater than the stored 5, and the property list of the first run is still there, so it
  // is unloaded before the new one is loaded.
  EXPECT_EQ(calls(), (std::vector<std::string>{unload(), load()}));
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{6}));
}

// Stored 3 against running 5 starts an update without force. The unload comes first, so its
// failure stops the run before the file or the number is touched, and the script's output becomes
// the error text.
TEST_F(LaunchAgentManagerTest, AFailingUnloadKeepsTheFileAndTheNumberAndLoadsNothing) {
  fs::create_directories(plist().parent_path());
  writeText(plist(), "old agent");
  storeBuild(3);
  answer("unload", 1, "Could not unload.\n");
  EXPECT_EQ(launchAgentErrorOf(false), "Could not unload.\n");
  EXPECT_EQ(calls(), std::vector<std::string>{unload()});
  EXPECT_EQ(contents(plist()), "old agent");
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{3}));
}

TEST_F(LaunchAgentManagerTest, AFailedLoadStoresNothingSoTheNextCallInstallsAgain) {
  answer("load", 1);
  // No output at all: the description is empty, not missing.
  EXPECT_EQ(launchAgentErrorOf(false), std::optional<std::string>(""));
  EXPECT_EQ(storedBuild(), std::nullopt);
  // The file is written before the load, so it stays behind when the load fails. That is why the
  // next run starts with an unload although no build is stored.
  EXPECT_TRUE(fs::exists(plist()));

  answer("load", 0);
  // Discards the record of the failed run, so that only the retry is compared.
  calls();
  setUp(false);
  EXPECT_EQ(calls(), (std::vector<std::string>{unload(), load()}));
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{5}));

  // A forced reset whose load fails no longer claims the build either.
  answer("load", 2, "Load failed: 5: Input/output error\n");
  EXPECT_EQ(launchAgentErrorOf(true), "Load failed: 5: Input/output error\n");
  // The build was stored as 5 just before, so an empty value here means the number is cleared
  // before the load and written again only after it succeeds.
  EXPECT_EQ(storedBuild(), std::nullopt);
}

TEST_F(LaunchAgentManagerTest, OutputThatIsNotUTF8GivesUnknownError) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so the output cannot serve as a message and the
  // fixed text takes its place.
  answer("load", 1, "\xff\xfe broken");
  EXPECT_EQ(launchAgentErrorOf(false), "Unknown error.");
}

TEST_F(LaunchAgentManagerTest, AFailedWriteFailsWithTheFileErrorAndNothingIsStoredOrLoaded) {
  // A file name longer than the file system allows: the property list cannot be created.
  LaunchAgentManager manager{.serviceIdentifier = "com.orvan." + std::string(300, 'x'),
                             .executablePath = "/Apps/TarvixService"};
  // Stored so that its disappearance can be seen: the number is already cleared when the write
  // fails. No property list exists under this name, so there is no unload either.
  storeBuild(2);
  try {
    runOnMainUntilDone(manager.setupLaunchAgentIfNeeded(true));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), manager.launchAgentPath());
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(storedBuild(), std::nullopt);
}

TEST_F(LaunchAgentManagerTest, AFileThatCannotBeDeletedFailsTheResetBeforeAnythingIsWritten) {
  // A folder with something in it takes the place of the property list. It exists, so the unload
  // runs, but removing it as a single file fails. The stored 5 survives, which places the clearing
  // of the number after the deletion.
  fs::create_directories(plist() / "inside");
  storeBuild(5);
  EXPECT_THROW(setUp(true), fs::filesystem_error);
  EXPECT_EQ(calls(), std::vector<std::string>{unload()});
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{5}));
}

TEST_F(LaunchAgentManagerTest, AFolderThatCannotBeMadeFailsBeforeAnythingIsWritten) {
  fs::remove_all(home.path() / "Library");
  // Library is now a plain file, so LaunchAgents cannot be created below it and the run ends
  // before launchctl is started.
  writeText(home.path() / "Library", "not a folder");
  EXPECT_THROW(setUp(false), fs::filesystem_error);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(storedBuild(), std::nullopt);
}

TEST_F(LaunchAgentManagerTest, ABuildThatIsNoIntegerComparesAsOneAndIsNeverStored) {
  // "2.0" counts as 1 in the comparison but is never stored, so with nothing stored each plain
  // call installs again. The second one also unloads, because the file is there by then.
  useBuild("2.0");
  setUp(false);
  EXPECT_EQ(calls(), std::vector<std::string>{load()});
  EXPECT_EQ(storedBuild(), std::nullopt);
  setUp(false);
  EXPECT_EQ(calls(), (std::vector<std::string>{unload(), load()}));
  // Stored 1 or more stops it: the test compares against 1.
  storeBuild(1);
  setUp(false);
  EXPECT_TRUE(calls().empty());

  // The sign is accepted, and 12 is greater than the stored 1, so this build is installed and
  // stored. The forced run without any version then clears the 12 and has no number to put in its
  // place.
  useBuild("+12");
  setUp(false);
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{12}));
  useBuild(std::nullopt);
  setUp(true);
  EXPECT_EQ(storedBuild(), std::nullopt);
}

TEST(ParseBuildNumber, TakesAnOptionalSignAndDecimalDigitsOnly) {
  // The limits are covered on both sides: INT64_MAX parses, and one more gives no value instead of
  // wrapping around. Leading zeros stay decimal, spaces are not trimmed, and digits outside ASCII
  // are refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"2.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseBuildNumber(text), expected) << text;
}

TEST_F(LaunchAgentManagerTest, TheInternalQualityResetRunsOnceAndOnlyOnInternal) {
  auto defaults = sharedUserDefaults();
  set(*defaults, SuggestionQuality::fast, &UserDefaultPreferenceKeys::suggestionQuality);
  setUp(false);
  EXPECT_EQ(value(*defaults, &UserDefaultPreferenceKeys::suggestionQuality), SuggestionQuality::fast);
  EXPECT_EQ(defaults->object("SuggestionQualityResetKey"), std::nullopt);

  AppConfig::setPlatform(AppConfig::PlatformType::internal);
  // Build 5 is already installed at this point, so the reset of the quality does not depend on an
  // installation taking place.
  setUp(false);
  EXPECT_EQ(defaults->object("SuggestionQuality"), PropertyList("extremeAccurate"));
  EXPECT_EQ(defaults->object("SuggestionQualityResetKey"), PropertyList(true));

  set(*defaults, SuggestionQuality::balance, &UserDefaultPreferenceKeys::suggestionQuality);
  // The key stored by the previous run guards the reset, so even a forced setup leaves the newly
  // chosen quality alone.
  setUp(true);
  EXPECT_EQ(value(*defaults, &UserDefaultPreferenceKeys::suggestionQuality), SuggestionQuality::balance);
}

}  // namespace
}  // namespace tarvix

namespace tarvix {
namespace {

// With the platform's own launchctl: the agent becomes a bus-activatable service of the home, and an
// installation for the running build is left alone.
TEST_F(LaunchAgentManagerTest, TheProjectsLaunchctlRegistersTheServiceForActivation) {
  // Replaces the recording script that SetUp put in place; TearDown clears this path in the same
  // way.
  launchd::setLaunchctlPath(fs::path(LAUNCHCTL_PROGRAM));
  setUp(false);
  const auto serviceFile = launchd::busServiceFile(home.path(), "com.orvan.tarvix.xpcservice");
  ASSERT_TRUE(fs::exists(serviceFile));
  EXPECT_NE(contents(serviceFile).find("TarvixService"), std::string::npos) << contents(serviceFile);
  // Writing the service file again would change its time, so an equal time after the second call
  // shows that it was left alone.
  const auto written = fs::last_write_time(serviceFile);
  setUp(false);
  EXPECT_EQ(fs::last_write_time(serviceFile), written);

  setUp(true);
  // The forced run unloads and loads again, so the service file has to be there once more at the
  // end.
  EXPECT_TRUE(fs::exists(serviceFile));
  EXPECT_EQ(storedBuild(), PropertyList(std::int64_t{5}));
}

}  // namespace
}  // namespace tarvix
