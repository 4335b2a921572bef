// The built TarvixService program on a private bus, started by activation after its launch agent was
// loaded with the project's launchctl: the status, permission, toggle and updater requests through the
// project's XPC client and by hand with busctl; garbage content and a wrong signature answered with an
// error while the service goes on; SIGTERM during a request; the diagnostic snapshot's signal; and a
// caller of another user refused.
#include "Accessibility/AXTrust.h"
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "Foundation/UserDefaults.h"
#include "Launchd/Launchd.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "XPCClient/AsyncXPCService.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <regex>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Keys = UserDefaultPreferenceKeys;
using testing::BundleKind;

// Tests the service as a process of its own, seen only from outside. Each test has its own home
// and private bus; SetUp points the process-wide bundle, logger and defaults at the test's set-up
// and loads the launch agent, after which the first request on the bus starts the program. Tests
// that need its process id or a special environment launch it themselves and wait until it owns
// its name. Results are read from the replies, the shared defaults, the list of running instances
// and the service's log files.
constexpr char kServiceName[] = "com.orvan.tarvix.xpcservice";
constexpr char kObjectPath[] = "/com/orvan/tarvix/xpcservice";
constexpr char kInterface[] = "com.orvan.tarvix.XPCServiceProtocol";
// Has to differ from the user running the tests. OtherUserTest has the bus admit this uid and runs
// busctl under it.
constexpr uid_t kOtherUser = 65534;

// A file that cannot be opened gives an empty string, so this can be used while printing the
// details of a failure.
std::string contents(const fs::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// The selection starts and ends at {0, 4}, where the cursor is too: a caret just before the "x",
// with nothing selected.
EditorContent sampleContent() {
  return {.content = "let x = 1\n",
          .lines = {"let x = 1\n"},
          .uti = "public.swift-source",
          .cursorPosition = {0, 4},
          .selections = {{{0, 4}, {0, 4}}},
          .tabSize = 4,
          .indentSize = 4,
          .usesTabsForIndentation = false};
}

template <class T>
NSError nsErrorOf(Task<T> task) {
  // Only an NSError is caught; another exception passes through and fails the test by itself. If
  // the task succeeds, a failure is recorded and an empty error returned, so the caller's own
  // checks still run.
  try {
    runOnMainUntilDone(std::move(task));
  } catch (const NSError& error) {
    return error;
  }
  ADD_FAILURE() << "no NSError";
  return NSError("", 0, "");
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  // The bus is built here, so whatever a derived fixture wants to change about it has to come in
  // as options.
  explicit ServiceProgramTest(testing::PrivateBus::Options options = {})
      : bus(home.path(), std::move(options)) {}

  // The agent is loaded last: from then on a request can start the service, and the verbose log
  // setting has to be stored by that time.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    Bundle::setMainForTesting(tree.bundle(BundleKind::host));
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    set(*sharedUserDefaults(), true, &Keys::tarvixVerboseLog);
    loadAgent();
  }
  // The bus's log is printed on failure only. The bus is stopped before the logger, the defaults
  // and the bundle are reset.
  void TearDown() override {
    if (HasFailure()) std::cerr << "The bus's log:\n" << contents(bus.logPath());
    bus.stop();
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    Bundle::setMainForTesting(std::nullopt);
  }

  fs::path agentPlist() const {
    return home.path() / "Library" / "LaunchAgents" / (std::string(kServiceName) + ".plist");
  }
  // The launch agent as the host app writes it, loaded with the built launchctl as the host app runs it.
  void loadAgent() {
    // The temporary home starts without this folder.
    fs::create_directories(agentPlist().parent_path());
    PropertyList(PropertyListDictionary{{"Label", kServiceName},
                                        {"Program", TARVIX_SERVICE_PROGRAM},
                                        {"MachServices", PropertyListDictionary{{kServiceName, true}}}})
        .writeFile(agentPlist(), PropertyListFormat::xml);
    const auto loaded = Process::run({.executable = LAUNCHCTL_PROGRAM,
                                      .arguments = {"load", agentPlist().string()},
                                      .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
    // A failure here is fatal, and GoogleTest does not run a test's body after a fatal failure in
    // SetUp, so no test goes on without the agent.
    ASSERT_TRUE(loaded.termination.succeeded()) << loaded.standardOutput;
  }
  // Looks for processes by the program's path, so it also finds an instance that the bus activated
  // and for which the test has no handle.
  std::vector<pid_t> instances() const { return launchd::runningInstances(TARVIX_SERVICE_PROGRAM); }

  /// The service started with one diagnostic variable set, once it owns its name; its process id.
  pid_t launchWithDiagnostic(const char* variable, const fs::path& value) {
    ::setenv(variable, value.c_str(), 1);
    auto started = bus.launch(TARVIX_SERVICE_PROGRAM);
    ::unsetenv(variable);
    // Waits for the name because a request sent before it has an owner could make the bus activate
    // a second instance, and the process id returned here would not be the one that answers.
    auto connection = bus.connect();
    EXPECT_TRUE(testing::eventually(
        [&] { return runOnMainUntilDone(connection->nameOwner(kServiceName)).has_value(); }));
    return started->pid();
  }

  /// busctl against the private bus; `prefix` runs it under another user.
  ProcessResult busctl(std::vector<std::string> arguments, std::vector<std::string> prefix = {}) {
    // The prefix's first word becomes the executable and the rest are arguments. With setpriv in
    // front, busctl and its own arguments follow as the command that setpriv runs; without a
    // prefix, busctl itself is the executable.
    std::vector<std::string> command = std::move(prefix);
    command.push_back("/usr/bin/busctl");
    command.push_back("--address=" + bus.address());
    command.insert(command.end(), {"call", kServiceName, kObjectPath, kInterface});
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Copied before the erase below removes it from the list.
    const std::string executable = command.front();
    command.erase(command.begin());
    return Process::run(
        {.executable = executable, .arguments = command, .environment = ProcessEnvironment{}});
  }

  // Joins all log files in the order of their names. Tests call it repeatedly while they wait, so
  // it has to cope with a service that has not logged yet.
  std::string serviceLog() const {
    std::string all;
    std::error_code error;
    const auto folder = home.path() / ".tarvixforxcode" / kServiceName;
    std::vector<fs::path> files;
    // With the error code given, a folder that does not exist yields an empty iteration, and so an
    // empty log, instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
    // Directory iteration has no fixed order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) all += contents(file);
    return all;
  }

  // Declared before the bus, which is built from its path and is destroyed before it.
  testing::TemporaryHome home;
  testing::BundleTree tree;
  testing::PrivateBus bus;
  // Shared with the client below, so a test can also send a raw message on the connection that the
  // client uses.
  std::shared_ptr<XPCService> holder = std::make_shared<XPCService>();
  AsyncXPCService service{holder};
};

// The first request activates the service, and the count at the end shows that the same single
// instance answered them all. The permission is granted while the service runs, so it also has to
// notice the change without a restart.
TEST_F(ServiceProgramTest, StatusPermissionsToggleAndUpdaterThroughTheClient) {
  EXPECT_TRUE(instances().empty());
  const auto version = runOnMainUntilDone(service.getXPCServiceVersion());
  EXPECT_EQ(version.version, "1.0.0");
  EXPECT_EQ(version.build, "1");
  ASSERT_EQ(instances().size(), 1u) << "started by activation";

  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceAccessibilityPermission()), ObservedAXStatus::unknown);
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceExtensionPermission()),
            ExtensionPermissionStatus::unknown);

  // Toggle without Accessibility trust: the error, and the setting untouched.
  const auto refused = nsErrorOf(service.toggleRealtimeSuggestion());
  EXPECT_EQ(refused.localizedDescription(),
            "Accessibility API permission is not granted. Please enable in System Settings.app.");
  // The service writes the setting in its own process, so the test synchronizes its view of the
  // defaults before each look.
  sharedUserDefaults()->synchronize();
  EXPECT_FALSE(sharedUserDefaults()->object("RealtimeSuggestionToggle"));

  AXTrustList::grant(kServiceName);
  runOnMainUntilDone(service.toggleRealtimeSuggestion());
  sharedUserDefaults()->synchronize();
  // The setting was never stored, which reads as on: the first toggle therefore stores off and the
  // second one on again.
  EXPECT_FALSE(value(*sharedUserDefaults(), &Keys::realtimeSuggestionToggle)) << "absent counts as on";
  runOnMainUntilDone(service.toggleRealtimeSuggestion());
  sharedUserDefaults()->synchronize();
  EXPECT_TRUE(value(*sharedUserDefaults(), &Keys::realtimeSuggestionToggle));
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceAccessibilityPermission()), ObservedAXStatus::granted)
      << "trusted and no Xcode running";

  EXPECT_EQ(runOnMainUntilDone(service.setUpdaterAuto(true)), std::nullopt);
  EXPECT_TRUE(runOnMainUntilDone(service.getUpdaterAuto()));
  EXPECT_EQ(runOnMainUntilDone(service.setUpdaterAuto(false)), std::nullopt);
  EXPECT_FALSE(runOnMainUntilDone(service.getUpdaterAuto()));
  EXPECT_EQ(runOnMainUntilDone(service.doUpdaterCheck()), std::nullopt) << "answered once the check started";
  EXPECT_EQ(instances().size(), 1u);
}

// Xcode's current theme is a FIFO that nobody writes (the theme sync is on by default and runs as the
// service starts): the service starts all the same and answers.
TEST_F(ServiceProgramTest, AThemeThatIsAFIFOHoldsNeitherTheStartNorTheAnswers) {
  const auto themes = home.path() / "Library/Developer/Xcode/UserData/FontAndColorThemes";
  fs::create_directories(themes);
  // Opening a FIFO for reading blocks until somebody opens it for writing, and here nobody does.
  ASSERT_EQ(::mkfifo((themes / "Hostile.xccolortheme").c_str(), 0600), 0);
  auto xcode = UserDefaults::suite("com.apple.dt.Xcode");
  // Both the dark and the light theme name the FIFO, so the service meets it whichever of the two
  // it reads.
  xcode->set("XCFontAndColorCurrentDarkTheme", PropertyList(std::string("Hostile.xccolortheme")));
  xcode->set("XCFontAndColorCurrentTheme", PropertyList(std::string("Hostile.xccolortheme")));

  // Calls busctl directly to bound the wait at 20 seconds; the first request also has to start the
  // service. A service held up by the FIFO would leave the output empty and fail the comparison.
  const auto version =
      Process::run({.executable = "/usr/bin/busctl",
                    .arguments = {"--address=" + bus.address(), "--timeout=20", "call", kServiceName,
                                  kObjectPath, kInterface, "getXPCServiceVersionWithReply"},
                    .environment = ProcessEnvironment{}});
  EXPECT_EQ(version.standardOutput, "ss \"1.0.0\" \"1\"\n") << version.standardError;
  EXPECT_EQ(instances().size(), 1u);
}

// busctl prints the reply's signature and then its values: "ss" stands for two strings, "x" for a
// 64-bit integer, "b" for a boolean.
TEST_F(ServiceProgramTest, ByHandWithBusctlAndGarbageOrAWrongSignatureAnswerAnError) {
  const auto version = busctl({"getXPCServiceVersionWithReply"});
  ASSERT_TRUE(version.termination.succeeded()) << version.standardError;
  EXPECT_EQ(version.standardOutput, "ss \"1.0.0\" \"1\"\n");
  EXPECT_EQ(busctl({"getXPCServiceAccessibilityPermissionWithReply"}).standardOutput, "x -1\n");
  EXPECT_EQ(busctl({"getXPCServiceExtensionPermissionWithReply"}).standardOutput, "x -1\n");
  const auto toggle = busctl({"toggleRealtimeSuggestionWithReply"});
  EXPECT_NE(toggle.standardOutput.find("Accessibility API permission is not granted."), std::string::npos)
      << toggle.standardOutput;
  EXPECT_EQ(busctl({"updaterSetAutoWithAutoUpdate", "b", "true"}).standardOutput, "");
  EXPECT_EQ(busctl({"updaterGetAutoWithReply"}).standardOutput, "b true\n");
  // The outer boolean says whether there is an error. It is false here, so the domain, code and
  // description after it are only empty fillers.
  EXPECT_EQ(busctl({"updaterCheckWithReply"}).standardOutput, "(b(sis)) false \"\" 0 \"\"\n");

  // Garbage instead of JSON: the error of the reply, and the next call goes through.
  const auto garbage = busctl({"getSuggestedCodeWithEditorContent", "ay", "3", "1", "2", "3"});
  ASSERT_TRUE(garbage.termination.succeeded()) << garbage.standardError;
  EXPECT_NE(garbage.standardOutput.find("true \"com.orvan.tarvix\" -1"), std::string::npos)
      << garbage.standardOutput;
  // Unlike garbage in a well-formed call, arguments that do not fit the method fail the call
  // itself, so busctl ends with an error status and writes to its error output.
  const auto wrong = busctl({"getXPCServiceVersionWithReply", "s", "unexpected"});
  EXPECT_FALSE(wrong.termination.succeeded());
  EXPECT_FALSE(wrong.standardError.empty());
  EXPECT_EQ(busctl({"getXPCServiceVersionWithReply"}).standardOutput, "ss \"1.0.0\" \"1\"\n");

  // The same through the client.
  const std::string text = "{not json";
  std::optional<NSError> failure;
  // Sent by hand because the typed client takes an EditorContent and could not be made to send
  // malformed JSON. Both callbacks fill the same variable; the domain and code checked below show
  // that it was the service's mapped error and not a failure of the connection.
  holder->connection()->sendMessage(
      "getSuggestionAcceptedCodeWithEditorContent", bus::pack(XPCData(text.begin(), text.end())),
      [&failure](bus::Arguments results) {
        auto [data, error] = bus::unpack<std::optional<XPCData>, std::optional<NSErrorWire>>(results);
        failure = fromWire(std::move(error));
      },
      [&failure](const NSError& error) { failure = error; });
  // A reply without an error would leave the variable empty, and this wait would end as a failure.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->domain(), "com.orvan.tarvix");
  EXPECT_EQ(failure->code(), -1);
  EXPECT_EQ(runOnMainUntilDone(service.getSuggestionAcceptedCode(sampleContent())), std::nullopt)
      << "the stand-in handler has nothing to accept";
  EXPECT_EQ(instances().size(), 1u);
}

// Launched by hand, the program must take the requests that would otherwise activate an instance,
// which the comparison of process ids shows.
TEST_F(ServiceProgramTest, StartedByHandItAnnouncesItselfAndSIGTERMDuringARequestEndsItWithStatusZero) {
  auto started = bus.launch(TARVIX_SERVICE_PROGRAM);
  auto connection = bus.connect();
  ASSERT_TRUE(testing::eventually(
      [&] { return runOnMainUntilDone(connection->nameOwner(kServiceName)).has_value(); }));
  ASSERT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "1");
  EXPECT_EQ(instances(), std::vector<pid_t>{started->pid()}) << "the running one serves; none is activated";

  auto applications = runOnMainUntilDone(BusWorkspace::open(connection));
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& application : applications->runningApplications()) {
      if (application->processIdentifier() == started->pid() &&
          application->bundleIdentifier() == kServiceName)
        return true;
    }
    return false;
  })) << "announced among the running applications with its bundle identifier";

  // Spawned without waiting, so that the signal follows right behind the request. Whether the
  // request still gets its answer is left open; what counts is the exit status and the log.
  auto pending = spawn(MainExecutor::shared(), service.getSuggestionAcceptedCode(sampleContent()));
  ASSERT_EQ(::kill(started->pid(), SIGTERM), 0);
  EXPECT_EQ(started->waitForExit(std::chrono::seconds(5)), 0);
  // Lets the pending request finish before the test's objects go away. The result is not checked
  // on purpose: either outcome is allowed.
  MainExecutor::shared()->runUntil([&] { return pending.isDone(); }, std::chrono::seconds(5));
  EXPECT_NE(serviceLog().find("Service: Prepare for exit."), std::string::npos) << serviceLog();
}

TEST_F(ServiceProgramTest, WithTheDiagnosticSnapshotOnSIGUSR1WithoutAChatPanelWritesNothingAndGoesOn) {
  const auto snapshot = home.path() / "chat-panel.png";
  const pid_t servicePid = launchWithDiagnostic("TARVIX_DIAGNOSTIC_CHAT_PANEL_PNG", snapshot);

  ASSERT_EQ(::kill(servicePid, SIGUSR1), 0);
  // The log line is the sign that the signal has been handled. Only after it do the checks for
  // absent files mean anything.
  ASSERT_TRUE(testing::eventually([&] {
    return serviceLog().find("Chat panel snapshot: no chat panel is shown") != std::string::npos;
  })) << serviceLog();
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "1") << "the signal is not fatal";
  EXPECT_FALSE(fs::exists(snapshot)) << "no chat panel is shown";
  EXPECT_FALSE(fs::exists(snapshot.string() + ".partial"));
}

TEST_F(ServiceProgramTest, WithTheDiagnosticWindowsFolderEachSIGUSR1WritesTheWindowsOnTheScreen) {
  const auto folder = home.path() / "windows";
  // A marker: once this entry has disappeared, the folder has been replaced and not just added to.
  fs::create_directories(folder / "stale");
  const pid_t servicePid = launchWithDiagnostic("TARVIX_DIAGNOSTIC_WINDOWS_DIR", folder);

  ASSERT_EQ(::kill(servicePid, SIGUSR1), 0);
  // Both conditions are needed, as the marker would also be gone at a moment when the folder
  // itself does not exist.
  ASSERT_TRUE(testing::eventually([&] { return fs::is_directory(folder) && !fs::exists(folder / "stale"); }))
      << "the folder is written anew";
  EXPECT_FALSE(fs::exists(folder.string() + ".partial"));
  // An empty folder passes too, as the service may have no window on the screen. A name is two
  // digits, "@" and two whole numbers that may be negative, such as "00@-10,20.png".
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(\d\d@-?\d+,-?\d+\.png)")))
        << entry.path();
  }
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "1") << "the signal is not fatal";
  EXPECT_EQ(serviceLog().find("Chat panel snapshot"), std::string::npos) << "no chat panel was asked for";
}

// Because the bus itself lets the other user in, a refusal seen in the test is the service's own.
class OtherUserTest : public ServiceProgramTest {
 protected:
  OtherUserTest() : ServiceProgramTest({.alsoAllowedUsers = {kOtherUser}}) {}
};

TEST_F(OtherUserTest, ACallerOfAnotherUserIsRefusedWhileTheOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  // The other user must reach the socket: every folder on the way is searchable.
  for (auto folder = bus.socketPath().parent_path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    // This loop goes from the socket's folder up to the home, the next one from the home's parent
    // up to the root. Only the right to pass through is added, not the right to list.
    fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    if (folder == home.path()) break;
  }
  for (auto folder = home.path().parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  // The own user's request comes first, so the service is already running and owns its name when
  // the other user calls.
  ASSERT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "1");

  // Clearing the groups takes away the supplementary groups of root, which the process would
  // otherwise keep.
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser),
                                            "--regid=" + std::to_string(kOtherUser), "--clear-groups"};
  // The bus admits the other user (it may list the names, ours among them); the service refuses it.
  std::vector<std::string> list = asOther;
  list.insert(list.end(), {"/usr/bin/busctl", "--address=" + bus.address(), "call", "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"});
  const std::string executable = list.front();
  list.erase(list.begin());
  const auto names =
      Process::run({.executable = executable, .arguments = list, .environment = ProcessEnvironment{}});
  ASSERT_TRUE(names.termination.succeeded()) << names.standardError;
  EXPECT_NE(names.standardOutput.find(kServiceName), std::string::npos);
  const auto refused = busctl({"getXPCServiceVersionWithReply"}, asOther);
  EXPECT_FALSE(refused.termination.succeeded()) << refused.standardOutput;
  EXPECT_NE(refused.standardError.find("Access denied"), std::string::npos) << refused.standardError;
  // For the own user, unreadable bytes give a successful call with an error inside the reply. Here
  // the call itself fails, so the caller is turned away before the content matters.
  const auto garbage = busctl({"getSuggestedCodeWithEditorContent", "ay", "1", "0"}, asOther);
  EXPECT_FALSE(garbage.termination.succeeded());

  // The refusals must neither end the service nor make the bus start another one, so the same
  // single instance still answers both the client and busctl.
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).version, "1.0.0")
      << "its own user still served";
  EXPECT_EQ(busctl({"getXPCServiceVersionWithReply"}).standardOutput, "ss \"1.0.0\" \"1\"\n");
  EXPECT_EQ(instances().size(), 1u);
}

}  // namespace
}  // namespace tarvix
