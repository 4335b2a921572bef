// A loaded agent on a real bus daemon: the daemon starts the agent's program from the service file,
// even from a path with spaces, quotes, a backslash and a dollar sign, and unload stops it.
#include "TestSupport/Eventually.h"
#include "Launchd/Launchd.h"

#include "BusTesting/PrivateBus.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "TestSupport/TemporaryHome.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix::launchd {
namespace {

namespace fs = std::filesystem;

using testing::eventually;

TEST(Activation, TheDaemonStartsTheProgramOfALoadedAgentAndUnloadStopsIt) {
  testing::TemporaryHome home;
  testing::PrivateBus bus;
  const auto folder = home.path() / "Apps" / "Tarvix \"beta\" it's \\ $HOME";
  fs::create_directories(folder);
  const auto program = folder / "agent";
  fs::copy_file(LAUNCHD_TEST_AGENT, program);

  const auto plist = home.path() / "Library" / "LaunchAgents" / "com.orvan.tarvix.xpcservice.plist";
  fs::create_directories(plist.parent_path());
  PropertyList(PropertyListDictionary{{"Label", "com.orvan.tarvix.xpcservice"},
                                      {"Program", program.string()},
                                      {"MachServices", PropertyListDictionary{{"com.orvan.tarvix.xpcservice", true}}}})
      .writeFile(plist, PropertyListFormat::xml);
  const auto launchctl = [&](const std::string& command) {
    return Process::run({.executable = LAUNCHCTL_PROGRAM,
                         .arguments = {command, plist.string()},
                         .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
  };
  ASSERT_TRUE(launchctl("load").termination.succeeded());

  // The agent never takes the name, so the start request waits until the agent is stopped.
  auto start = Process::launch({.executable = "/usr/bin/busctl",
                                .arguments = {"--address=" + bus.address(), "call", "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
                                              "su", "com.orvan.tarvix.xpcservice", "0"}});
  ASSERT_TRUE(eventually([&] { return runningInstances(program).size() == 1; }));

  const auto unload = launchctl("unload");
  EXPECT_TRUE(unload.termination.succeeded()) << unload.standardOutput;
  EXPECT_TRUE(runningInstances(program).empty());
  EXPECT_FALSE(start->waitUntilExit().succeeded());
}

}  // namespace
}  // namespace tarvix::launchd
