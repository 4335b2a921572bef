// The workspaces' suggestion services and the one app-wide agent client they share, against the
// stand-in agent (Peers/CompletionAgent) with a temporary HOME; the launch callback's second on the
// manual clock.
#include "SuggestionService/SuggestionService.h"

#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The providers whose launch callback ran, by identity (holding them would tie them to their own
/// callback).
struct Launches {
  // Held for the append and for the copy, so the callback may run on another thread than the test
  // that reads the list.
  std::mutex mutex;
  std::vector<const SuggestionServiceProvider*> providers;

  // The returned function owns the record through `self`, so a callback that runs late still has a
  // valid list to write to. Pass the pointer that owns this very object.
  OnServiceLaunched callback(std::shared_ptr<Launches> self) {
    return [self](std::shared_ptr<SuggestionServiceProvider> provider) {
      std::lock_guard lock(self->mutex);
      self->providers.push_back(provider.get());
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while further launches are
  // recorded.
  std::vector<const SuggestionServiceProvider*> seen() {
    std::lock_guard lock(mutex);
    return providers;
  }
};

class SuggestionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    fs::create_directories(rootA);
    fs::create_directories(rootB);
  }
  // The order matters: the services go first, then sleeping callbacks are let run out, and only
  // then is the shared client dropped. The wait at the end keeps one test's client from living on
  // into the next.
  void TearDown() override {
    a.reset();
    b.reset();
    clock->advance(2s);  // no launch callback is left sleeping on the manual clock
    // Only a weak reference is kept here; a strong one would itself keep the client alive and the
    // wait below could not succeed.
    std::weak_ptr<TarvixLSPSuggestionServiceType> weak = sharedLSPSuggestionService();
    resetSharedLSPSuggestionServiceForTesting();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
  }

  // Both services report to the same record, so its size counts the launches of the two workspaces
  // together.
  void makeServices() {
    a = SuggestionService::make(rootA, launches->callback(launches));
    b = SuggestionService::make(rootB, launches->callback(launches));
  }
  // Null while no client exists, which the tests use as a check before they look into it.
  std::shared_ptr<TarvixLSPSuggestionService> client() const {
    return std::dynamic_pointer_cast<TarvixLSPSuggestionService>(sharedLSPSuggestionService());
  }
  std::shared_ptr<SuggestionServiceProvider> providerOf(const std::shared_ptr<SuggestionService>& service) {
    return runOnMainUntilDone(service->currentProvider());
  }

  // The order of these members is needed: the scoped clock takes `clock`, and the two roots are
  // paths inside the HOME of `environment`, so each must be declared after what it uses.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  testing::AgentTestEnvironment environment;
  fs::path rootA = environment.home() / "A";
  fs::path rootB = environment.home() / "B";
  std::shared_ptr<Launches> launches = std::make_shared<Launches>();
  std::shared_ptr<SuggestionService> a;
  std::shared_ptr<SuggestionService> b;
};

// Follows the root through three calls: A creates the client with root A, a call from B moves the
// root to B, and a save in A moves it back, all with one client and one "initialize".
TEST_F(SuggestionServiceTest, TwoWorkspacesShareOneClientWhoseRootFollowsTheLatestCaller) {
  environment.installAgent();
  makeServices();
  EXPECT_FALSE(sharedLSPSuggestionService()) << "building the services starts no agent";
  EXPECT_FALSE(providerOf(a));

  runOnMainUntilDone(a->didOpenDocument(rootA / "a.m", "int a;"));
  ASSERT_TRUE(client());
  EXPECT_EQ(client()->projectRootURL(), rootA);
  ASSERT_TRUE(environment.waitForAgentMethod("initialize"));
  EXPECT_EQ(environment.agentMessages("initialize").at(0)["params"]["rootPath"], rootA.string());

  // Checks both sides of the limit: nothing at 999 ms, the callback at 1000 ms.
  clock->advance(999ms);
  EXPECT_TRUE(launches->seen().empty());
  clock->advance(1ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return launches->seen().size() == 1; }));
  EXPECT_EQ(launches->seen()[0], providerOf(a).get()) << "the creating workspace's provider";

  const auto shared = sharedLSPSuggestionService();
  runOnMainUntilDone(b->didOpenDocument(rootB / "b.m", "int b;"));
  EXPECT_EQ(sharedLSPSuggestionService(), shared);
  EXPECT_EQ(client()->projectRootURL(), rootB);
  runOnMainUntilDone(a->didSaveDocument(rootA / "a.m"));
  EXPECT_EQ(client()->projectRootURL(), rootA);

  // Well past another full second, so a second callback started by B's first call would have shown
  // up by now.
  clock->advance(3s);
  EXPECT_EQ(launches->seen().size(), 1u) << "once per process, for the first workspace only";
  EXPECT_EQ(environment.agentMessages("initialize").size(), 1u);
  EXPECT_TRUE(environment.waitForAgentMethod("textDocument/didSave"));
}

TEST_F(SuggestionServiceTest, FirstCallsAtTheSameMomentMakeOneClient) {
  environment.installAgent();
  makeServices();
  // Both calls run on the pool, not on the main thread, so they can meet while no client exists
  // yet. Two "didOpen" messages but a single "initialize" show that one client served both.
  auto fromA = spawn(sharedPool(), a->didOpenDocument(rootA / "a.m", "a"));
  auto fromB = spawn(sharedPool(), b->didOpenDocument(rootB / "b.m", "b"));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return fromA.isDone() && fromB.isDone(); }));
  EXPECT_NO_THROW(fromA.wait());
  EXPECT_NO_THROW(fromB.wait());
  ASSERT_TRUE(environment.waitForAgentMethod("textDocument/didOpen", 2));
  EXPECT_EQ(environment.agentMessages("initialize").size(), 1u);

  clock->advance(1s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return launches->seen().size() == 1; }));
}

// The providers are per workspace and follow the setting, while the client is shared and must
// outlive the change; otherwise a second agent would start and the launch callback would run
// again.
TEST_F(SuggestionServiceTest, ChangingTheProviderSettingRebuildsProvidersButKeepsTheClient) {
  environment.installAgent();
  makeServices();
  runOnMainUntilDone(a->didOpenDocument(rootA / "a.m", "a"));
  runOnMainUntilDone(b->didOpenDocument(rootB / "b.m", "b"));
  clock->advance(1s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return launches->seen().size() == 1; }));
  // Holding the old providers keeps their addresses from being used again, so a different pointer
  // later proves a new object.
  const auto providerA = providerOf(a);
  const auto providerB = providerOf(b);
  const auto shared = sharedLSPSuggestionService();

  set(*sharedUserDefaults(), SuggestionFeatureProvider::tarvix,
      &UserDefaultPreferenceKeys::suggestionFeatureProvider);
  // The change arrives some time after the setting is written. The limit is in real time, since
  // the manual clock stands still here, and each pass runs the main executor through `providerOf`.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((providerOf(a) == providerA || providerOf(b) == providerB) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(providerOf(a), providerA);
  EXPECT_NE(providerOf(b), providerB);

  // A call through the rebuilt provider has to reach the client that was there before.
  runOnMainUntilDone(a->didCloseDocument(rootA / "a.m"));
  EXPECT_EQ(sharedLSPSuggestionService(), shared);
  clock->advance(2s);
  EXPECT_EQ(launches->seen().size(), 1u);
  EXPECT_EQ(environment.agentMessages("initialize").size(), 1u) << "no second agent";
}

// Without an installed agent, asking for suggestions throws `agentNotReady`, while opening a
// document and cancelling pass quietly. None of them leaves a client behind or sends a message.
TEST_F(SuggestionServiceTest, UntilTheAgentIsReadyOnlyGetSuggestionsReportsTheFailure) {
  makeServices();
  try {
    runOnMainUntilDone(a->getSuggestions(rootA / "a.m", "", {0, 0}, "", 4, 4, false, true, {}));
    ADD_FAILURE() << "suggestions came without an agent";
  } catch (const TarvixError& error) {
    EXPECT_EQ(error.kind(), TarvixError::Kind::agentNotReady);
  }
  EXPECT_NO_THROW(runOnMainUntilDone(a->didOpenDocument(rootA / "a.m", "a")));
  EXPECT_NO_THROW(runOnMainUntilDone(a->cancelRequest()));
  EXPECT_FALSE(sharedLSPSuggestionService());
  EXPECT_TRUE(environment.agentMessages().empty());

  // The same services recover without being rebuilt: the next call after the installation creates
  // the client and its document reaches the agent.
  environment.installAgent();
  runOnMainUntilDone(a->didOpenDocument(rootA / "a.m", "a"));
  EXPECT_TRUE(sharedLSPSuggestionService());
  EXPECT_TRUE(environment.waitForAgentMethod("textDocument/didOpen"));
  clock->advance(1s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return launches->seen().size() == 1; }));
}

TEST_F(SuggestionServiceTest, OperationsReachTheAgentUnchangedAndRejectedAndTerminateLeaveNoTrace) {
  environment.installAgent();
  // The script has to be in place before the first call. Its range is written as four numbers,
  // line and character of the start and then of the end.
  environment.setAgentScript(JSON::parse(R"({"rules": [{"method": "getCompletions", "result": {"code": 0,
      "data": [{"uuid": "u1", "completionText": "total", "range": [2, 3, 2, 3], "uri": "", "resultType": 0}]}}]})"));
  makeServices();
  // Spawned rather than run to its end, because the test has to move the manual clock while the
  // request is under way.
  auto suggestions = spawn(MainExecutor::shared(),
                           a->getSuggestions(rootA / "a.m", "int t", {1, 5}, "int t", 4, 2, true, true, {}));
  ASSERT_TRUE(environment.waitForAgentMethod("getCompletions"));
  // The client's start-up configuration runs on its own; once it has reached the agent, nothing but
  // the operations below is sent and their order can be checked.
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  clock->advance(300ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return suggestions.isDone(); }));
  ASSERT_EQ(suggestions.wait().size(), 1u);
  EXPECT_EQ(suggestions.wait()[0].range, CursorRange({1, 2}, {1, 2}));
  const JSON doc = environment.agentMessages("getCompletions").at(0)["params"]["doc"];
  EXPECT_EQ(doc["relativePath"], "/a.m");
  EXPECT_EQ(doc["insertSpaces"], false);
  EXPECT_EQ(doc["indentSize"], 2);

  runOnMainUntilDone(a->didChangeDocument(rootA / "a.m", "int to"));
  runOnMainUntilDone(a->didOpenWorkspace(rootA));
  runOnMainUntilDone(a->didCloseWorkspace(rootA));
  const CodeSuggestion shown = suggestions.wait()[0];
  runOnMainUntilDone(a->notifyShown(shown));
  ASSERT_TRUE(environment.waitForAgentMethod("notifyShown"));
  // Counted only after "notifyShown" has arrived; counted earlier, that message could come in late
  // and look like a trace of the calls below.
  const auto sent = environment.agentMessages().size();
  runOnMainUntilDone(a->notifyRejected({shown}));
  runOnMainUntilDone(a->terminate());
  runOnMainUntilDone(b->terminate());
  EXPECT_EQ(environment.agentMessages().size(), sent);
  // Ending both workspaces' services leaves the agent running, as the client belongs to neither of
  // them.
  EXPECT_TRUE(client()->localProcessServer()->isProcessRunning());
  const auto methods = environment.agentMethods();
  // Opening and closing the workspace use the same method, hence the name twice in a row. Start-up
  // messages come before these four and are left out of the comparison.
  EXPECT_EQ(std::vector<std::string>(methods.end() - 4, methods.end()),
            (std::vector<std::string>{"textDocument/didChange", "workspace/didChangeWorkspaceFolders",
                                      "workspace/didChangeWorkspaceFolders", "notifyShown"}));
}

}  // namespace
}  // namespace tarvix
