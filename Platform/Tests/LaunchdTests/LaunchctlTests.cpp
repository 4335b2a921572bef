// The built launchctl as the host app runs it (PATH=/usr/bin its only variable): the service file that
// `load` writes, the errors it reports, and `unload` stopping the running instance.
#include "Foundation/PlatformTools.h"
#include "Launchd/Launchd.h"

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tarvix::launchd {
namespace {

namespace fs = std::filesystem;

// Runs launchctl as a child process on plists in a temporary home, then checks its exit status,
// its output and the service file it leaves. The fixture writes the plist, launchctl gets only a
// command and that path, and the tests read the result from disk. Where stopping matters, the test
// agent runs as a real child and must print its ready line before anything looks for it or signals
// it. Some tests call the library's own stopping and path functions directly instead of going
// through the tool.
constexpr char kService[] = "com.orvan.tarvix.xpcservice";
// The shell that records the started process in its own environment before it execs the Program.
constexpr char kRecordingExec[] =
    "Exec=/bin/sh -c 'TARVIX_ACTIVATED_PID=$$ TARVIX_ACTIVATED_PROGRAM=\"$0\"; export TARVIX_ACTIVATED_PID "
    "TARVIX_ACTIVATED_PROGRAM; exec \"$0\"' ";

// A file that cannot be opened reads as an empty string, so a missing service file shows up as a
// failed text comparison and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// HOME is not among the variables, so the tool has to work out the home folder from the plist's
// own path.
ProcessResult launchctl(const std::string& command, const fs::path& plist) {
  return Process::run({.executable = LAUNCHCTL_PROGRAM,
                       .arguments = {command, plist.string()},
                       .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
}

// Gives an empty string when the output ends before anything was written, so an agent that dies
// early fails the comparison in `startAgent`. The receiver is taken by value and so lives in the
// coroutine for as long as it is awaited.
Task<std::string> firstOutput(ChannelReceiver<std::string> output) {
  auto chunk = co_await output.next();
  co_return chunk.value_or("");
}

class LaunchctlTest : public ::testing::Test {
 protected:
  // Needed before `startAgent`, which drives the main executor from the test's thread while it
  // waits for output.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  // With the default file name a second call overwrites the first plist, which
  // `LoadingAgainReplacesTheFile` relies on to load two programs from one path.
  fs::path writeAgent(const fs::path& program, const std::string& fileName = "agent.plist") {
    const auto folder = home.path() / "Library" / "LaunchAgents";
    fs::create_directories(folder);
    const auto plist = folder / fileName;
    PropertyList(PropertyListDictionary{{"Label", kService},
                                        {"Program", program.string()},
                                        {"MachServices", PropertyListDictionary{{kService, true}}}})
        .writeFile(plist, PropertyListFormat::xml);
    return plist;
  }

  // Uses the library's own path function; the first load test compares it with a literal path, so
  // the other tests can lean on it.
  fs::path serviceFile() const { return busServiceFile(home.path(), kService); }

  // The agent program, started by the test and up (past its signal set-up) on return.
  std::shared_ptr<Process> startAgent(std::vector<std::string> arguments = {},
                                      const fs::path& program = LAUNCHD_TEST_AGENT) {
    auto agent = Process::launch({.executable = program, .arguments = std::move(arguments)});
    // An expectation and not an assertion, because a fatal assertion cannot be used in a function
    // that returns a value.
    EXPECT_EQ(runOnMainUntilDone(firstOutput(agent->takeStandardOutput())), "ready\n");
    return agent;
  }

  testing::TemporaryHome home;
};

TEST_F(LaunchctlTest, LoadWritesTheServiceFileUnderThePlistsHome) {
  // The space in the path makes the Exec argument quoted; "/opt/new" in the next test is written
  // bare.
  const auto plist = writeAgent("/opt/Tarvix Service.app/Contents/MacOS/TarvixService");
  const auto result = launchctl("load", plist);
  EXPECT_TRUE(result.termination.succeeded()) << result.standardOutput;
  EXPECT_EQ(serviceFile(), home.path() / ".local/share/dbus-1/services/com.orvan.tarvix.xpcservice.service");
  EXPECT_EQ(readFile(serviceFile()), std::string("[D-BUS Service]\nName=com.orvan.tarvix.xpcservice\n") +
                                         kRecordingExec +
                                         "\"/opt/Tarvix Service.app/Contents/MacOS/TarvixService\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(serviceFile().c_str(), &info), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Only the service file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(serviceFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(LaunchctlTest, LoadingAgainReplacesTheFile) {
  launchctl("load", writeAgent("/opt/old"));
  const auto result = launchctl("load", writeAgent("/opt/new"));
  EXPECT_TRUE(result.termination.succeeded());
  EXPECT_EQ(readFile(serviceFile()), std::string("[D-BUS Service]\nName=com.orvan.tarvix.xpcservice\n") +
                                         kRecordingExec + "/opt/new\n");
}

TEST_F(LaunchctlTest, BadInputFailsWithItsReasonOnStandardOutputAndWritesNothing) {
  const auto folder = home.path() / "Library" / "LaunchAgents";
  fs::create_directories(folder);
  // Left unclosed on purpose, so that parsing fails before any key is looked at.
  std::ofstream(folder / "broken.plist") << "<plist><dict><key>Label</key>";
  PropertyList(PropertyListDictionary{{"Label", kService}, {"Program", "/opt/x"}})
      .writeFile(folder / "partial.plist", PropertyListFormat::xml);

  const auto partial = launchctl("load", folder / "partial.plist");
  EXPECT_EQ(partial.termination.status, 1);
  EXPECT_EQ(partial.standardOutput,
            (folder / "partial.plist").string() + ": The key \"MachServices\" is missing.\n");

  const auto broken = launchctl("load", folder / "broken.plist");
  EXPECT_EQ(broken.termination.status, 1);
  // Only the path prefix is fixed here; the rest is the parser's own wording.
  EXPECT_TRUE(broken.standardOutput.starts_with((folder / "broken.plist").string() + ": "))
      << broken.standardOutput;

  const auto missing = launchctl("load", folder / "missing.plist");
  EXPECT_EQ(missing.termination.status, 1);

  const auto elsewhere = home.path() / "agent.plist";
  // This copy also lacks "MachServices", yet the message expected below is about its place, so the
  // folder has to be checked before the keys.
  fs::copy_file(folder / "partial.plist", elsewhere);
  const auto outside = launchctl("load", elsewhere);
  EXPECT_EQ(outside.termination.status, 1);
  EXPECT_EQ(outside.standardOutput, elsewhere.string() + " does not lie in a Library/LaunchAgents folder.\n");

  // Even the services folder must be absent: none of the failed loads may get as far as creating
  // it.
  EXPECT_FALSE(fs::exists(busServicesDirectory(home.path())));
  // An unknown command and a call with no command at all exit with 64, which keeps them apart from
  // the 1 given for bad input.
  EXPECT_EQ(launchctl("start", folder / "partial.plist").termination.status, 64);
  EXPECT_EQ(
      Process::run({.executable = LAUNCHCTL_PROGRAM, .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}})
          .termination.status,
      64);
}

// Unload stops only what bus activation started (ActivationTests); a copy of the program that was
// started any other way is not the agent's to stop.
TEST_F(LaunchctlTest, UnloadRemovesTheFileAndLeavesAnInstanceStartedByHand) {
  // Instances are looked up by program path. A private copy under the temporary home keeps agents
  // started from the shared test program out of the result.
  const auto program = home.path() / "Apps" / "agent";
  fs::create_directories(program.parent_path());
  fs::copy_file(LAUNCHD_TEST_AGENT, program);
  const auto plist = writeAgent(program);
  ASSERT_TRUE(launchctl("load", plist).termination.succeeded());
  auto agent = startAgent({}, program);
  EXPECT_EQ(runningInstances(program), std::vector<pid_t>{agent->pid()});
  // Started directly and not through the recording shell, the process lacks the activation
  // variables and does not count as bus activated.
  EXPECT_TRUE(runningInstances(program, Instances::busActivated).empty());

  const auto result = launchctl("unload", plist);
  EXPECT_TRUE(result.termination.succeeded()) << result.standardOutput;
  EXPECT_FALSE(fs::exists(serviceFile()));
  EXPECT_TRUE(agent->isRunning());
  // Unload left it running, so the test has to end it and collect its exit itself.
  agent->kill();
  agent->waitUntilExit();
}

TEST_F(LaunchctlTest, UnloadOfAnAgentThatIsNeitherLoadedNorRunningSucceeds) {
  // No load came first, so there is neither a service file to remove nor a process to stop, and
  // that still counts as success.
  const auto result = launchctl("unload", writeAgent(LAUNCHD_TEST_AGENT));
  EXPECT_TRUE(result.termination.succeeded()) << result.standardOutput;
}

TEST_F(LaunchctlTest, AnInstanceThatIgnoresTerminationIsKilledAfterTheTimeout) {
  auto agent = startAgent({"--ignore-term"});
  // The agent ignores SIGTERM, so the 100 ms run out and SIGKILL follows. It was not started by
  // the bus either, so without the last argument `stopInstance` also stops instances started by
  // hand.
  EXPECT_TRUE(stopInstance(agent->pid(), LAUNCHD_TEST_AGENT, std::chrono::milliseconds(100)));
  EXPECT_EQ(agent->waitUntilExit(),
            (ProcessTermination{ProcessTermination::Reason::uncaughtSignal, SIGKILL}));
}

TEST_F(LaunchctlTest, AProcessRunningAnotherProgramOrNotStartedByTheBusIsLeftAlone) {
  auto agent = startAgent();
  // True comes back although nothing was stopped: the process runs another program than the one
  // named. The next call names the right program but asks for bus activated instances only. The
  // result alone therefore does not tell whether a process ended, which is why `isRunning` is
  // checked afterwards.
  EXPECT_TRUE(stopInstance(agent->pid(), "/usr/bin/true", std::chrono::milliseconds(100)));
  EXPECT_TRUE(stopInstance(agent->pid(), LAUNCHD_TEST_AGENT, std::chrono::milliseconds(100),
                           Instances::busActivated));
  EXPECT_TRUE(agent->isRunning());
  agent->kill();
  agent->waitUntilExit();
}

TEST(LaunchctlPath, IsTheToolsFoldersUnlessOverridden) {
  EXPECT_EQ(launchctlPath(), platformToolsDirectory() / "launchctl");
  // The override stays in force beyond this call, so it is cleared with `std::nullopt` below;
  // otherwise later callers in this process would still get it.
  setLaunchctlPath(LAUNCHCTL_PROGRAM);
  EXPECT_EQ(launchctlPath(), LAUNCHCTL_PROGRAM);
  setLaunchctlPath(std::nullopt);
  EXPECT_EQ(launchctlPath(), platformToolsDirectory() / "launchctl");
}

}  // namespace
}  // namespace tarvix::launchd
