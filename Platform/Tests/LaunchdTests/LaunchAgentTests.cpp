// The launch agent's property list, its home folder, bus names and the service file's Exec line.
#include "Launchd/Launchd.h"
#include "Launchd/ServiceFile.h"

#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

namespace tarvix::launchd {
namespace {

// Checks how a property list becomes a launch agent and how that agent becomes a bus service file.
// The refusal table starts each row from this one valid dictionary and spoils a single key, so a
// wrong message points at the rule for that key. The other tests pass strings straight to the bus
// name check, the home folder lookup and the Exec quoting, and compare exact results, since the
// service file is read by another program.
PropertyListDictionary validAgent() {
  return {{"Label", "com.orvan.tarvix.xpcservice"},
          {"Program", "/Applications/TarvixService.app/Contents/MacOS/TarvixService"},
          {"MachServices", PropertyListDictionary{{"com.orvan.tarvix.xpcservice", true}}}};
}

TEST(LaunchAgent, ReadsTheThreeKeys) {
  const auto agent = LaunchAgent::fromPropertyList(validAgent());
  EXPECT_EQ(agent.label, "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(agent.machServiceName, "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(agent.program, "/Applications/TarvixService.app/Contents/MacOS/TarvixService");
}

struct BadAgent {
  const char* what;
  PropertyListDictionary agent;
  std::string message;
};

TEST(LaunchAgent, RefusesEveryMissingUnknownOrWrongKindKey) {
  // Each call works on its own fresh dictionary. Assigning through the key replaces a value that
  // is there and adds one that is not, which is how the "RunAtLoad" row gets its extra key.
  auto with = [](const std::string& key, PropertyList value) {
    auto agent = validAgent();
    agent[key] = std::move(value);
    return agent;
  };
  auto without = [](const std::string& key) {
    auto agent = validAgent();
    agent.erase(key);
    return agent;
  };
  // Each row has one defect, so its message does not depend on the order of the checks. The line
  // break row shows why control characters matter: written into a service file,
  // "/bin/x\nName=org.other.Service" would end the Exec line and begin a second Name entry.
  const std::vector<BadAgent> cases = {
      {"no label", without("Label"), "The key \"Label\" is missing."},
      {"no services", without("MachServices"), "The key \"MachServices\" is missing."},
      {"no program", without("Program"), "The key \"Program\" is missing."},
      {"label not text", with("Label", 7), "The key \"Label\" must be a string."},
      {"empty label", with("Label", ""), "The key \"Label\" must not be empty."},
      {"program not text", with("Program", true), "The key \"Program\" must be a string."},
      {"services not a dictionary", with("MachServices", "com.orvan.tarvix.xpcservice"),
       "The key \"MachServices\" must be a dictionary."},
      {"no service", with("MachServices", PropertyListDictionary{}),
       "\"MachServices\" must name exactly one service."},
      {"two services", with("MachServices", PropertyListDictionary{{"a.b", true}, {"a.c", true}}),
       "\"MachServices\" must name exactly one service."},
      {"service off", with("MachServices", PropertyListDictionary{{"a.b", false}}),
       "The service \"a.b\" in \"MachServices\" must map to true."},
      {"service not a flag", with("MachServices", PropertyListDictionary{{"a.b", "yes"}}),
       "The service \"a.b\" in \"MachServices\" must map to true."},
      {"bad service name", with("MachServices", PropertyListDictionary{{"tarvix", true}}),
       "\"tarvix\" in \"MachServices\" is not a valid service name."},
      {"relative program", with("Program", "bin/TarvixService"), "\"Program\" must be an absolute path."},
      {"line break in program", with("Program", "/bin/x\nName=org.other.Service"),
       "\"Program\" must not contain control characters."},
      {"tab in program", with("Program", "/bin/x\ty"), "\"Program\" must not contain control characters."},
      {"extra key", with("RunAtLoad", true), "The key \"RunAtLoad\" is not supported."},
  };
  for (const auto& bad : cases) {
    try {
      LaunchAgent::fromPropertyList(bad.agent);
      // Recorded without leaving the loop, so the rows after it still run.
      ADD_FAILURE() << bad.what << ": accepted";
    } catch (const LaunchdError& error) {
      EXPECT_EQ(error.what(), bad.message) << bad.what;
    }
  }
  EXPECT_THROW(LaunchAgent::fromPropertyList(PropertyList("not a dictionary")), LaunchdError);
}

TEST(LaunchAgent, BusNames) {
  // An underscore may start an element; digits and hyphens may follow later in one.
  for (const char* name : {"com.orvan.tarvix.xpcservice", "a.b", "a_1.b-2", "_x.y"}) {
    EXPECT_TRUE(isValidWellKnownBusName(name)) << name;
  }
  // Refused in turn: nothing at all, a single element, a unique connection name, empty elements in
  // three places, an element starting with a digit, and three characters outside the allowed set.
  for (const char* name : {"", "tarvix", ":1.42", "a..b", ".a.b", "a.b.", "a.1b", "a.b c", "a.b/c", "ä.b"}) {
    EXPECT_FALSE(isValidWellKnownBusName(name)) << name;
  }
  // The limit is 255 bytes: "a." and 253 letters make exactly 255, one letter more makes 256.
  EXPECT_TRUE(isValidWellKnownBusName("a." + std::string(253, 'b')));
  EXPECT_FALSE(isValidWellKnownBusName("a." + std::string(254, 'b')));
}

TEST(LaunchAgent, HomeIsTheFolderAboveLibraryLaunchAgents) {
  EXPECT_EQ(homeOfLaunchAgent("/home/ann/Library/LaunchAgents/x.plist"), "/home/ann");
  EXPECT_EQ(homeOfLaunchAgent("/home/ann/Library/./LaunchAgents/x.plist"), "/home/ann");
  // A relative path is resolved against the working directory, so with Library directly in it the
  // home is that directory itself.
  const auto relative = homeOfLaunchAgent("Library/LaunchAgents/x.plist");
  EXPECT_EQ(relative, std::filesystem::current_path().lexically_normal());
  EXPECT_THROW(homeOfLaunchAgent("/home/ann/LaunchAgents/x.plist"), LaunchdError);
  EXPECT_THROW(homeOfLaunchAgent("/home/ann/Library/x.plist"), LaunchdError);
  EXPECT_THROW(homeOfLaunchAgent("x.plist"), LaunchdError);
}

TEST(ServiceFile, ExecQuotesWhatTheDaemonWouldSplitOrUnescape) {
  using detail::execArgument;
  EXPECT_EQ(execArgument("/a/TarvixService.app/Contents/MacOS/Tarvix_Service-1+2"),
            "/a/TarvixService.app/Contents/MacOS/Tarvix_Service-1+2");
  EXPECT_EQ(execArgument("/home/a b/x"), "\"/home/a b/x\"");
  EXPECT_EQ(execArgument("/h/it's"), "\"/h/it's\"");
  // The shell escape's backslash is itself doubled for the desktop entry.
  EXPECT_EQ(execArgument("/h/\"q\""), "\"/h/\\\\\"q\\\\\"\"");
  // One backslash becomes two for the shell-style quoting, and each of those is doubled again for
  // the desktop entry, which gives four between the quotes.
  EXPECT_EQ(execArgument("/h/\\"), "\"/h/\\\\\\\\\"");
  EXPECT_EQ(execArgument("/h/$HOME`x`"), "\"/h/\\\\$HOME\\\\`x\\\\`\"");
}

TEST(ServiceFile, TextNamesTheServiceAndItsProgram) {
  // The label does not appear in the text; Name comes from the service name. The program path
  // follows the script as `$0`, so it is never part of the script's own text, and `exec` keeps the
  // process id that `$$` recorded.
  LaunchAgent agent{"label", "com.orvan.tarvix.xpcservice", "/opt/TarvixService"};
  EXPECT_EQ(
      detail::serviceFileText(agent),
      "[D-BUS Service]\nName=com.orvan.tarvix.xpcservice\nExec=/bin/sh -c 'TARVIX_ACTIVATED_PID=$$ "
      "TARVIX_ACTIVATED_PROGRAM=\"$0\"; export TARVIX_ACTIVATED_PID TARVIX_ACTIVATED_PROGRAM; exec \"$0\"' "
      "/opt/TarvixService\n");
}

}  // namespace
}  // namespace tarvix::launchd
