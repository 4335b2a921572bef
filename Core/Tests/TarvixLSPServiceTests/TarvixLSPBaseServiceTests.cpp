// The agent's start and configuration against the stand-in agent (Peers/CompletionAgent) and
// Peers/MakerService, with a temporary HOME: the handshake and configuration on the wire, settings
// changes, the platforms' initConfig, and what reaches the log.
#include "TarvixLSPService/TarvixLSPBaseService.h"

#include "AppConfig/AppConfig.h"
#include "Preferences/UserDefaultsStore.h"
#include "TarvixLSPService/TarvixLSPSuggestionService.h"
#include "TarvixLSPService/TelemetryNaming.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform = AppConfig::PlatformType;

// Counts lines, not hits: a line that holds the piece twice still counts once, so the log checks
// below can read the result as a number of log entries.
std::size_t countContaining(const std::vector<std::string>& lines, std::string_view piece) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(piece) != std::string::npos;
  }));
}

class TarvixLSPBaseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work queued for the main executor runs only while a test drives it from this thread, so the
    // binding has to come before a client is made.
    MainExecutor::shared()->bindToCurrentThread();
    environment.installAgent();
    fs::create_directories(root);
  }
  void TearDown() override {
    // The client goes first, because its configuration depends on the platform. The platform
    // outlives the test, so it is put back for the next one.
    release();
    AppConfig::setPlatform(Platform::internal);
  }

  // Keeps the client in the fixture, so it lives until release(). When make throws, the assignment
  // never happens and `client` stays as it was.
  std::shared_ptr<TarvixLSPSuggestionService> start() {
    client = TarvixLSPSuggestionService::make(root);
    return client;
  }
  /// Drops the client and waits until its configuration tasks have let go of it too.
  void release() {
    // The weak pointer is taken before the reset, as nothing else could tell when the last owner
    // is gone. With no client it has expired from the start, so a second release, such as the one
    // in TearDown, returns at once.
    std::weak_ptr<TarvixLSPSuggestionService> weak = client;
    client.reset();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
  }
  // Value is also deduced from the second argument, so callers wrap literals in std::string; a
  // bare "bob" would deduce a char array and not compile.
  template <class Value>
  void setSetting(PreferenceKeyPath<PreferenceKey<Value>> key, const Value& value) {
    set(*sharedUserDefaults(), value, key);
  }
  // Gives a null JSON both when the method never reached the agent and when its last message had
  // no params.
  JSON lastParams(const std::string& method) const {
    const auto messages = environment.agentMessages(method);
    return messages.empty() ? JSON() : messages.back().value("params", JSON());
  }

  // The order of these members matters: root is computed from the environment's home, and the
  // client, declared last, is destroyed first.
  testing::AgentTestEnvironment environment;
  fs::path root = environment.home() / "Projects" / "App";
  std::shared_ptr<TarvixLSPSuggestionService> client;
};

TEST_F(TarvixLSPBaseServiceTest, TheAgentSeesTheHandshakeThenItsConfiguration) {
  start();
  // updateConfig is the last of the four start-up messages, so once it is there the whole sequence
  // can be compared.
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  EXPECT_EQ(environment.agentMethods(),
            (std::vector<std::string>{"initialize", "initialized", "initConfig", "updateConfig"}));

  const JSON initialize = lastParams("initialize");
  EXPECT_EQ(initialize["processId"], ::getpid());
  EXPECT_EQ(initialize["clientInfo"], (JSON{{"name", "Tarvix_for_Xcode"}}));
  EXPECT_EQ(initialize["rootPath"], root.string());
  EXPECT_EQ(initialize["rootUri"], root.string()) << "a plain path, not a URL";
  // Folders, unlike rootUri, are sent as file URLs with a closing slash, and the name is the last
  // path component: a root ending in Projects/App gives "App".
  EXPECT_EQ(initialize["workspaceFolders"],
            JSON::parse(R"([{"uri": "file://)" + root.string() + R"(/", "name": "App"}])"));
  EXPECT_EQ(initialize["capabilities"],
            JSON::parse(R"({"workspace": {"applyEdit": true, "configuration": false,
      "workspaceEdit": {"documentChanges": false, "failureHandling": "abort"}, "workspaceFolders": true}})"));
  EXPECT_EQ(initialize["trace"], "off");
  // These keys must be absent altogether; a key present with a null value would fail here too.
  EXPECT_FALSE(initialize.contains("locale") || initialize.contains("initializationOptions"));

  // An unset username is sent as an empty string and not left out, while licence and endpoint do
  // not appear at all on this platform.
  EXPECT_EQ(lastParams("initConfig"), (JSON{{"ide", "xcode"}, {"username", ""}, {"version", "1.0.0"}}));
  EXPECT_EQ(lastParams("updateConfig"), (JSON{{"delayMilliSecondsMode", "extremeAccurate"}}));
}

// Not built on the fixture, because the host name has to be taken out of the bundle contents while
// the environment is being constructed.
TEST(TarvixLSPBaseServiceWithoutHostName, TheClientIsNamedTarvixForXcode) {
  MainExecutor::shared()->bindToCurrentThread();
  testing::AgentTestEnvironment environment(
      testing::BundleKind::service,
      [](testing::BundleTreeContents& contents) { contents.service.erase("HOST_APP_NAME"); });
  environment.installAgent();
  auto client = TarvixLSPSuggestionService::make(environment.home());
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  EXPECT_EQ(environment.agentMessages("initialize").at(0)["params"]["clientInfo"],
            (JSON{{"name", "Tarvix for Xcode"}}));
  // Without the fixture there is no TearDown, so the test itself waits for the client to go while
  // the environment still exists.
  std::weak_ptr<TarvixLSPSuggestionService> weak = client;
  client.reset();
  MainExecutor::shared()->runUntil([&] { return weak.expired(); });
}

TEST_F(TarvixLSPBaseServiceTest, SettingsChangesSendTheConfigurationAgain) {
  start();
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));

  // The count of 2 below is the start-up updateConfig plus the one this change causes.
  setSetting(&UserDefaultPreferenceKeys::suggestionQuality, SuggestionQuality::extremeFast);
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig", 2));
  EXPECT_EQ(lastParams("updateConfig"), (JSON{{"delayMilliSecondsMode", "extremeFast"}}));
  EXPECT_EQ(environment.agentMessages("initConfig").size(), 1u) << "the quality alone sends no initConfig";

  // A username change sends both messages, initConfig first. Four start-up messages, one for the
  // quality and these two make seven, so looking at the last two is within range.
  setSetting(&UserDefaultPreferenceKeys::username, std::string("bob"));
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig", 3));
  const auto methods = environment.agentMethods();
  EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
            (std::vector<std::string>{"initConfig", "updateConfig"}));
  EXPECT_EQ(lastParams("initConfig")["username"], "bob");

  for (auto key : {&UserDefaultPreferenceKeys::license, &UserDefaultPreferenceKeys::serverEndpointPrefix}) {
    // Read before the change, so that the wait asks for exactly one more message than has already
    // arrived.
    const auto count = environment.agentMessages("initConfig").size();
    setSetting(key, std::string("changed"));
    EXPECT_TRUE(environment.waitForAgentMethod("initConfig", count + 1));
  }
  // One updateConfig from the start, one for the quality, one for the username and one for each of
  // the two keys in the loop make five.
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig", 5));
}

TEST_F(TarvixLSPBaseServiceTest, EachPlatformSendsItsInitConfig) {
  environment.maker().service().setKeyConfiguration(
      "K-vpc", testing::keyConfigurationAnswer("K-vpc", true, "https://vpc.example"));
  // An address is given although the flag is false, so the empty endpoint expected for K-plain
  // shows that the flag decides and not the address.
  environment.maker().service().setKeyConfiguration(
      "K-plain", testing::keyConfigurationAnswer("K-plain", false, "https://unused"));
  // On poc the account is asked at the user's own address: ours, or one where nobody answers.
  const std::string ownAddress = environment.maker().service().baseURL();
  const JSON base{{"ide", "xcode"}, {"username", ""}, {"version", "1.0.0"}};
  const auto with = [&](const std::string& licence, const std::string& address) {
    JSON params = base;
    params["licence"] = licence;
    params["serverEndpointPrefix"] = address;
    return params;
  };
  struct Case {
    Platform platform;
    std::string license;
    std::string prefix;
    std::optional<JSON> expected;  // none: the account refresh failed and nothing was sent
  };
  const std::vector<Case> cases = {
      {Platform::internal, "K-vpc", "", base},
      {Platform::saas, "K-vpc", "", with("K-vpc", "https://vpc.example/api")},
      {Platform::saas, "K-plain", "", with("K-plain", "")},
      {Platform::poc, "K-poc", "", with("K-poc", "/api")},
      {Platform::poc, "K-poc", ownAddress, with("K-poc", ownAddress + "/api")},
      {Platform::poc, "K-poc", "http://127.0.0.1:1", std::nullopt},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(index);
    AppConfig::setPlatform(cases[index].platform);
    environment.installAgent();  // the platform picks the version folder
    // Settings are written while no client is alive, so they are read at the next start and do not
    // cause an extra round of messages.
    setSetting(&UserDefaultPreferenceKeys::license, cases[index].license);
    setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, cases[index].prefix);
    const auto sent = environment.agentMessages("initConfig").size();
    start();
    // Each pass adds one updateConfig to the same record, so the third case waits for three. It is
    // sent even when the refresh failed, and it follows initConfig, so after it a missing
    // initConfig is really missing.
    ASSERT_TRUE(environment.waitForAgentMethod("updateConfig", index + 1));
    if (cases[index].expected) {
      EXPECT_EQ(lastParams("initConfig"), *cases[index].expected);
    } else {
      EXPECT_EQ(environment.agentMessages("initConfig").size(), sent);
    }
    // A client left alive would react to the next case's settings and upset the counts.
    release();
  }
}

TEST_F(TarvixLSPBaseServiceTest, VerboseLogsMaskTheAccessKeyAndReportSuccessOnlyAfterIt) {
  const std::string key = "secret-ACCESS-key-42";
  // The internal platform sends no licence, so the key would never be on the wire there and the
  // masking would go untested.
  AppConfig::setPlatform(Platform::saas);
  environment.installAgent();
  setSetting(&UserDefaultPreferenceKeys::tarvixVerboseLog, true);
  setSetting(&UserDefaultPreferenceKeys::license, key);
  start();
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  ASSERT_EQ(lastParams("initConfig")["licence"], key) << "the agent itself gets the key";
  // The agent having received updateConfig does not mean that the success line is written yet, so
  // the log is polled while the main executor runs.
  ASSERT_TRUE(MainExecutor::shared()->runUntil(
      [&] { return countContaining(environment.logLines(), "agent-initConfig success") == 1; }));
  release();

  // The second start gets an error for initConfig but must still go on to updateConfig.
  environment.setAgentScript(
      JSON{{"rules", {{{"method", "initConfig"}, {"error", {{"code", -32603}, {"message", "refused"}}}}}}});
  start();
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig", 2));
  ASSERT_TRUE(MainExecutor::shared()->runUntil(
      [&] { return countContaining(environment.logLines(), "agent-initConfig error: ") == 1; }));
  release();

  // Read after both clients are gone, so the totals cover both starts: one success from the first,
  // and at least one logged initConfig and one mask from each.
  const auto lines = environment.logLines();
  EXPECT_EQ(countContaining(lines, "agent-initConfig success"), 1u) << "not after the refused request";
  EXPECT_GE(countContaining(lines, "\"initConfig\""), 2u) << "the messages themselves are logged";
  EXPECT_GE(countContaining(lines, "***"), 2u);
  EXPECT_EQ(countContaining(lines, key), 0u);
}

TEST_F(TarvixLSPBaseServiceTest, WithoutTheAgentNothingStarts) {
  fs::remove(environment.agentFolder() / "tarvix-macos-x64");
  try {
    start();
    // ADD_FAILURE records the failure without throwing, so it cannot end up in the catch below.
    ADD_FAILURE() << "the client was made";
  } catch (const TarvixError& error) {
    EXPECT_EQ(error.kind(), TarvixError::Kind::agentNotReady);
    EXPECT_EQ(std::string(error.what()), kAgentNotReadyText);
  }
  EXPECT_TRUE(environment.agentMessages().empty());

  // Puts the executable back, so that the missing checksum file is the only reason left for the
  // second refusal.
  environment.installAgent();
  fs::remove(environment.agentFolder() / ".agent-sha256");
  EXPECT_THROW(start(), TarvixError);
}

TEST_F(TarvixLSPBaseServiceTest, TheProjectRootChangesOnlyLocally) {
  start();
  ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
  // Counted after the last start-up message; anything above this number would come from the root
  // changes or from terminate.
  const auto sent = environment.agentMessages().size();
  client->updateProjectRootURL(root);
  EXPECT_EQ(client->projectRootURL(), root);
  client->updateProjectRootURL("/Other/Project");
  EXPECT_EQ(client->projectRootURL(), fs::path("/Other/Project"));
  runOnMainUntilDone(client->terminate());
  EXPECT_EQ(environment.agentMessages().size(), sent) << "nothing is sent to the agent";
}

TEST(TelemetryNamingTest, LanguageSuffixAndLineCount) {
  // The suffix depends on the extension alone, for URLs and plain paths alike: swift gives
  // "swift", and everything else, including no extension and no file, gives "oc".
  const std::vector<std::pair<std::optional<std::string>, std::string>> suffixes = {
      {"file:///Users/me/App/main.swift", "accept_sug_swift"},
      {"/Users/me/App/main.swift", "accept_sug_swift"},
      {"file:///Users/me/App/main.m", "accept_sug_oc"},
      {"file:///Users/me/App/notes.txt", "accept_sug_oc"},
      {"file:///Users/me/App/Makefile", "accept_sug_oc"},
      {std::nullopt, "accept_sug_oc"},
  };
  for (const auto& [fileURL, expected] : suffixes)
    EXPECT_EQ(appendingLanguageSuffix("accept_sug", fileURL), expected);

  // The count is the number of newlines plus one: "two\nlines\n" has two newlines and gives 3, and
  // empty text is still one line.
  EXPECT_EQ(lineCount(""), 1u);
  EXPECT_EQ(lineCount("one line"), 1u);
  EXPECT_EQ(lineCount("two\nlines\n"), 3u);
  EXPECT_EQ(lineCount("a\nb\nc"), 3u);
}

}  // namespace
}  // namespace tarvix
