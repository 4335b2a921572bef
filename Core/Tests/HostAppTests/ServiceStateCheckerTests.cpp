// The service state checker with a fake XPC client, a pluginkit of the test's own and the pluginkit
// stand-in of Peers/MacTools.
#include "HostApp/ServiceStateChecker.h"

#include "Concurrency/Concurrency.h"
#include "Foundation/HomeDirectory.h"
#include "Terminal/Terminal.h"
#include "XPC/NSError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using AX = ObservedAXStatus;
using Ext = ExtensionPermissionStatus;

// Runs ServiceStateChecker::check() on the main executor and compares what it publishes: the two
// permissions, the running flag, the status text and the colour. Harness supplies probes that read
// its own fields, so a test sets those fields and then starts a check, with FakeClient answering
// for the service. Tests of the time limit swap in a manual clock, and one test overlaps two
// checks. PluginkitProgramTest instead keeps the live extension probe and points it at a real
// program. In both fixtures the executor's pending work is run after a check and before the
// published values are read.
Task<std::string> awaitFuture(Future<std::string> future) {
  auto value = co_await future;
  co_return value;
}
// The value is a parameter, so it lives in the coroutine's own frame and the task does not depend
// on the lambda that made it.
Task<std::string> immediately(std::string value) {
  co_return value;
}

// Answers as told; `hold` makes a request wait until the test releases it (or forever).
class FakeClient final : public ServiceStateClient {
 public:
  // When set, the version request throws an NSError with this text, which the checker is expected
  // to show as its status.
  std::optional<std::string> versionError;
  AX ax = AX::granted;
  bool holdVersion = false;
  int requests = 0;

  // The overrides hand over to static coroutines that keep a plain pointer to the client, so the
  // client has to outlive any request still suspended.
  Task<XPCServiceVersion> getXPCServiceVersion() override { return version(this); }
  Task<AX> getXPCServiceAccessibilityPermission() override { return permission(this); }

 private:
  static Task<XPCServiceVersion> version(FakeClient* self) {
    ++self->requests;
    // Nothing in this class fulfils never_, so a request that gets here stays suspended. Clearing
    // holdVersion later lets new requests through but does not wake an old one.
    if (self->holdVersion) co_await self->never_.future();
    if (self->versionError) throw NSError("com.orvan.tarvix", -1, *self->versionError);
    co_return XPCServiceVersion{"1.0.0", "1"};
  }
  static Task<AX> permission(FakeClient* self) {
    ++self->requests;
    co_return self->ax;
  }
  Promise<void> never_;
};

struct ExpectedState {
  AX ax;
  Ext extension;
  bool running;
  std::string text;
};

// Probes that answer from the harness's fields.
struct Harness {
  Harness() {
    MainExecutor::shared()->bindToCurrentThread();
    // The probes capture this and read the fields at the time of the call, so a test may change a
    // field after construction. A copied Harness would have probes that still point at the first
    // one.
    probes.agentReady = [this] { return agentReady; };
    probes.client = [this]() -> std::shared_ptr<ServiceStateClient> {
      // Counted before the possible throw, so a failed attempt to make a client shows as well.
      ++clientsMade;
      if (clientError) throw std::runtime_error(*clientError);
      return client;
    };
    probes.extensionState = [this] { return extension(this); };
    probes.serviceRunning = [this] { return running; };
  }

  static Task<std::string> extension(Harness* self) {
    // Counted before the possible failure: the outcome table expects a run that fails to count as
    // a run.
    ++self->pluginkitRuns;
    if (self->pluginkitError) throw Terminal::ShellError::commandFailed(*self->pluginkitError);
    co_return self->pluginkitOutput;
  }

  std::shared_ptr<ServiceStateChecker> runCheck() {
    auto checker = std::make_shared<ServiceStateChecker>(probes);
    runOnMainUntilDone(checker->check());
    // Runs what the check has left queued on the main executor, so that callers see the final
    // values.
    MainExecutor::shared()->runPending();
    return checker;
  }

  // Holds for every published state: isOK is true only when both permissions are granted and the
  // service runs, and the colour follows isOK. Granted, granted and not running, for example, must
  // give false and red.
  static void expectInvariant(const ServiceStateChecker& checker) {
    const bool ok = checker.isAccessibilityPermissionGranted.get() == AX::granted &&
                    checker.isExtensionPermissionGranted.get() == Ext::granted && checker.isRunning.get();
    EXPECT_EQ(checker.isOK.get(), ok);
    EXPECT_EQ(checker.statusColor.get(), ok ? statusGreen() : statusRed());
  }
  static void expectState(const ServiceStateChecker& checker, const ExpectedState& expected,
                          const std::string& name) {
    EXPECT_EQ(checker.isAccessibilityPermissionGranted.get(), expected.ax) << name;
    EXPECT_EQ(checker.isExtensionPermissionGranted.get(), expected.extension) << name;
    EXPECT_EQ(checker.isRunning.get(), expected.running) << name;
    EXPECT_EQ(checker.statusPromt.get(), expected.text) << name;
    expectInvariant(checker);
  }

  ServiceStateProbes probes;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  bool agentReady = true;
  std::optional<std::string> clientError;
  std::optional<std::string> pluginkitError;
  // The leading "+" is what makes the default answer count as an enabled extension.
  std::string pluginkitOutput = "+    com.orvan.tarvix.editor(1.0)\n";
  bool running = true;
  int clientsMade = 0;
  int pluginkitRuns = 0;
};

class ServiceStateCheckerTest : public ::testing::Test, public Harness {};

TEST_F(ServiceStateCheckerTest, StartsUnknownUnavailableAndRed) {
  ServiceStateChecker checker(probes);
  expectState(checker, {AX::unknown, Ext::unknown, false, "不可用"}, "initial");
  EXPECT_FALSE(checker.isOK.get());
}

TEST_F(ServiceStateCheckerTest, TheOutcomeTable) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    ExpectedState expected;
    // Says whether the check should get as far as pluginkit at all, which separates a failure
    // before that step from one in it.
    bool pluginkitRuns;
  };
  // The rows trace the order of the steps. A failure while asking the service ends the check, so
  // pluginkit is not run and its state stays unknown. A pluginkit failure comes later:
  // accessibility is already granted, but running stays false even though its probe would say
  // true. A thrown error supplies the status text, while a check that completes without all three
  // conditions shows the general "不可用".
  const std::vector<Case> cases = {
      {"all three hold", [](auto&) {}, {AX::granted, Ext::granted, true, "运行正常"}, true},
      {"no client",
       [](auto& t) { t.clientError = "The XPC service is not available."; },
       {AX::unknown, Ext::unknown, false, "The XPC service is not available."},
       false},
      {"version fails",
       [](auto& t) { t.client->versionError = "Couldn’t communicate with a helper application."; },
       {AX::unknown, Ext::unknown, false, "Couldn’t communicate with a helper application."},
       false},
      {"pluginkit fails",
       [](auto& t) { t.pluginkitError = "Command failed with status 1"; },
       {AX::granted, Ext::unknown, false, "Command failed with status 1"},
       true},
      {"not granted",
       [](auto& t) { t.client->ax = AX::notGranted; },
       {AX::notGranted, Ext::granted, true, "不可用"},
       true},
      {"extension off",
       [](auto& t) { t.pluginkitOutput = "-    com.orvan.tarvix.editor(1.0)\n"; },
       {AX::granted, Ext::unknown, true, "不可用"},
       true},
      {"not running", [](auto& t) { t.running = false; }, {AX::granted, Ext::granted, false, "不可用"}, true},
      {"agent not ready",
       [](auto& t) { t.agentReady = false; },
       {AX::unknown, Ext::granted, true, "不可用"},
       true},
      {"agent not ready, pluginkit fails",
       [](auto& t) {
         // An agent that isn't ready skips the service without ending the check, so accessibility
         // stays unknown and the text comes from the pluginkit failure.
         t.agentReady = false;
         t.pluginkitError = "Failed to read command output";
       },
       {AX::unknown, Ext::unknown, false, "Failed to read command output"},
       true},
  };
  for (const auto& testCase : cases) {
    // A new harness for each row keeps the counters and altered fields of one case out of the
    // next.
    Harness fresh;
    testCase.arrange(fresh);
    auto checker = fresh.runCheck();
    expectState(*checker, testCase.expected, testCase.name);
    EXPECT_EQ(fresh.pluginkitRuns > 0, testCase.pluginkitRuns) << testCase.name;
    // Without a ready agent the service is never asked.
    if (!fresh.agentReady) {
      EXPECT_EQ(fresh.clientsMade, 0) << testCase.name;
    }
  }
}

TEST_F(ServiceStateCheckerTest, AServiceThatNeverAnswersTimesOutOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  probes.clock = clock;
  client->holdVersion = true;
  auto checker = std::make_shared<ServiceStateChecker>(probes);
  auto handle = spawn<void>(MainExecutor::shared(), checker->check());
  // The timeout must already be sleeping on the clock before the time moves, or the advance might
  // not count towards it.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // 9999 ms leaves the check waiting and one more makes 10000 ms, so the limit is pinned at
  // exactly ten seconds.
  clock->advance(9999ms);
  EXPECT_FALSE(handle.isDone());
  clock->advance(1ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  MainExecutor::shared()->runPending();
  expectState(*checker, {AX::unknown, Ext::unknown, false, "服务未响应"}, "timed out");
  // The limit was hit while waiting for the version, so the check ended before the pluginkit step.
  EXPECT_EQ(pluginkitRuns, 0);

  // The next check is not held up by the one that never answered.
  client->holdVersion = false;
  // The first request is still suspended in the fake client, while this one finds holdVersion
  // false and is answered at once.
  runOnMainUntilDone(checker->check());
  MainExecutor::shared()->runPending();
  expectState(*checker, {AX::granted, Ext::granted, true, "运行正常"}, "next check");
}

TEST_F(ServiceStateCheckerTest, APluginkitRunThatNeverEndsTimesOutToo) {
  auto clock = std::make_shared<ManualClock>();
  probes.clock = clock;
  Promise<std::string> held;
  // The lambda is not a coroutine itself: it only passes the future to awaitFuture, whose frame
  // then owns it. The promise is never fulfilled, so only the clock can end this wait.
  probes.extensionState = [&held]() -> Task<std::string> { return awaitFuture(held.future()); };
  auto checker = std::make_shared<ServiceStateChecker>(probes);
  auto handle = spawn<void>(MainExecutor::shared(), checker->check());
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(10s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  MainExecutor::shared()->runPending();
  // Accessibility is granted because the service had answered before pluginkit hung, and a later
  // timeout does not take that back.
  expectState(*checker, {AX::granted, Ext::unknown, false, "服务未响应"}, "pluginkit timed out");
}

TEST_F(ServiceStateCheckerTest, OfOverlappingChecksTheLastPublishWins) {
  Promise<std::string> firstOutput;
  int calls = 0;
  probes.extensionState = [&]() -> Task<std::string> {
    // Only the first check waits on the promise. The second gets "-" immediately and can finish
    // while the first is held.
    if (++calls == 1) return awaitFuture(firstOutput.future());
    return immediately("-");
  };
  auto checker = std::make_shared<ServiceStateChecker>(probes);
  auto first = spawn<void>(MainExecutor::shared(), checker->check());
  // Makes sure the first check has reached its pluginkit step before the second starts; otherwise
  // the second might take call number one and wait itself.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return calls == 1; }));
  runOnMainUntilDone(checker->check());
  MainExecutor::shared()->runPending();
  EXPECT_EQ(checker->statusPromt.get(), "不可用");

  // The check that started first now finishes last, and its "+" replaces the "-" already
  // published. The order of finishing decides, not the order of starting.
  firstOutput.setValue("+ enabled");
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return first.isDone(); }));
  MainExecutor::shared()->runPending();
  expectState(*checker, {AX::granted, Ext::granted, true, "运行正常"}, "last");
}

// The checker running a real program through the shell: a script of the test's that prints what a
// case says and exits with its status, and the pluginkit stand-in answering from the settings' file.
class PluginkitProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // $0 is the script's own path, so its output and exit status come from two files beside it
    // that each case rewrites. The stream closes with this statement, which matters because a file
    // still open for writing may not be executable.
    std::ofstream(script) << "#!/bin/sh\ncat \"$0.output\"\nexit \"$(cat \"$0.status\")\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The status file has to exist before the first run, since the script takes its exit status
    // from it.
    setStatus(0);
    setPluginkitPath(script);
  }
  // The path is set outside the fixture object, so it would carry over into later tests if it
  // weren't cleared.
  void TearDown() override { setPluginkitPath(std::nullopt); }
  void setStatus(int status) { std::ofstream(script.string() + ".status") << status; }
  std::shared_ptr<ServiceStateChecker> check(const std::string& state) {
    std::ofstream(script.string() + ".output", std::ios::binary) << state;
    return check();
  }
  std::shared_ptr<ServiceStateChecker> check() {
    // Of the live probes the extension one is under test. Reporting the agent as not ready keeps
    // the check from asking a real service, and the running flag is fixed at true, so a false one
    // in a result means the check stopped early.
    auto probes = ServiceStateProbes::live();
    probes.agentReady = [] { return false; };
    probes.serviceRunning = [] { return true; };
    auto checker = std::make_shared<ServiceStateChecker>(probes);
    runOnMainUntilDone(checker->check());
    MainExecutor::shared()->runPending();
    return checker;
  }

  std::filesystem::path script = homeDirectory() / "pluginkit";
};

TEST_F(PluginkitProgramTest, OnlyAPlusOrAnExclamationMarkFirstMeansEnabled) {
  // Only the very first character of the output decides. "-    first\n+    second\n" is not
  // enabled despite the plus on its second line, and a leading space counts as not enabled too.
  const std::vector<std::pair<std::string, Ext>> cases = {
      {"+    com.orvan.tarvix.editor(1.0)\n", Ext::granted},
      {"!    com.orvan.tarvix.editor(1.0)\n", Ext::granted},
      {"-    com.orvan.tarvix.editor(1.0)\n", Ext::unknown},
      {"     com.orvan.tarvix.editor(1.0)\n", Ext::unknown},
      {"=    com.orvan.tarvix.editor(1.0)\n", Ext::unknown},
      {"", Ext::unknown},
      {"-    first\n+    second\n", Ext::unknown},
      {"enabled", Ext::unknown},
  };
  for (const auto& [state, expected] : cases) {
    auto checker = check(state);
    EXPECT_EQ(checker->isExtensionPermissionGranted.get(), expected) << "\"" << state << "\"";
    // Even with the extension granted the text stays "不可用", because these probes report no ready
    // agent and accessibility is never established.
    EXPECT_EQ(checker->statusPromt.get(), "不可用") << state;
    EXPECT_TRUE(checker->isRunning.get()) << state;
  }
}

TEST_F(PluginkitProgramTest, AFailingOrUnreadableRunIsTheChecksFailure) {
  // The output alone would mean enabled, but a non-zero exit status takes precedence and its
  // number appears in the text.
  setStatus(3);
  auto failed = check("+ enabled");
  EXPECT_EQ(failed->statusPromt.get(), "Command failed with status 3");
  EXPECT_EQ(failed->isExtensionPermissionGranted.get(), Ext::unknown);
  EXPECT_FALSE(failed->isRunning.get());

  setStatus(0);
  // The bytes ff and fe cannot occur in UTF-8, so the output is not valid text and the run fails
  // although it begins with a plus.
  auto unreadable = check("+\xff\xfe");
  EXPECT_EQ(unreadable->statusPromt.get(), "Failed to read command output");
}

TEST_F(PluginkitProgramTest, TheStandInAnswersWhatTheExtensionsPaneSwitched) {
  // Replaces the script that SetUp installed; from here on the answers depend on the states file.
  setPluginkitPath(std::filesystem::path(TARVIX_MAC_TOOLS_DIR) / "pluginkit");
  EXPECT_EQ(check()->isExtensionPermissionGranted.get(), Ext::unknown);
  const auto states = homeDirectory() / "Library" / "Application Support" / "PlugInKit" / "ExtensionStates";
  std::filesystem::create_directories(states.parent_path());
  // A line holds the identifier, the sign and the version, separated by tabs. Opening the stream
  // again truncates the file, so the later write replaces this line instead of adding to it.
  std::ofstream(states) << "com.orvan.tarvix.editor\t+\t1.0.0\n";
  EXPECT_EQ(check()->isExtensionPermissionGranted.get(), Ext::granted);
  std::ofstream(states) << "com.orvan.tarvix.editor\t-\t1.0.0\n";
  EXPECT_EQ(check()->isExtensionPermissionGranted.get(), Ext::unknown);
}

}  // namespace
}  // namespace tarvix
