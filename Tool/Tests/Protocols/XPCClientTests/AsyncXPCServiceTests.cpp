// The client against the stub service on a private bus: the launch agent loaded with the built
// launchctl, the service started on the first call, rebuilt after it was killed, gone after unload;
// every method's arguments and reply; the error convention, cancellation, previews and prefetch.
#include "CommonTesting/Eventually.h"
#include "XPCClient/AsyncXPCService.h"

#include "BusTesting/PrivateBus.h"
#include "CommonTesting/BundleTree.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "Foundation/UserDefaults.h"
#include "JSONCoding/JSONCoding.h"
#include "Launchd/Launchd.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::BundleKind;
using Keys = UserDefaultPreferenceKeys;

// Drives an AsyncXPCService over a private message bus: launchctl loads an agent whose program is
// the stub, and the tests await client calls on the main executor, then check the reply, the
// thrown error or the client's log. A test that needs the service calls loadAgent() first, but the
// stub process itself appears only with the first call. The stub builds its answer from the
// request's content, so the text sent picks success, an error, garbage or a hang. The fixture
// keeps the XPCService that the client uses, and through it tests see the connection become
// invalidated.
constexpr char kServiceName[] = "com.orvan.tarvix.xpcservice";

using testing::eventually;

// A file that cannot be opened reads as an empty string, since the stream iterator of a failed
// open is already at its end.
std::string contents(const fs::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), {}};
}

EditorContent sampleContent(std::string content = "let x = 1\n") {
  return {.content = content,
          .lines = {content},
          .uti = "public.swift-source",
          .cursorPosition = {0, 4},
          .selections = {{{0, 4}, {0, 5}}},
          .tabSize = 4,
          .indentSize = 2,
          .usesTabsForIndentation = false};
}

// Keeps whatever the task threw, of whatever type, so that the caller can rethrow it and check the
// type; null means the task finished normally.
template <class T>
std::exception_ptr failureOf(Task<T> task) {
  try {
    runOnMainUntilDone(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Catches NSError alone: an exception of another type passes through and fails the test. If the
// task succeeds, a failure is recorded and a placeholder error returned, so that the caller's
// comparisons still have a value to work on.
template <class T>
NSError nsErrorOf(Task<T> task) {
  try {
    runOnMainUntilDone(std::move(task));
  } catch (const NSError& error) {
    return error;
  }
  ADD_FAILURE() << "no NSError";
  return NSError("", 0, "");
}

class AsyncXPCServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own thread plays the main thread, so that the test can drive the executor itself
    // while it waits for a task.
    MainExecutor::shared()->bindToCurrentThread();
    Bundle::setMainForTesting(tree.bundle(BundleKind::host));
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    set(*sharedUserDefaults(), true, &Keys::tarvixVerboseLog);
  }
  // Runs before the fixture's members are destroyed, so the last log lines are flushed while the
  // temporary home still exists. The preview variable belongs to the whole process and is cleared
  // here as well, in case a test ended before clearing it.
  void TearDown() override {
    Logger::flush();
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
    Bundle::setMainForTesting(std::nullopt);
    ::unsetenv("XCODE_RUNNING_FOR_PREVIEWS");
  }

  fs::path agentPlist() const {
    return home.path() / "Library" / "LaunchAgents" / "com.orvan.tarvix.xpcservice.plist";
  }

  // The launch agent the host app writes, naming the stub as its program, run through the built
  // launchctl exactly as the host app runs it: PATH=/usr/bin is its whole environment.
  ProcessResult launchctl(const std::string& command) {
    // The plist is written afresh for each command, so load and unload name the same file with the
    // same content. Creating the folders again on the second call does nothing.
    fs::create_directories(agentPlist().parent_path());
    PropertyList(PropertyListDictionary{{"Label", kServiceName},
                                        {"Program", XPC_STUB_SERVICE},
                                        {"MachServices", PropertyListDictionary{{kServiceName, true}}}})
        .writeFile(agentPlist(), PropertyListFormat::xml);
    return Process::run({.executable = LAUNCHCTL_PROGRAM,
                         .arguments = {command, agentPlist().string()},
                         .environment = ProcessEnvironment{{"PATH", "/usr/bin"}}});
  }
  // Loading only registers the agent; no stub process is expected until something calls the
  // service. The helper returns void because ASSERT_TRUE needs that.
  void loadAgent() { ASSERT_TRUE(launchctl("load").termination.succeeded()); }

  std::vector<pid_t> stubInstances() const { return launchd::runningInstances(XPC_STUB_SERVICE); }

  // Flushes first, so that lines still buffered are seen. With the error_code overload a log
  // folder that does not exist yet gives an empty log instead of an exception. A directory is
  // listed in no particular order, hence the sort by path before the files are joined.
  std::string clientLog() const {
    Logger::flush();
    std::string all;
    const auto folder = home.path() / ".tarvixforxcode" / Bundle::main()->bundleIdentifier().value();
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) all += contents(file);
    return all;
  }
  // Matches any part of the log, so the argument decides how strict the check is: a trailing "\n"
  // pins the end of the line, while "Connection Error: " accepts whatever follows it.
  bool logged(const std::string& line) const {
    return clientLog().find("  Client: " + line) != std::string::npos;
  }

  // Members are destroyed in reverse order, so the client and its connection go before the bus
  // they talk over, and the temporary home goes last.
  testing::TemporaryHome home;
  testing::BundleTree tree;
  testing::PrivateBus bus;
  std::shared_ptr<XPCService> holder = std::make_shared<XPCService>();
  AsyncXPCService service{holder};
};

TEST_F(AsyncXPCServiceTest, TheFirstCallStartsTheServiceAKilledOneIsRebuiltAndUnloadEndsIt) {
  loadAgent();
  EXPECT_TRUE(stubInstances().empty());

  const auto version = runOnMainUntilDone(service.getXPCServiceVersion());
  EXPECT_EQ(version.version, "1.0.0-stub");
  EXPECT_EQ(version.build, "42");
  const auto first = stubInstances();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(logged("Service Version: 1.0.0-stub\n"));

  ASSERT_TRUE(launchd::stopInstance(first[0], XPC_STUB_SERVICE, std::chrono::seconds(5)));
  // The client hears of the death through its connection, some time after the process has gone, so
  // the state is polled rather than read once.
  ASSERT_TRUE(eventually([&] { return holder->isInvalidated(); }));
  EXPECT_TRUE(logged("XPCService interrupted\n"));
  // The death alone marks the connection invalid and logs the interruption. Rebuilding waits for
  // the next call, which also starts the second process.
  EXPECT_FALSE(logged("XPCService rebuild\n"));

  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "42");
  EXPECT_TRUE(logged("XPCService rebuild\n"));
  const auto second = stubInstances();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  const auto unload = launchctl("unload");
  EXPECT_TRUE(unload.termination.succeeded()) << unload.standardOutput;
  // No polling here: the process must already be gone when launchctl unload returns.
  EXPECT_TRUE(stubInstances().empty());
  // With the agent unloaded the bus has nothing to start for this name, so the call fails as
  // invalid, not as interrupted. The log shows the same code by its number, 4099.
  const auto failure = nsErrorOf(service.getXPCServiceVersion());
  EXPECT_EQ(failure.domain(), NSCocoaErrorDomain);
  EXPECT_EQ(failure.code(), NSXPCConnectionInvalid);
  EXPECT_TRUE(logged("Connection Error: Error Domain=NSCocoaErrorDomain Code=4099"));
}

TEST_F(AsyncXPCServiceTest, EveryMethodRoundTripsItsArgumentsAndReply) {
  loadAgent();
  using EditorOperation =
      Task<std::optional<UpdatedContent>> (AsyncXPCService::*)(const EditorContent&) const;
  // These eight methods share one signature, so a table of member pointers can drive them. The
  // stub puts the name of the method it received in front of the content, so a client method wired
  // to the wrong request shows up as a wrong prefix.
  const std::vector<std::pair<std::string, EditorOperation>> editorRequests = {
      {"getSuggestedCode", &AsyncXPCService::getSuggestedCode},
      {"getNextSuggestedCode", &AsyncXPCService::getNextSuggestedCode},
      {"getPreviousSuggestedCode", &AsyncXPCService::getPreviousSuggestedCode},
      {"getSuggestionAcceptedCode", &AsyncXPCService::getSuggestionAcceptedCode},
      {"getSuggestionRejectedCode", &AsyncXPCService::getSuggestionRejectedCode},
      {"getRealtimeSuggestedCode", &AsyncXPCService::getRealtimeSuggestedCode},
      {"chatWithSelection", &AsyncXPCService::chatWithSelection},
      {"promptToCode", &AsyncXPCService::promptToCode},
  };
  // Quotes, a line break and characters of several bytes must survive the JSON and bus encoding
  // both ways.
  const auto content = sampleContent("let 名前 = \"✓\"\n");
  // Repeats the stub's rule: the first selection becomes the new one, and the request's lines are
  // inserted at the caret's line. The comparison is made on the JSON, which covers all three
  // fields at once.
  const auto expected = [&](const std::string& text) {
    return UpdatedContent{.content = text,
                          .newSelection = CursorRange({0, 4}, {0, 5}),
                          .modifications = {Modification::inserted(0, content.lines)}};
  };
  for (const auto& [member, operation] : editorRequests) {
    const auto updated = runOnMainUntilDone((service.*operation)(content));
    ASSERT_TRUE(updated) << member;
    EXPECT_EQ(encodeJSON(*updated), encodeJSON(expected(member + " " + content.content))) << member;
    // No data in the reply is no content, not empty content.
    EXPECT_EQ(runOnMainUntilDone((service.*operation)(sampleContent(""))), std::nullopt) << member;
  }
  const auto custom = runOnMainUntilDone(service.customCommand("cmd-1", content));
  ASSERT_TRUE(custom);
  // The stub places the command id between the method name and the content, which shows that both
  // arguments arrived.
  EXPECT_EQ(encodeJSON(*custom), encodeJSON(expected("customCommand cmd-1 " + content.content)));
  EXPECT_EQ(runOnMainUntilDone(service.customCommand("cmd-1", sampleContent(""))), std::nullopt);

  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceAccessibilityPermission()), ObservedAXStatus::granted);
  EXPECT_TRUE(logged("Service Permission: granted\n"));
  // A raw value that names no case is passed on as it is.
  EXPECT_EQ(static_cast<std::int64_t>(runOnMainUntilDone(service.getXPCServiceExtensionPermission())), 7);

  // The stub's flag starts false and is read back after each change, so a getter that gave a fixed
  // answer would fail. The setters return an empty optional when there is no error.
  EXPECT_FALSE(runOnMainUntilDone(service.getUpdaterAuto()));
  EXPECT_EQ(runOnMainUntilDone(service.setUpdaterAuto(true)), std::nullopt);
  EXPECT_TRUE(runOnMainUntilDone(service.getUpdaterAuto()));
  EXPECT_EQ(runOnMainUntilDone(service.setUpdaterAuto(false)), std::nullopt);
  EXPECT_FALSE(runOnMainUntilDone(service.getUpdaterAuto()));
  EXPECT_EQ(runOnMainUntilDone(service.doUpdaterCheck()), std::nullopt);

  // The stub counts toggles and fails on even ones, so the first call succeeds and the second must
  // throw. This needs a stub process that no earlier toggle has reached.
  runOnMainUntilDone(service.toggleRealtimeSuggestion());
  EXPECT_EQ(nsErrorOf(service.toggleRealtimeSuggestion()),
            NSError("com.orvan.tarvix", -1, "实时建议切换失败"));

  runOnMainUntilDone(service.prefetchRealtimeSuggestions(sampleContent("warm up")));
  // The stub closes the file before it replies, so the line is there once the reply has come. The
  // "\n" is added by the stub, not sent by the client.
  EXPECT_EQ(contents(home.path() / "xpc-stub-prefetched"), "warm up\n");
}

TEST_F(AsyncXPCServiceTest, ReplyErrorsKeepTheirTextAndCodeMinus100BecomesACancellation) {
  loadAgent();
  // The stub splits the text into code, domain and message. Both domains must end in a
  // cancellation, so the code alone decides, not who reported it.
  for (const char* request : {"error -100 com.orvan.tarvix 已取消", "error -100 other.domain cancelled"}) {
    const auto failure = failureOf(service.getSuggestedCode(sampleContent(request)));
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError) << request;
  }
  EXPECT_EQ(nsErrorOf(service.getSuggestedCode(sampleContent("error -1 com.orvan.tarvix 请求失败，请重试"))),
            NSError("com.orvan.tarvix", -1, "请求失败，请重试"));
  EXPECT_EQ(nsErrorOf(service.customCommand("x", sampleContent("error 3 other.domain kept as is"))),
            NSError("other.domain", 3, "kept as is"));
  // The stub answers with the cut-off text {"content": 1, so the call itself succeeds and the
  // failure arises when the client decodes the data.
  EXPECT_THROW(std::rethrow_exception(failureOf(service.promptToCode(sampleContent("garbage")))),
               DecodingError);
}

TEST_F(AsyncXPCServiceTest, ACancelledCallerEndsAtOnceAndALateReplyChangesNothing) {
  loadAgent();
  // Spawning does not wait for the task; the version call that follows runs the same executor,
  // which also gives this request its turn.
  auto waiting = spawn(MainExecutor::shared(), service.getSuggestedCode(sampleContent("hang")));
  // Other calls go on while one waits.
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "42");
  EXPECT_FALSE(waiting.isDone());

  waiting.cancel();
  // The stub still holds its reply, so only the cancellation can end the task; five seconds is a
  // limit, not an expected delay.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return waiting.isDone(); }, std::chrono::seconds(5)));
  EXPECT_THROW(waiting.wait(), CancellationError);

  // The stub now answers the held request; the answer lands nowhere.
  const auto released = runOnMainUntilDone(service.customCommand("release", sampleContent("after")));
  // The stub answers held requests before the release command itself, so the late reply is already
  // sent when this one comes back. The checks below then show that the connection survived it.
  ASSERT_TRUE(released);
  EXPECT_EQ(released->content, "customCommand release after");
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).version, "1.0.0-stub");
  EXPECT_FALSE(holder->isInvalidated());
}

TEST_F(AsyncXPCServiceTest, ACallInFlightWhenTheServiceDiesFailsAsInterrupted) {
  loadAgent();
  // Starts the service and proves the connection works, so that the later failure can only come
  // from the death of the process.
  ASSERT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "42");
  auto waiting = spawn(MainExecutor::shared(), service.getSuggestedCode(sampleContent("hang")));
  // Lets the spawned task run up to its wait, so that the request is under way before the process
  // is stopped.
  MainExecutor::shared()->runPending();
  const auto pids = stubInstances();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(launchd::stopInstance(pids[0], XPC_STUB_SERVICE, std::chrono::seconds(5)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return waiting.isDone(); }, std::chrono::seconds(10)));
  try {
    waiting.wait();
    ADD_FAILURE() << "the call succeeded";
  } catch (const NSError& error) {
    EXPECT_EQ(error.domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error.code(), NSXPCConnectionInterrupted);
  }
  // The failed call and the invalidation are separate events, so the second is polled for. The
  // agent is still loaded, so the next call can start a new process.
  EXPECT_TRUE(eventually([&] { return holder->isInvalidated(); }));
  EXPECT_EQ(runOnMainUntilDone(service.getXPCServiceVersion()).build, "42");
}

// The agent is not loaded, so no service can be started. The prefetch must return normally and
// leave the error only in the log, while the version call throws the same kind of failure to its
// caller.
TEST_F(AsyncXPCServiceTest, APrefetchWithNoServiceFailsQuietly) {
  runOnMainUntilDone(service.prefetchRealtimeSuggestions(sampleContent()));
  EXPECT_TRUE(logged("Connection Error: "));
  const auto failure = nsErrorOf(service.getXPCServiceVersion());
  EXPECT_EQ(failure.code(), NSXPCConnectionInvalid);
}

TEST_F(AsyncXPCServiceTest, BusctlStartsTheServiceAndCallsItByHand) {
  loadAgent();
  const auto result = Process::run(
      {.executable = "/usr/bin/busctl",
       .arguments = {"--address=" + bus.address(), "call", kServiceName, "/com/orvan/tarvix/xpcservice",
                     "com.orvan.tarvix.XPCServiceProtocol", "getXPCServiceVersionWithReply"}});
  // busctl prints the reply's type signature first: "ss" means two strings, the version and the
  // build.
  EXPECT_EQ(result.standardOutput, "ss \"1.0.0-stub\" \"42\"\n") << result.standardError;
  EXPECT_EQ(stubInstances().size(), 1u);
}

TEST_F(AsyncXPCServiceTest, PreviewsHaveNoService) {
  ::setenv("XCODE_RUNNING_FOR_PREVIEWS", "1", 1);
  EXPECT_THROW(getService(), RunningInPreview);
  // Only the exact value "1" means a preview; near misses such as "11" or an empty value still
  // give the shared service.
  for (const char* value : {"0", "", "true", "11"}) {
    ::setenv("XCODE_RUNNING_FOR_PREVIEWS", value, 1);
    EXPECT_EQ(getService().service(), XPCService::shared()) << value;
  }
  ::unsetenv("XCODE_RUNNING_FOR_PREVIEWS");
  EXPECT_EQ(getService().service(), XPCService::shared());
  EXPECT_FALSE(XPCService::shared()->isInvalidated());
}

TEST_F(AsyncXPCServiceTest, TheServiceNameComesFromTheBundle) {
  auto contents = testing::BundleTreeContents();
  contents.host["BUNDLE_IDENTIFIER_BASE"] = "com.example.other";
  testing::BundleTree other(contents);
  Bundle::setMainForTesting(other.bundle(BundleKind::host));
  // The XPCService is a temporary that ends with this statement, so the connection is held and
  // invalidated here by hand. Both its names are the bundle's base with a fixed suffix.
  auto connection = std::make_shared<XPCService>()->connection();
  EXPECT_EQ(connection->serviceName(), "com.example.other.xpcservice");
  EXPECT_EQ(connection->remoteInterface().name, "com.example.other.XPCServiceProtocol");
  connection->invalidate();
}

TEST(AsyncXPCServiceDeathTest, ABundleWithoutTheBaseStopsTheProcess) {
  // The threadsafe style runs the test binary again for the dying statement instead of only
  // forking a process that may have threads. The child repeats this test from its start, so the
  // bundle without the key is set up there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto contents = testing::BundleTreeContents();
  contents.host.erase("BUNDLE_IDENTIFIER_BASE");
  testing::BundleTree tree(contents);
  Bundle::setMainForTesting(tree.bundle(BundleKind::host));
  EXPECT_DEATH(std::make_shared<XPCService>()->connection(), "BUNDLE_IDENTIFIER_BASE");
  Bundle::setMainForTesting(std::nullopt);
}

}  // namespace
}  // namespace tarvix
