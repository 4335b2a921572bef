// A loaded agent on a real bus daemon: the daemon starts the agent's program from the service file,
// even from a path with spaces, quotes, a backslash and a dollar sign, and unload stops it, and only
// it: a copy of the program started by hand keeps running.
#include "CommonTesting/Eventually.h"
#include "Launchd/Launchd.h"

#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace tarvix::launchd {
namespace {

namespace fs = std::filesystem;

using testing::eventually;

// Ends a process the test started by hand, however the test ends.
struct KillOnExit {
  std::shared_ptr<Process> process;
  ~KillOnExit() {
    process->kill();
    process->waitUntilExit();
  }
};

// An agent whose Program is a copy of the test agent in the temporary home, in a folder whose name
// the service file has to quote.
class Activation : public ::testing::Test {
 protected:
  Activation() {
    fs::create_directories(program.parent_path());
    fs::copy_file(LAUNCHD_TEST_AGENT, program);
    fs::create_directories(plist.parent_path());
    PropertyList(PropertyListDictionary{{"Label", kService},
                                        {"Program", program.string()},
                                        {"MachServices", PropertyListDictionary{{kService, true}}}})
        .writeFile(plist, PropertyListFormat::xml);
  }

  ProcessResult launchctl(const std::string& command) const {
    return Process::run({.executable = LAUNCHCTL_PROGRAM,
                         .arguments = {command, plist.string()},
                         .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
  }

  // Asks the daemon to start the service. The agent never takes the name, so the request waits
  // until the agent is stopped.
  std::shared_ptr<Process> activate() const {
    return Process::launch(
        {.executable = "/usr/bin/busctl",
         .arguments = {"--address=" + bus.address(), "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "StartServiceByName", "su", kService, "0"}});
  }

  static constexpr char kService[] = "com.orvan.tarvix.xpcservice";
  testing::TemporaryHome home;
  testing::PrivateBus bus;
  const fs::path program = home.path() / "Apps" / "Tarvix \"beta\" it's \\ $HOME" / "agent";
  const fs::path plist = home.path() / "Library" / "LaunchAgents" / "com.orvan.tarvix.xpcservice.plist";
};

TEST_F(Activation, TheDaemonStartsTheProgramOfALoadedAgentAndUnloadStopsIt) {
  ASSERT_TRUE(launchctl("load").termination.succeeded());
  auto start = activate();
  ASSERT_TRUE(eventually([&] { return runningInstances(program).size() == 1; }));

  const auto unload = launchctl("unload");
  EXPECT_TRUE(unload.termination.succeeded()) << unload.standardOutput;
  EXPECT_TRUE(runningInstances(program).empty());
  EXPECT_FALSE(start->waitUntilExit().succeeded());
}

TEST_F(Activation, UnloadStopsTheActivatedInstanceAndLeavesOneStartedByHand) {
  ASSERT_TRUE(launchctl("load").termination.succeeded());
  auto start = activate();
  ASSERT_TRUE(eventually([&] { return runningInstances(program).size() == 1; }));
  const auto activated = runningInstances(program);
  // Started by hand on the same bus: being a client of the bus does not make it the service.
  auto byHand = Process::launch(
      {.executable = program,
       .environment = ProcessEnvironment{{"PATH", "/usr/bin"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
  const KillOnExit killOnExit{byHand};
  ASSERT_TRUE(eventually([&] { return runningInstances(program).size() == 2; }));
  EXPECT_EQ(runningInstances(program, Instances::busActivated), activated);

  const auto unload = launchctl("unload");
  EXPECT_TRUE(unload.termination.succeeded()) << unload.standardOutput;
  EXPECT_FALSE(start->waitUntilExit().succeeded());
  EXPECT_EQ(runningInstances(program), std::vector<pid_t>{byHand->pid()});
  EXPECT_TRUE(byHand->isRunning());
}

// A Program that is a script runs as its interpreter, so its executable never names it: unload still
// stops the instance that activation started, and leaves the same script started by hand, and what
// the instance started is not taken for it.
TEST_F(Activation, UnloadStopsAnActivatedScriptAndLeavesOneStartedByHand) {
  const auto script = home.path() / "Apps" / "agent script.sh";
  std::ofstream(script) << "#!/bin/sh\nwhile :; do /bin/sleep 0.1; done\n";
  fs::permissions(script, fs::perms::owner_all);
  PropertyList(PropertyListDictionary{{"Label", kService},
                                      {"Program", script.string()},
                                      {"MachServices", PropertyListDictionary{{kService, true}}}})
      .writeFile(plist, PropertyListFormat::xml);
  ASSERT_TRUE(launchctl("load").termination.succeeded());
  auto start = activate();
  ASSERT_TRUE(eventually([&] { return runningInstances(script, Instances::busActivated).size() == 1; }));
  auto byHand =
      Process::launch({.executable = script, .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
  const KillOnExit killOnExit{byHand};
  const auto activated = runningInstances(script, Instances::busActivated);
  EXPECT_TRUE(runningInstances(script).empty()) << "a script's executable is its interpreter";

  const auto unload = launchctl("unload");
  EXPECT_TRUE(unload.termination.succeeded()) << unload.standardOutput;
  EXPECT_FALSE(start->waitUntilExit().succeeded());
  EXPECT_TRUE(runningInstances(script, Instances::busActivated).empty());
  EXPECT_EQ(::kill(activated.at(0), 0), -1) << "the activated script still runs";
  EXPECT_TRUE(byHand->isRunning());
}

}  // namespace
}  // namespace tarvix::launchd
