// The System Settings stand-in: which pane an address names, the installed extensions and their
// switch states as the pluginkit stand-in answers them, and the program itself on a private bus in a
// temporary bundle tree: one instance, the pane each address names, and switches that grant and revoke.
#include "Accessibility/AXTrust.h"
#include "Bus/Connection.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/Eventually.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "SettingsPeer/SettingsControl.h"
#include "SettingsPeer/SettingsState.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvix::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BundleKind;

TEST(SettingsAddressTest, EachAddressNamesItsPane) {
  // The query decides for the security address: alone, or with Privacy_Camera, it names no pane.
  // For the Extensions address the query makes no difference. The https case holds the Extensions
  // name but has another scheme, so it names none.
  const std::vector<std::pair<std::string, std::optional<SettingsPane>>> cases = {
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
       SettingsPane::accessibility},
      {"x-apple.systempreferences:com.apple.ExtensionsPreferences", SettingsPane::extensions},
      {"x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
       "com.apple.dt.Xcode.extension.source-editor",
       SettingsPane::extensions},
      {"x-apple.systempreferences:com.apple.preference.security", std::nullopt},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", std::nullopt},
      {"x-apple.systempreferences:", std::nullopt},
      {"https://example.com/com.apple.ExtensionsPreferences", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, pane] : cases) EXPECT_EQ(paneForAddress(address), pane) << address;
}

// Runs the real tool as a process of its own, so its answer shows what setEnabled left in the file
// and not what this process remembers. The check is an EXPECT because an ASSERT cannot be used in
// a function that returns a value.
std::string pluginkit(const std::string& identifier) {
  const auto result = Process::run({.executable = fs::path(TARVIX_MAC_TOOLS_DIR) / "pluginkit",
                                    .arguments = {"-m", "-A", "-i", identifier}});
  EXPECT_TRUE(result.termination.succeeded()) << result.standardError;
  return result.standardOutput;
}

TEST(ExtensionStatesTest, PluginkitAnswersWhatTheSwitchesSay) {
  testing::BundleTree tree;
  const auto extensions = installedExtensions(tree.root());
  // Has to stop the test on failure, since front() of an empty vector is undefined.
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions.front().bundleIdentifier, "com.orvan.tarvix.editor");
  EXPECT_EQ(extensions.front().name, "Tarvix");
  EXPECT_EQ(extensions.front().version, "1.0.0");
  EXPECT_EQ(extensions.front().path, tree.bundle(BundleKind::extension));

  // Never switched: nothing; on: "+"; off again: "-"; another extension stays unknown.
  EXPECT_EQ(pluginkit("com.orvan.tarvix.editor"), "");
  // The version stored here is the one pluginkit prints in brackets: 1.0.0 from the bundle becomes
  // "(1.0.0)" in its line.
  ExtensionStates::setEnabled(extensions.front(), true);
  EXPECT_TRUE(ExtensionStates::isEnabled("com.orvan.tarvix.editor"));
  EXPECT_EQ(pluginkit("com.orvan.tarvix.editor"), "+    com.orvan.tarvix.editor(1.0.0)\n");
  EXPECT_EQ(pluginkit("com.orvan.tarvix.other"), "");
  ExtensionStates::setEnabled(extensions.front(), false);
  EXPECT_FALSE(ExtensionStates::isEnabled("com.orvan.tarvix.editor"));
  EXPECT_EQ(pluginkit("com.orvan.tarvix.editor"), "-    com.orvan.tarvix.editor(1.0.0)\n");
}

TEST(ExtensionStatesTest, AFolderWithoutApplicationsOrAnExtensionWithoutIdentifierListsNothing) {
  testing::BundleTreeContents contents;
  // The key is erased before the tree is built from these contents, so the extension bundle on
  // disk never has an identifier.
  contents.extension.erase("CFBundleIdentifier");
  testing::BundleTree tree(contents);
  EXPECT_TRUE(installedExtensions(tree.root()).empty());
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(installedExtensions(tree.root() / "missing").empty());
}

// The program, placed in the tree's tools folder as the build places it beside the bundles.
class SystemSettingsProgramTest : public ::testing::Test {
 protected:
  // main looks for applications in the parent of its tools folder. With the copy in
  // <root>/PlatformTools, that parent is the tree's root, where the test bundles lie.
  void SetUp() override {
    fs::create_directories(program().parent_path());
    fs::copy_file(SYSTEM_SETTINGS, program());
    fs::permissions(program(), fs::perms::owner_all);
    environment = currentProcessEnvironment();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    // Puts the programs on the test's own bus, so the instance check in main meets only instances
    // that this test started.
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  }
  // Ends and reaps every program still running. This happens before the fixture's members go, so
  // no program outlives the bus or the folder it was started from.
  void TearDown() override {
    for (auto& process : started) {
      if (process->isRunning()) process->terminate();
      process->waitUntilExit();
    }
  }
  fs::path program() const { return tree.root() / "PlatformTools" / "SystemSettings"; }
  // The process is also kept in `started`, so TearDown ends it even if the test drops the returned
  // pointer or stops early.
  std::shared_ptr<Process> open(const std::string& address) {
    started.push_back(Process::launch({.executable = program(),
                                       .arguments = {address},
                                       .environment = environment,
                                       .standardError = StandardError::inherit}));
    return started.back();
  }
  // A failed call gives an empty text, not a failure: right after a launch the program may not
  // have its name on the bus yet, and shows() simply asks again.
  std::string describe() {
    try {
      return call("Describe", {}).at(0).get<std::string>();
    } catch (const std::exception&) {
      return {};
    }
  }
  bus::Arguments call(const char* member, bus::Arguments arguments) {
    bus::MethodCall call{control::name, control::objectPath, control::interfaceName, member,
                         std::move(arguments)};
    // The call runs on the client's own thread while the test thread blocks in wait(), for at most
    // the 10 s the call allows.
    return spawn(thread, connection->call(std::move(call), bus::Timeout::after(10s))).wait();
  }
  // Compares the whole description, so an unexpected extra switch or another order fails too. The
  // 30 s cover the program's start as well as a refresh.
  bool shows(const std::string& text) {
    return testing::eventually([&] { return describe() == text; }, 30s, 50ms);
  }

  testing::BundleTree tree;
  testing::PrivateBus bus;
  // Initialised from `bus`, so it has to stay declared after it; being destroyed in reverse order,
  // it also goes first.
  std::shared_ptr<bus::Connection> connection = bus.connect();
  ExecutorRef thread = makeDedicatedThread("settings-client");
  ProcessEnvironment environment;
  std::vector<std::shared_ptr<Process>> started;
};

TEST_F(SystemSettingsProgramTest, OneInstanceShowsThePaneEachAddressNamesAndItsSwitchesGrant) {
  // Recorded before the launch, so the first list the window reads already has the entry.
  AXTrustList::recordRequest("com.example.asker", "Asker");
  auto first = open("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  ASSERT_TRUE(shows("pane accessibility\nswitch Asker off\n")) << describe();
  // A program that asks while the window is open shows up.
  AXTrustList::recordRequest("com.example.later", "Later");
  ASSERT_TRUE(shows("pane accessibility\nswitch Asker off\nswitch Later off\n")) << describe();

  EXPECT_TRUE(call("Click", {"Asker"}).at(0).get<bool>());
  EXPECT_TRUE(shows("pane accessibility\nswitch Asker on\nswitch Later off\n")) << describe();
  EXPECT_TRUE(AXTrustList::isGranted("com.example.asker"));
  // A title without a switch is answered with false, not with an error.
  EXPECT_FALSE(call("Click", {"Nobody"}).at(0).get<bool>());
  // A grant made elsewhere (axtrust) shows on the switch.
  AXTrustList::grant("com.example.later");
  // Nothing tells the window about this grant. It is found by the timed refresh, which is why the
  // text is polled for.
  EXPECT_TRUE(shows("pane accessibility\nswitch Asker on\nswitch Later on\n")) << describe();

  // A second start hands its address to the running one and ends.
  auto second = open(
      "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
      "com.apple.dt.Xcode.extension.source-editor");
  // The running instance owns the bus name, so main passes the address on and returns 0 before it
  // makes a window.
  EXPECT_EQ(second->waitUntilExit().status, 0);
  ASSERT_TRUE(shows("pane extensions\nswitch Tarvix off\n")) << describe();
  EXPECT_TRUE(call("Click", {"Tarvix"}).at(0).get<bool>());
  EXPECT_TRUE(shows("pane extensions\nswitch Tarvix on\n")) << describe();
  // Follows one click all the way: the switch's handler calls setEnabled, that writes the states
  // file, and pluginkit reads the file from another process.
  EXPECT_EQ(pluginkit("com.orvan.tarvix.editor"), "+    com.orvan.tarvix.editor(1.0.0)\n");

  // An address of no pane leaves the pane as it is.
  auto third = open("x-apple.systempreferences:com.apple.preference.general");
  // main reports on standard error that the address has no pane, yet still hands it over and ends
  // with 0.
  EXPECT_EQ(third->waitUntilExit().status, 0);
  EXPECT_TRUE(shows("pane extensions\nswitch Tarvix on\n")) << describe();

  const auto picture = tree.root() / "settings.png";
  EXPECT_TRUE(call("Screenshot", {picture.string()}).at(0).get<bool>());
  // Checks only that a picture was written, not what it shows.
  EXPECT_GT(fs::file_size(picture), 0u);
  // The later starts did not replace the first process: it is the one that answered throughout.
  EXPECT_TRUE(first->isRunning());
}

}  // namespace
}  // namespace tarvix::settings
