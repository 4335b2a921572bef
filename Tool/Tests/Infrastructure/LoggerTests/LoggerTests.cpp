// The loggers: the verbose-log gate, the folder and line format, error lines written before the call
// returns, the masked access key, a second process turning logging on, and the lines of the platform
// layers and of Qt that reach the log through the log sink.
#include "Logger/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtGlobal>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/LogSink.h"
#include "Foundation/Process.h"
#include "Logger/RollingFileLogger.h"
#include "MainRunLoop/QtMessages.h"
#include "Preferences/UserDefaultsObserver.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Keys = UserDefaultPreferenceKeys;
using testing::BundleKind;

// Stream buffer iterators copy the bytes as they are, with spaces and newlines kept. A file that
// cannot be opened gives an empty string.
std::string contents(const fs::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// The error code overload turns a missing folder into an empty list instead of an exception, so
// tests can check that nothing was written without knowing whether the folder exists. Directory
// order is unspecified, hence the sort.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Log files are named by timestamp with fixed digit counts, so name order is also time order.
std::string allLines(const fs::path& folder) {
  std::string all;
  for (const auto& file : filesIn(folder)) all += contents(file);
  return all;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // `home` is already set up at this point, since members are built before `SetUp` runs. Loggers
    // and defaults left from an earlier test are dropped here.
    reset();
  }
  void TearDown() override {
    // The sink and the Qt handler go first, so that no further line is passed to the loggers while
    // they are being reset. Work still pending on the main executor runs before the reset too.
    setLogSink(nullptr);
    qInstallMessageHandler(nullptr);
    MainExecutor::shared()->runPending();
    reset();
    Bundle::setMainForTesting(std::nullopt);
  }
  static void reset() {
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  void setVerbose(bool on) { set(*sharedUserDefaults(), on, &Keys::tarvixVerboseLog); }
  // Tests that set no main bundle find their lines under "log"; the others use the bundle's
  // identifier.
  fs::path folder(const std::string& identifier) const {
    return home.path() / ".tarvixforxcode" / identifier;
  }

  testing::TemporaryHome home;
};

TEST_F(LoggerTest, WritesNothingWhileVerboseLoggingIsOff) {
  // The setting has not been written at all yet, and an absent setting counts as off.
  Logger::service().error("dropped while absent");
  setVerbose(false);
  Logger::client().info("dropped while off");
  Logger::client().error("dropped while off");
  // Lines may be written later than the call, so without this an empty folder would prove little.
  Logger::flush();
  EXPECT_TRUE(filesIn(folder("log")).empty());
}

TEST_F(LoggerTest, AnErrorLineIsWrittenBeforeTheCallReturns) {
  // A manual clock stands still, so the file name, the line's stamp and the stamp formatted below
  // all show the same instant.
  ScopedClock scoped{std::make_shared<ManualClock>()};
  setVerbose(true);
  Logger::client().error("abc");  // no flush: the call itself waits for the line

  const auto files = filesIn(folder("log"));
  // Must stop the test if the list is empty, because `front` on an empty vector is undefined.
  ASSERT_EQ(files.size(), 1u);
  const LogTimestampFormat format;
  const auto stamp = format.format(Clock::current()->wallNow());
  EXPECT_EQ(files.front().filename(), stamp);
  EXPECT_EQ(contents(files.front()), stamp + "  Client: abc\n");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}--\d{2}-\d{2}-\d{2}-\d{3})"))) << stamp;
}

TEST_F(LoggerTest, LinesKeepTheirMessageAsGivenInOrder) {
  setVerbose(true);
  // The subsystem given here does not choose the folder: the lines still land in "log".
  const Logger widget("com.orvan.tarvix", "Widget");
  EXPECT_EQ(widget.subsystem(), "com.orvan.tarvix");
  widget.debug("first");
  widget.info("two\nlines");
  widget.error(std::runtime_error("错误的描述"));
  Logger::flush();
  // Each `\S+` stands for a timestamp. The second half of the two-line message has none, as a
  // newline inside a message does not start a new line of the log.
  const std::regex line(R"(\S+  Widget: first\n\S+  Widget: two\nlines\n\S+  Widget: 错误的描述\n)");
  EXPECT_TRUE(std::regex_match(allLines(folder("log")), line)) << allLines(folder("log"));
}

TEST_F(LoggerTest, LogsIntoTheBundleIdentifiersFolderUnderAHomeWithSpacesAndLetters) {
  const auto spacedHome = home.path() / "Ünïcode home";
  fs::create_directories(spacedHome);
  ::setenv("HOME", spacedHome.c_str(), 1);
  testing::BundleTree tree;
  Bundle::setMainForTesting(tree.bundle(BundleKind::service));
  // The reset in `SetUp` came before the home folder and the bundle were changed, so it is
  // repeated to make the loggers start again from the new ones.
  reset();

  setVerbose(true);
  Logger::service().error("found");
  const auto logs = spacedHome / ".tarvixforxcode" / "com.orvan.tarvix.xpcservice";
  EXPECT_NE(allLines(logs).find("Service: found\n"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: the folder is open to its
  // owner alone, and the file below can be read and written by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(filesIn(logs).front().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, NeverWritesTheAccessKey) {
  setVerbose(true);
  set(*sharedUserDefaults(), std::string("ak-7f3e9c2d"), &Keys::license);
  // The key also appears twice in a row. Each occurrence becomes eight asterisks, whatever its
  // length, so the pair gives sixteen.
  Logger::client().error("license ak-7f3e9c2d accepted; again: ak-7f3e9c2dak-7f3e9c2d");
  const auto lines = allLines(folder("log"));
  EXPECT_EQ(lines.find("ak-7f3e9c2d"), std::string::npos) << lines;
  EXPECT_NE(lines.find("license ******** accepted; again: ****************"), std::string::npos) << lines;
}

TEST_F(LoggerTest, AReplacedAccessKeyStaysMaskedAfterTheChange) {
  setVerbose(true);
  set(*sharedUserDefaults(), std::string("ak-first-1a2b"), &Keys::license);
  set(*sharedUserDefaults(), std::string("ak-second-3c4d"), &Keys::license);
  // Nothing is logged between the two changes, so the first key must be remembered when it is
  // replaced, not when a line is written.
  Logger::client().error("old ak-first-1a2b, new ak-second-3c4d");
  const auto lines = allLines(folder("log"));
  EXPECT_EQ(lines.find("ak-first-1a2b"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ak-second-3c4d"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Client: old ********, new ********\n"), std::string::npos) << lines;
}

TEST_F(LoggerTest, AKeyHoldingQuotesAndBackslashesIsMaskedInEveryForm) {
  setVerbose(true);
  const std::string key = R"(ak"7\x/9)";
  const std::string escaped = nlohmann::json(key).dump();  // with its quotes
  // Checks what the library makes of the key: the quote and the backslash are escaped and the
  // slash is not. The lines below depend on that form.
  ASSERT_EQ(escaped, R"("ak\"7\\x/9")");
  set(*sharedUserDefaults(), key, &Keys::license);
  Logger::client().error("raw " + key);
  Logger::client().error(R"(Invalid message: {"licence":)" + escaped + "}");
  // JSON also allows an escaped slash, which `dump` does not produce, so this form is written by
  // hand.
  Logger::client().error(R"(escaped slash: "ak\"7\\x\/9")");
  const auto lines = allLines(folder("log"));
  // Pieces of the key, not the whole: a mask that covered only part of it would leave one of these
  // behind.
  for (const char* leaked : {R"(7\x)", "x/9", R"(x\/9)"}) {
    EXPECT_EQ(lines.find(leaked), std::string::npos) << leaked << " in " << lines;
  }
  EXPECT_NE(lines.find("Client: raw ********\n"), std::string::npos) << lines;
  // The quotes around the asterisks stay, as they belong to the JSON and not to the key.
  EXPECT_NE(lines.find(R"(Client: Invalid message: {"licence":"********"})"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"(Client: escaped slash: "********")"), std::string::npos) << lines;
}

TEST_F(LoggerTest, AnotherProcessTurningVerboseLoggingOnIsFollowedAtTheNextLine) {
  testing::BundleTree tree;
  Bundle::setMainForTesting(tree.bundle(BundleKind::host));
  reset();

  int changes = 0;
  // Counts changes of this one setting as they reach the main executor, so the test can wait for
  // the other process's change instead of guessing a delay.
  UserDefaultsObserver observer(sharedUserDefaults(), {Keys().tarvixVerboseLog().key},
                                MainExecutor::shared());
  observer.setOnChange([&changes] { ++changes; });
  Logger::service().error("before the switch");

  // The helper runs as the service's executable, so it logs under the service's identifier.
  const auto helper = tree.executable(BundleKind::service);
  std::error_code linked;
  // A hard link fails if the two paths are on different file systems. The error code overload
  // reports that without throwing, and the helper is copied instead.
  fs::create_hard_link(LOGGER_TEST_HELPER, helper, linked);
  if (linked) fs::copy_file(LOGGER_TEST_HELPER, helper);
  auto environment = currentProcessEnvironment();
  // Both processes must use the same temporary home, or the helper would change settings this
  // process never sees.
  environment["HOME"] = home.path().string();
  auto result = Process::run({.executable = helper,
                              .arguments = {"turn-on-verbose-log", "from the helper"},
                              .environment = environment});
  ASSERT_TRUE(result.termination.succeeded()) << result.standardError;

  // The change arrives some time after the helper has exited, so the main executor is run until it
  // does. The next line is logged only then.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return changes == 1; }));
  Logger::service().error("after the switch");

  const auto own = allLines(folder("com.orvan.tarvix"));
  // Matches the whole content, so the line from before the switch would fail it.
  EXPECT_TRUE(std::regex_match(
      own, std::regex(R"(\d{4}-\d{2}-\d{2}--\d{2}-\d{2}-\d{2}-\d{3}  Service: after the switch\n)")))
      << own;
  const auto helpers = allLines(folder("com.orvan.tarvix.xpcservice"));
  // The helper logs once on each side of its own switch, and only the later line may be there.
  EXPECT_EQ(helpers.find("before: from the helper"), std::string::npos) << helpers;
  EXPECT_NE(helpers.find("  Service: after: from the helper\n"), std::string::npos) << helpers;
}

TEST_F(LoggerTest, APlatformLayersLineFollowsTheLoggersRulesOnceTheLoggerTookTheSink) {
  setVerbose(true);
  // Verbose logging is already on, so the empty folder is due to the sink alone.
  logToSink(LogLevel::error, "Updater", "before the logger took the sink");
  Logger::flush();
  EXPECT_TRUE(filesIn(folder("log")).empty());

  Logger::installAsLogSink();
  set(*sharedUserDefaults(), std::string("ak-5e6f7a8b"), &Keys::license);
  logToSink(LogLevel::error, "Updater", "the check failed for ak-5e6f7a8b");
  // Switched off and on again between lines: the setting is consulted for each line, not once when
  // the sink is installed.
  setVerbose(false);
  logToSink(LogLevel::error, "Updater", "while verbose logging is off");
  setVerbose(true);
  logToSink(LogLevel::info, "SourceEditorExtension", "an info line");
  Logger::flush();
  // The expression must match all lines, so the one sent while logging was off cannot hide between
  // the two. `\*{8}` is the masked key.
  const std::regex lines(R"(\S+  Updater: the check failed for \*{8}\n)"
                         R"(\S+  SourceEditorExtension: an info line\n)");
  EXPECT_TRUE(std::regex_match(allLines(folder("log")), lines)) << allLines(folder("log"));
}

TEST_F(LoggerTest, QtsOwnMessagesReachTheLogUnderTheirCategory) {
  setVerbose(true);
  Logger::installAsLogSink();
  // Qt's messages go through this handler to the sink, and from there to the logger, so both
  // installations are needed.
  forwardQtMessagesToLog();
  qWarning("a warning from Qt");
  qDebug("a debug line from Qt");
  // Unlike the error lines above, these are not known to be written when the call returns.
  Logger::flush();
  const auto lines = allLines(folder("log"));
  EXPECT_NE(lines.find("  Qt: a warning from Qt\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("  Qt: a debug line from Qt\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace tarvix
