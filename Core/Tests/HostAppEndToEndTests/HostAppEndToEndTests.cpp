// The built host app end to end, in a temporary bundle tree and HOME on a private bus, beside a copy
// of the platform's tools folder (the project's launchctl behind a wrapper that records its runs, the
// pluginkit and osascript stand-ins, the System Settings stand-in) and with the stand-in agent served by
// Peers/MakerService:
// - the first start writes the defaults and the launch agent, loads it and runs the key-binding step;
//   the overlay downloads and verifies the agent; "重置环境" reloads the agent and its check starts the
//   built service through bus activation, which reads "运行正常"; a second start runs no launchctl;
// - from a HOME where nothing is granted, the guide's buttons open the settings stand-in on the pane
//   they name, its switches turn the status ready, a revoke turns it red again at the next check, and
//   "重启 Xcode" quits the stand-in Xcode through the osascript stand-in and opens it again.
// The app is driven through its test hooks (app/HostAppTestHooks.h). The offscreen PNGs of the guide,
// the settings tab and the overlay come from HostAppViewsTests.
#include "Accessibility/AXTrust.h"
#include "AppKit/NSWorkspace.h"
#include "Bus/Connection.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/Eventually.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "Foundation/UserDefaults.h"
#include "HostApp/KeyBindings.h"
#include "Launchd/Launchd.h"
#include "MakerServiceCore/AgentDownloads.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "SettingsPeer/SettingsControl.h"
#include "SettingsPeer/SettingsState.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Keys = UserDefaultPreferenceKeys;
using testing::BundleKind;

constexpr char kServiceName[] = "com.orvan.tarvix.xpcservice";
constexpr char kNextCommand[] = "com.orvan.tarvix.editor.Tarvix.NextSuggestionCommand";
constexpr char kExtensionIdentifier[] = "com.orvan.tarvix.editor";

std::string contents(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::string line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) all.push_back(line);
  return all;
}

// A hard link where the file system allows one (the service binary is large), a copy otherwise.
void place(const fs::path& program, const fs::path& at) {
  std::error_code error;
  fs::create_hard_link(program, at, error);
  if (error) fs::copy_file(program, at);
}

// The tools folder beside the tree: the build's tools, with launchctl behind the recording wrapper.
void placePlatformTools(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(PLATFORM_TOOLS_DIR)) {
    if (!entry.is_regular_file()) continue;
    const auto name = entry.path().filename();
    place(name == "launchctl" ? fs::path(RECORDING_LAUNCHCTL) : entry.path(), folder / name);
  }
}

PropertyList keyBindingsWithNextSuggestion() {
  PropertyListDictionary next{{"Title", "Next Suggestion"}, {"CommandID", kNextCommand}};
  PropertyListDictionary build{{"Title", "Build"}, {"CommandID", "Xcode.Build"}};
  return PropertyListDictionary{
      {"Menu Key Bindings",
       PropertyListDictionary{{"Key Bindings", PropertyListArray{build, next}}, {"Version", 3}}}};
}

// One run of the host app: its standard output and error go to a file the test reads, commands go
// to its standard input.
class HostAppRun {
 public:
  HostAppRun(const fs::path& program, fs::path output) : output_(std::move(output)) {
    process_ = Process::launch(
        {.executable = "/bin/sh",
         .arguments = {"-c", "exec \"$0\" >> \"$1\" 2>&1", program.string(), output_.string()},
         .standardInput = StandardInput::pipe,
         .standardOutput = StandardOutput::discard,
         .standardError = StandardError::inherit});
  }
  ~HostAppRun() {
    if (!process_->isRunning()) return;
    process_->terminate();
    process_->waitUntilExit();
  }

  std::string output() const { return contents(output_); }
  /// Waits, bounded, for a line of output that starts with `prefix`, after the first `after` lines.
  bool waitForLine(const std::string& prefix, std::size_t after = 0,
                   std::chrono::milliseconds timeout = 60s) const {
    return testing::eventually([&] { return lineIndex(prefix, after).has_value(); }, timeout, 20ms);
  }
  std::optional<std::size_t> lineIndex(const std::string& prefix, std::size_t after = 0) const {
    const auto all = lines(output());
    for (std::size_t i = after; i < all.size(); ++i) {
      if (all[i].starts_with(prefix)) return i;
    }
    return std::nullopt;
  }
  std::size_t lineCount() const { return lines(output()).size(); }
  void command(const std::string& line) { EXPECT_TRUE(process_->writeInput(line + "\n")) << line; }
  /// Quits the app and waits for it, bounded.
  bool quit() {
    command("quit");
    return testing::eventually([&] { return !process_->isRunning(); }, 30s, 20ms);
  }

 private:
  fs::path output_;
  std::shared_ptr<Process> process_;
};

class HostAppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents->serveExecutableFile(std::string(maker::kSaaSAgentVersion), COMPLETION_AGENT_PROGRAM);
    place(HOST_APP_PROGRAM, environment.bundles().executable(BundleKind::host));
    place(TARVIX_SERVICE_PROGRAM, environment.bundles().executable(BundleKind::service));
    placePlatformTools(environment.bundles().root() / "PlatformTools");
    if (!std::getenv("QT_QPA_PLATFORM")) environment.setVariable("QT_QPA_PLATFORM", "offscreen");
  }
  // What a person grants in the settings stand-in, written as it writes it: the service trusted, the
  // extension switched on.
  void grantEverything() {
    const auto trusted = Process::run({.executable = AXTRUST_PROGRAM, .arguments = {"grant", kServiceName}});
    ASSERT_TRUE(trusted.termination.succeeded()) << trusted.standardError;
    const auto extensions = settings::installedExtensions(environment.bundles().root());
    ASSERT_EQ(extensions.size(), 1u);
    settings::ExtensionStates::setEnabled(extensions.front(), true);
  }
  void TearDown() override {
    // What the guide's buttons started (the settings stand-in, an Xcode opened again), by process id;
    // the host app that could open Xcode again has ended with the test's body.
    const fs::path settingsProgram = environment.bundles().root() / "PlatformTools" / "SystemSettings";
    for (const auto& program : {settingsProgram, xcodeProgram()}) {
      for (pid_t pid : launchd::runningInstances(program)) launchd::stopInstance(pid, program, 5s);
    }
    if (HasFailure()) {
      std::cerr << "The host app's output:\n"
                << contents(outputPath()) << "\nThe bus's log:\n"
                << contents(bus.logPath());
    }
    bus.stop();
  }

  fs::path outputPath() const { return environment.home() / "host-app.log"; }
  fs::path xcodeProgram() {
    return environment.bundles().root() / "Xcode.app" / "Contents" / "MacOS" / "Xcode";
  }
  fs::path agentPlist() const {
    return environment.home() / "Library" / "LaunchAgents" / (std::string(kServiceName) + ".plist");
  }
  std::string launchctlRuns() const { return contents(environment.home() / "launchctl-runs.log"); }
  std::vector<std::string> launchctlCommands() const {
    std::vector<std::string> commands;
    for (const auto& line : lines(launchctlRuns())) {
      if (line.starts_with("run ")) commands.push_back(line.substr(4));
    }
    return commands;
  }
  fs::path hostProgram() { return environment.bundles().executable(BundleKind::host); }
  fs::path serviceProgram() { return environment.bundles().executable(BundleKind::service); }
  std::vector<pid_t> serviceInstances() {
    return launchd::runningInstances(serviceProgram(), launchd::Instances::busActivated);
  }

  testing::MakerServiceEnvironment environment{BundleKind::host};
  std::shared_ptr<maker::AgentDownloads> agents = maker::AgentDownloads::install(environment.server());
  testing::PrivateBus bus{environment.home()};
};

TEST_F(HostAppEndToEndTest, StartUpDownloadResetAndASecondStart) {
  grantEverything();
  fs::create_directories(KeyBindings::keyBindingsPath().parent_path());
  keyBindingsWithNextSuggestion().writeFile(KeyBindings::keyBindingsPath(), PropertyListFormat::xml);
  const auto plistPath = agentPlist().string();

  {
    SCOPED_TRACE("first start");
    HostAppRun app(hostProgram(), outputPath());
    ASSERT_TRUE(app.waitForLine("start-up done"));

    // The defaults, the launch agent written and loaded with PATH=/usr/bin alone, the build stored.
    UserDefaults::resetForTesting();
    EXPECT_EQ(value(*sharedUserDefaults(), &Keys::currentVersion), "1.0.0");
    EXPECT_EQ(value(*sharedUserDefaults(), &Keys::realtimeSuggestionDebounce), 0.2);
    EXPECT_TRUE(value(*sharedUserDefaults(), &Keys::realtimeSuggestionToggle));
    const auto agent = launchd::LaunchAgent::read(agentPlist());
    EXPECT_EQ(agent.label, kServiceName);
    EXPECT_EQ(agent.machServiceName, kServiceName);
    EXPECT_EQ(agent.program, serviceProgram());
    EXPECT_EQ(launchctlCommands(), std::vector<std::string>{"load " + plistPath});
    const auto runs = launchctlRuns();
    EXPECT_NE(runs.find("env PATH=/usr/bin\n"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("env HOME="), std::string::npos) << runs;
    EXPECT_TRUE(fs::exists(launchd::busServiceFile(environment.home(), kServiceName)));
    const auto stored = UserDefaults::standard()->object("LastLaunchAgentVersion");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->serialize(PropertyListFormat::xml),
              PropertyList(std::int64_t{1}).serialize(PropertyListFormat::xml));

    // The key-binding step gave the extension's command its shortcut and kept the rest.
    const auto bindings = PropertyList::readFile(KeyBindings::keyBindingsPath());
    const auto& list = *bindings.find("Menu Key Bindings")->find("Key Bindings")->get<PropertyListArray>();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].find("Keyboard Shortcut"), nullptr);
    ASSERT_NE(list[1].find("Keyboard Shortcut"), nullptr);
    EXPECT_EQ(*list[1].find("Keyboard Shortcut")->get<std::string>(), "^@.");

    // The overlay covers the page while the agent downloads, then the agent lies verified in the home.
    ASSERT_TRUE(app.waitForLine("overlay ready | 完成！"));
    EXPECT_LT(app.lineIndex("overlay shown").value_or(SIZE_MAX), app.lineIndex("overlay ready").value_or(0));
    const auto downloaded =
        environment.home() / ".tarvixforxcode" / std::string(maker::kSaaSAgentVersion) / "tarvix-macos-x64";
    const auto agentBytes = contents(COMPLETION_AGENT_PROGRAM);
    EXPECT_EQ(contents(downloaded), agentBytes);
    EXPECT_NE(contents(downloaded.parent_path() / ".agent-sha256").find(maker::sha256Hex(agentBytes)),
              std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(downloaded.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // "重置环境": unloaded and loaded again, then the check starts the service through activation.
    const auto before = serviceInstances();
    const auto mark = app.lineCount();
    app.command("press 重置环境");
    ASSERT_TRUE(app.waitForLine("pressed 重置环境", mark));
    ASSERT_TRUE(app.waitForLine("alert 重置成功！", mark));
    ASSERT_TRUE(app.waitForLine("status 运行正常", mark))
        << "service instances: " << serviceInstances().size();
    EXPECT_EQ(launchctlCommands(),
              (std::vector<std::string>{"load " + plistPath, "unload " + plistPath, "load " + plistPath}));
    const auto after = serviceInstances();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(std::find(before.begin(), before.end(), after.front()) == before.end());
    app.command("press 确定");
    EXPECT_TRUE(app.quit());
  }

  {
    SCOPED_TRACE("second start");
    const auto runsBefore = launchctlRuns();
    const auto mark = lines(contents(outputPath())).size();
    HostAppRun app(hostProgram(), outputPath());
    ASSERT_TRUE(app.waitForLine("start-up done", mark));
    ASSERT_TRUE(app.waitForLine("status 运行正常", mark));
    EXPECT_EQ(launchctlRuns(), runsBefore);
    EXPECT_TRUE(app.quit());
  }
}

// The settings stand-in as a script reaches it: its control interface on the bus.
class SettingsStandIn {
 public:
  explicit SettingsStandIn(const testing::PrivateBus& bus) : connection_(bus.connect()) {}

  /// What the window shows ("pane ..." and "switch ... on|off" lines); empty while none runs.
  std::string describe() {
    try {
      return call("Describe", {}).at(0).get<std::string>();
    } catch (const std::exception&) {
      return {};
    }
  }
  bool click(const std::string& title) { return call("Click", {title}).at(0).get<bool>(); }
  bool waitFor(const std::string& shown) {
    return testing::eventually([&] { return describe() == shown; }, 30s, 50ms);
  }

 private:
  bus::Arguments call(const char* member, bus::Arguments arguments) {
    bus::MethodCall call{settings::control::name, settings::control::objectPath,
                         settings::control::interfaceName, member, std::move(arguments)};
    return spawn(thread_, connection_->call(std::move(call), bus::Timeout::after(10s))).wait();
  }
  std::shared_ptr<bus::Connection> connection_;
  ExecutorRef thread_ = makeDedicatedThread("settings-client");
};

TEST_F(HostAppEndToEndTest, AFreshHomeTurnsReadyThroughTheGuideAndRedAgainAfterARevoke) {
  const auto xcodeProgram = this->xcodeProgram();
  fs::create_directories(xcodeProgram.parent_path());
  place(XCODE_PROGRAM, xcodeProgram);
  HostAppRun app(hostProgram(), outputPath());
  ASSERT_TRUE(app.waitForLine("start-up done"));
  ASSERT_TRUE(app.waitForLine("overlay ready | 完成！"));

  // Nothing granted: the reset's check starts the service, which asks for the Accessibility API.
  auto mark = app.lineCount();
  app.command("press 重置环境");
  ASSERT_TRUE(app.waitForLine("alert 重置成功！", mark));
  ASSERT_TRUE(app.waitForLine("lights 未授权 已启动 未添加", mark));
  EXPECT_FALSE(app.lineIndex("status 运行正常", mark));
  app.command("press 确定");

  // 打开辅助功能设置: the settings stand-in opens on the Accessibility pane, where the service asked.
  SettingsStandIn settings(bus);
  app.command("press 打开辅助功能设置");
  ASSERT_TRUE(settings.waitFor("pane accessibility\nswitch TarvixService off\n")) << settings.describe();
  ASSERT_TRUE(settings.click("TarvixService"));
  EXPECT_TRUE(settings.waitFor("pane accessibility\nswitch TarvixService on\n")) << settings.describe();
  EXPECT_TRUE(AXTrustList::isGranted(kServiceName));

  // 打开扩展设置: the running stand-in takes the address and shows the Extensions pane.
  app.command("press 打开扩展设置");
  ASSERT_TRUE(settings.waitFor("pane extensions\nswitch Tarvix off\n")) << settings.describe();
  ASSERT_TRUE(settings.click("Tarvix"));
  EXPECT_TRUE(settings.waitFor("pane extensions\nswitch Tarvix on\n")) << settings.describe();
  EXPECT_TRUE(settings::ExtensionStates::isEnabled(kExtensionIdentifier));

  // The next check shows all four lights ready.
  mark = app.lineCount();
  app.command("press 重置环境");
  ASSERT_TRUE(app.waitForLine("status 运行正常", mark));
  EXPECT_TRUE(app.waitForLine("lights 已授权 已启动 已添加", mark));
  app.command("press 确定");

  // A revoke in the Accessibility pane is red again at the next check.
  app.command("press 打开辅助功能设置");
  ASSERT_TRUE(settings.waitFor("pane accessibility\nswitch TarvixService on\n")) << settings.describe();
  ASSERT_TRUE(settings.click("TarvixService"));
  ASSERT_TRUE(settings.waitFor("pane accessibility\nswitch TarvixService off\n")) << settings.describe();
  mark = app.lineCount();
  app.command("press 重置环境");
  ASSERT_TRUE(app.waitForLine("lights 未授权 已启动 已添加", mark));
  EXPECT_FALSE(app.lineIndex("status 运行正常", mark));
  app.command("press 确定");

  // 重启 Xcode: the stand-in Xcode quits through the osascript stand-in and is opened again.
  auto firstXcode = Process::launch({.executable = xcodeProgram, .standardError = StandardError::inherit});
  // Announced among the running applications before the restart looks for it.
  auto connection = bus.connect();
  auto announced = [&] {
    const auto owner = spawn(makeDedicatedThread("xcode-name"),
                             connection->nameOwner(workspace_protocol::nameFor(firstXcode->pid())))
                           .wait();
    return owner.has_value();
  };
  ASSERT_TRUE(testing::eventually(announced, 30s, 50ms));
  const auto before = launchd::runningInstances(xcodeProgram);
  ASSERT_EQ(before.size(), 1u);
  app.command("press 重启 Xcode");
  std::vector<pid_t> after;
  const bool reopened = testing::eventually(
      [&] {
        after = launchd::runningInstances(xcodeProgram);
        return !after.empty() && std::find(after.begin(), after.end(), before.front()) == after.end();
      },
      30s, 50ms);
  EXPECT_FALSE(firstXcode->isRunning());
  ASSERT_TRUE(reopened) << "Xcode processes: " << after.size();
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace tarvix
