// The engine service with the stand-in engine in a "bin" bundle of the test's own: the launch per
// platform, the login shell's environment, the user record, the dispatch of the engine's requests,
// chat queries, web-view data and the generated-code report against Peers/MakerService.
#include "AppConfig/AppConfig.h"
#include "EngineTestSupport.h"
#include "Foundation/Bundle.h"
#include "HTTPClient/HTTPError.h"
#include "Logger/Logger.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/UserDefaultsStore.h"
#include "TarvixEngine/EngineDispatch.h"

#include <signal.h>

#include <future>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

// The fields are read at each call, so a test can change the account while a service made earlier
// is using it. The Xcode version is fixed, so the results do not depend on the machine.
class FakeAccount final : public UserService {
 public:
  bool vpc = false;
  std::optional<std::string> endpoint;
  bool vpcEnabled() const override { return vpc; }
  std::optional<std::string> vpcEndpoint() const override { return endpoint; }
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
};

class EngineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    // The engine is laid out before any service is made, because making one fails when the bundle
    // is absent.
    testing::layOutChatEngine(environment.bundles().resourceBundle());
    fs::create_directories(workspace);
  }
  // The platform is shared by the whole process, so a test that changes it would otherwise leak
  // its choice into the next one.
  void TearDown() override { AppConfig::setPlatform(AppConfig::PlatformType::internal); }

  void setSetting(PreferenceKeyPath<PreferenceKey<std::string>> key, const std::string& text) {
    set(*sharedUserDefaults(), text, key);
  }

  std::shared_ptr<EngineService> makeService() {
    // The base environment is supplied here, so these services do not run a login shell. The
    // options hold a pointer to account and a lambda over the fixture, so a service must not
    // outlive the test.
    auto service = EngineService::make(
        workspace,
        EngineServiceOptions{.account = &account, .baseEnvironment = [this] { return files.environment(); }});
    service->setDelegate(delegate);
    return service;
  }

  // environment comes first because files and workspace are built from its home directory. The
  // space in "My App" is there to exercise the percent-encoding of the workspace URL.
  testing::MakerServiceEnvironment environment;
  testing::EngineFiles files{environment.home()};
  fs::path workspace = environment.home() / "My App";
  FakeAccount account;
  std::shared_ptr<testing::RecordingDelegate> delegate = std::make_shared<testing::RecordingDelegate>();
};

TEST_F(EngineServiceTest, WithoutTheBinBundleTheServiceIsNotReadyAndNoEngineStarts) {
  // This undoes what SetUp laid out.
  fs::remove_all(environment.bundles().resourceBundle());
  try {
    makeService();
    FAIL() << "the service was made";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.kind(), EngineError::Kind::notReady);
    EXPECT_STREQ(error.what(), "Tarvix Agent未准备好，请打开 Tarvix for Xcode 以完成环境配置！");
  }
  EXPECT_FALSE(fs::exists(files.logPath()));
}

TEST_F(EngineServiceTest, TheLaunchPerPlatform) {
  const std::string bin = environment.bundles().resourceBundle().string();
  // The endpoint setting is cleared, so the rows below depend on the platform, the account and the
  // given environment alone.
  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, "");
  struct Case {
    AppConfig::PlatformType platform;
    bool vpc;
    std::string enginePlatform;
    std::optional<std::string> httpHost;
  };
  // HTTP_HOST keeps its inherited value on internal and on saas. The private endpoint replaces it
  // on saas with vpc on, and on poc it is set to an empty string even though a value was
  // inherited.
  const std::vector<Case> cases = {
      {AppConfig::PlatformType::internal, false, "orvan-int", "inherited"},
      {AppConfig::PlatformType::saas, false, "orvan-saas", "inherited"},
      {AppConfig::PlatformType::saas, true, "orvan-saas", "https://vpc.example.com"},
      {AppConfig::PlatformType::poc, false, "orvan-int", ""},
  };
  for (const auto& c : cases) {
    AppConfig::setPlatform(c.platform);
    account.vpc = c.vpc;
    // The endpoint is set for every row, so the saas row with vpc off shows that the flag decides,
    // not the presence of an address.
    account.endpoint = "https://vpc.example.com";
    // PATH has to pass through untouched, while the inherited IDE value "old" has to be
    // overwritten with "xcode".
    const auto launch = EngineService::launchParameters(account, [] {
      return ProcessEnvironment{{"HTTP_HOST", "inherited"}, {"PATH", "/usr/bin"}, {"IDE", "old"}};
    });
    const std::string platform = AppConfig::platform();
    EXPECT_EQ(launch.execution.executablePath, bin + "/tarvix-node");
    // The option stands before the script path, since Node hands whatever follows the script to
    // the script itself. The platform's name selects the engine's directory within the bundle.
    EXPECT_EQ(launch.execution.arguments,
              (std::vector<std::string>{"--experimental-default-type=module",
                                        bin + "/" + platform + "/tarvix-engine/bin/tarvix.js"}));
    EXPECT_FALSE(launch.execution.workingDirectory);
    const auto& env = *launch.execution.environment;
    EXPECT_EQ(env.at("TARVIX_ENGINE_APP_NAME"), "Xcode");
    // poc runs the engine as "orvan-int", the same as internal, while PLATFORM keeps the
    // platform's own name.
    EXPECT_EQ(env.at("TARVIX_ENGINE_PLATFORM"), c.enginePlatform) << platform;
    EXPECT_EQ(env.at("PLATFORM"), platform);
    EXPECT_EQ(env.at("ENVIRONMENT"), "production");
    EXPECT_EQ(env.at("IDE"), "xcode");
    EXPECT_EQ(env.at("PATH"), "/usr/bin");
    EXPECT_EQ(env.at("HTTP_HOST"), c.httpHost) << platform << " vpc " << c.vpc;
  }
}

TEST_F(EngineServiceTest, TheEnvironmentComesFromTheLoginShell) {
  std::ofstream(environment.home() / ".profile") << "export TARVIX_FROM_PROFILE='from the profile'\n";
  // The shell is fixed to sh, which reads .profile when started as a login shell. Another user's
  // shell might read a different file.
  environment.setVariable("SHELL", "/bin/sh");
  const auto read = loginShellEnvironment();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("TARVIX_FROM_PROFILE"), "from the profile");

  // Without a base environment function, launchParameters asks the login shell itself.
  const auto launch = EngineService::launchParameters(account, nullptr);
  EXPECT_EQ(launch.execution.environment->at("TARVIX_FROM_PROFILE"), "from the profile");
}

TEST_F(EngineServiceTest, AShellThatHangsIsGivenTenSecondsAndThenTheServicesOwnEnvironmentIsUsed) {
  const auto shell = environment.home() / "hanging-shell";
  // exec replaces the script with sleep, so the process that hangs is the shell that was started
  // and not a child of it.
  std::ofstream(shell) << "#!/bin/sh\nexec sleep 1000\n";
  fs::permissions(shell, fs::perms::owner_all);
  environment.setVariable("SHELL", shell.string());
  environment.setVariable("TARVIX_OWN_VARIABLE", "own");
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);

  // launchParameters blocks until the shell answers or its time is up, so it runs on a thread of
  // its own. The future is declared after scoped, so its destructor waits for that thread while
  // the manual clock is still installed.
  auto launching =
      std::async(std::launch::async, [this] { return EngineService::launchParameters(account, nullptr); });
  // The clock may move only once the wait has begun. Otherwise the ten seconds would be counted
  // from after the step and never run out.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(9s);
  // This is 50 ms of real time, enough to catch a call that gives up at nine seconds. The 10 s
  // below is a real-time limit that keeps a broken call from hanging the test.
  EXPECT_EQ(launching.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(launching.wait_for(10s), std::future_status::ready);
  const auto launch = launching.get();
  // The process's own variables take the shell's place, and the engine's settings are still laid
  // over them.
  EXPECT_EQ(launch.execution.environment->at("TARVIX_OWN_VARIABLE"), "own");
  EXPECT_EQ(launch.execution.environment->at("IDE"), "xcode");
}

TEST_F(EngineServiceTest, EnvironmentOutputIsParsedIntoNamesAndValues) {
  // A line is split at its first '=', so B gets "two=2". A line without '=' or with nothing before
  // it continues the previous value: "line two" and "=odd" both join C with their line breaks. D
  // is empty, and the final line break adds nothing to it.
  const auto parsed = parseEnvironmentOutput("A=1\nB=two=2\nC=line one\nline two\n=odd\nD=\n");
  EXPECT_EQ(parsed,
            (ProcessEnvironment{{"A", "1"}, {"B", "two=2"}, {"C", "line one\nline two\n=odd"}, {"D", ""}}));
}

TEST_F(EngineServiceTest, TheUserRecordWithAndWithoutAccountInformation) {
  setSetting(&UserDefaultPreferenceKeys::username, "bob");
  setSetting(&UserDefaultPreferenceKeys::license, "key-1");
  setSetting(&UserDefaultPreferenceKeys::currentVersion, "1.2.3");
  const auto without = EngineService::makeUserInfo(account);
  // With no account information the name comes from the preferences, and the uid, display name and
  // email are empty strings.
  EXPECT_EQ(without, (TarvixEngine::UserInfo{"", "bob", "", "", "key-1", "Xcode 15.2", "1.2.3"}));
  account.setUserInfo(UserInfo{.uid = "u1", .username = "alice", .name = "Alice"});
  const auto with = EngineService::makeUserInfo(account);
  // The account now supplies the uid and both names, and the email is absent instead of empty
  // because the account has none. The licence and the version still come from the preferences.
  EXPECT_EQ(with,
            (TarvixEngine::UserInfo{"u1", "alice", "Alice", std::nullopt, "key-1", "Xcode 15.2", "1.2.3"}));
}

TEST_F(EngineServiceTest, UserDetailIsAnsweredInItsShapeAndLoggedWithTheLicenceMasked) {
  // The logger is shared by the process, so it is reset before this test turns on verbose logging
  // and makes the service that will log.
  Logger::resetForTesting();
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  setSetting(&UserDefaultPreferenceKeys::username, "bob");
  setSetting(&UserDefaultPreferenceKeys::license, "secret-key-77");
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  auto service = makeService();
  ASSERT_TRUE(eventually([&] { return files.received("(user detail answered)"); }));
  JSON answer;
  for (const auto& entry : files.entries()) {
    // If the log holds several answers, the last one is kept.
    if (entry.contains("userDetail")) answer = entry["userDetail"]["result"];
  }
  // The engine receives the licence in full, since masking applies to the log alone. The username
  // fills both name and username, and a missing enterprise configuration is sent as null.
  EXPECT_EQ(answer,
            JSON::parse(R"({"status": "success", "payload": {"uid": "", "name": "bob", "username": "bob",
      "displayName": "", "email": "", "license": "secret-key-77", "enterpriseConfig": null,
      "ideVersion": "Xcode 15.2", "version": "", "platform": "saas"}})"));

  // The log files are read below, so lines still waiting to be written must reach them first.
  Logger::flush();
  std::string logged;
  for (const auto& file : fs::recursive_directory_iterator(environment.home() / ".tarvixforxcode")) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("Engin-USERDETAIL:") != std::string::npos) logged = line;
    }
  }
  // Both checks are needed: the masked field must be there, and the real licence must not appear
  // elsewhere on the same line.
  EXPECT_NE(logged.find(R"("license":"***")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret-key-77"), std::string::npos) << logged;
}

TEST_F(EngineServiceTest, TheEnginesRequestsAreAnsweredAsTheTableSays) {
  // Passing no params leaves the key out altogether, which is not the same as an empty object:
  // "fail-empty" decodes, and "fail-absent" is an error.
  const auto request = [](const char* id, const char* method, std::optional<JSON> params = JSON::object()) {
    JSON message{{"id", id}, {"method", method}};
    if (params) message["params"] = *params;
    return message;
  };
  const JSON permission = JSON::parse(R"({"data": {"action": "run", "payload": {"pluginName": "trusted",
      "type": "shell", "granted": false}}, "sessionId": "s1",
      "execution": {"executionId": 3, "segmentOrder": 0.5, "done": false}})");
  // The two permission requests differ in the plug-in name alone, so the different answers must
  // come from whom the delegate trusts.
  JSON refused = permission;
  refused["data"]["payload"]["pluginName"] = "stranger";
  const JSON sent = JSON::array({
      request("update-bad", "TARVIX_PLUS_DRAW_CHAT_UPDATE", JSON{{"messageId", 1}}),
      request("fail-empty", "TARVIX_PLUS_DRAW_CHAT_FAIL"),
      request("fail-absent", "TARVIX_PLUS_DRAW_CHAT_FAIL", std::nullopt),
      request("finish", "TARVIX_PLUS_DRAW_CHAT_FINISH"),
      request("granted", "REQUEST_PERMISSION", permission),
      request("refused", "REQUEST_PERMISSION", refused),
      request("permission-bad", "REQUEST_PERMISSION", JSON{{"sessionId", 1}}),
      request("log", "window/logMessage"),
      request("console", "TARVIX_LSP_REMOTE_CONSOLE"),
      request("append", "TARVIX_PLUS_DRAW_CHAT_APPEND"),
      request("ready-again", "TARVIX_PLUS_INITIALIZED"),
      request("unknown", "NOPE"),
      request("letter-case", "user_detail"),
      request("folders", "TARVIX_LSP_WORKSPACE_FOLDERS"),
      request("last", "USER_DETAIL"),
  });
  files.writeScript(JSON{{"send", sent}});
  // The trust list is filled before the service starts the engine, because the scripted requests
  // may arrive as soon as it runs.
  delegate->trusted = {"trusted"};
  auto service = makeService();
  // "last" is a request that gets an answer, placed at the end of the script. Once it is answered
  // the earlier ones have had their turn, which gives weight to the checks below that some got
  // none.
  ASSERT_TRUE(eventually([&] { return files.answerTo("last").has_value(); }));

  const auto error = [](std::int64_t code, const std::string& message) {
    return JSON{{"code", code}, {"message", message}};
  };
  // Params that do not decode are answered with code 1000, and the same text is passed to the
  // delegate, as its list of errors shows further down.
  EXPECT_EQ((*files.answerTo("update-bad"))["error"], error(1000, "对话解析有误（2）"));
  EXPECT_EQ((*files.answerTo("fail-empty"))["result"], JSON::object());
  EXPECT_EQ((*files.answerTo("fail-absent"))["error"], error(1000, "对话失败解析失败（2）"));
  EXPECT_EQ((*files.answerTo("finish"))["result"], JSON::object());
  EXPECT_EQ((*files.answerTo("permission-bad"))["error"], error(1000, "权限解析有误（2）"));
  // The answer repeats the request's data with granted changed from false to true.
  JSON granted = JSON::parse(R"({"status": "success", "payload": {"sessionId": "s1",
      "execution": {"executionId": 3.0, "segmentOrder": 0.5, "done": false},
      "data": {"action": "run", "payload": {"pluginName": "trusted", "type": "shell", "granted": true}}}})");
  EXPECT_EQ((*files.answerTo("granted"))["result"], granted);
  // A refusal is still a result, not a JSON-RPC error: its status is "failure" and granted stays
  // false.
  const JSON denied = (*files.answerTo("refused"))["result"];
  EXPECT_EQ(denied["status"], "failure");
  EXPECT_EQ(denied["payload"]["data"]["payload"]["granted"], false);
  // These four are taken in without an answer, so their ids never appear among the replies.
  for (const char* open : {"log", "console", "append", "ready-again"})
    EXPECT_FALSE(files.answerTo(open)) << open;
  // Method names are matched with their letter case, so "user_detail" is as unknown as "NOPE".
  for (const char* unknown : {"unknown", "letter-case"}) {
    EXPECT_EQ((*files.answerTo(unknown))["error"]["code"], 32603) << unknown;
  }
  EXPECT_EQ((*files.answerTo("folders"))["result"],
            JSON::array({{{"uri", service->workspaceURL()}, {"name", "My App"}}}));
  // The URL is that of a directory: it ends in a slash, and the space is encoded as %20.
  EXPECT_EQ(service->workspaceURL(), fileURL(workspace, true));
  EXPECT_TRUE(service->workspaceURL().ends_with("/My%20App/")) << service->workspaceURL();
  EXPECT_EQ(service->status(), EngineStatus::initialzed);

  std::lock_guard lock(delegate->mutex);
  EXPECT_EQ(delegate->errors,
            (std::vector<std::string>{"对话解析有误（2）", "对话失败解析失败（2）", "权限解析有误（2）"}));
  ASSERT_EQ(delegate->fails.size(), 1u);
  EXPECT_EQ(delegate->fails[0], EngineChatFail{});
  // A finish with empty params is passed on without a message id and is not treated as an error.
  EXPECT_EQ(delegate->finishes, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  // Both requests that decoded reached the delegate. The malformed permission and the malformed
  // update did not, and show up only as errors.
  EXPECT_EQ(delegate->permissions.size(), 2u);
  EXPECT_TRUE(delegate->updates.empty());
}

TEST_F(EngineServiceTest, AMissingUserDetailIsReportedOnlyWithoutAUserID) {
  // USER_DETAIL_ERROR carries no id, so nothing comes back that the test could wait for. The
  // request after it marks the point where it has been handled.
  files.writeScript(
      JSON{{"send", {{{"method", "USER_DETAIL_ERROR"}}, {{"id", "last"}, {"method", "USER_DETAIL"}}}}});
  {
    auto service = makeService();
    ASSERT_TRUE(eventually([&] { return files.answerTo("last").has_value(); }));
    // The lock is declared after the service, so it is released before the service is destroyed at
    // the end of the block.
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->errors, (std::vector<std::string>{"未能获取到用户信息, 初始虎失败"}));
  }
  // The log still holds the first engine's answer to "last". Left in place, it would end the next
  // wait before the second engine had done anything.
  fs::remove(files.logPath());
  account.setUserInfo(UserInfo{.uid = "u1", .username = "alice", .name = "Alice"});
  auto service = makeService();
  ASSERT_TRUE(eventually([&] { return files.answerTo("last").has_value(); }));
  std::lock_guard lock(delegate->mutex);
  // The one error is left over from the first service. With a uid known, the second adds none.
  EXPECT_EQ(delegate->errors.size(), 1u);
}

TEST_F(EngineServiceTest, AChatQueryStreamsItsPiecesInOrderAndFinishes) {
  auto service = makeService();
  service->sendChatQuery("echo", "chat", "what now?", 7, CodeContextInfo{.activeFileName = "a.swift"}, {});
  // The finish ends the wait, and the pieces are read after it, when the stream is complete.
  ASSERT_TRUE(delegate->waitFor([&] { return !delegate->finishes.empty(); }));
  std::vector<std::string> pieces;
  {
    std::lock_guard lock(delegate->mutex);
    for (const auto& update : delegate->updates) {
      pieces.push_back(update.chunk.content.get<std::string>());
      EXPECT_EQ(update.messageId, 7);
      EXPECT_EQ(update.capabilityName, "chat");
    }
    EXPECT_EQ(delegate->finishes, (std::vector<std::optional<std::int64_t>>{7}));
  }
  // The stand-in plug-in streams its answer as it grows: each piece holds the answer so far, built
  // from the question and the editor record it was given.
  ASSERT_GE(pieces.size(), 2u);
  for (std::size_t i = 1; i < pieces.size(); ++i)
    EXPECT_TRUE(pieces[i].starts_with(pieces[i - 1])) << pieces[i];
  EXPECT_NE(pieces.back().find("what now?"), std::string::npos);
  EXPECT_NE(pieces.back().find("a.swift"), std::string::npos);
  JSON query;
  for (const auto& entry : files.entries()) {
    if (entry.value("method", "") == "TARVIX_PLUS_CHAT_QUERY") query = entry["params"];
  }
  EXPECT_EQ(query["systemInfo"]["cwd"], fileURL(workspace, true).substr(7));
  EXPECT_NE(query["systemInfo"]["cwd"].get<std::string>().find("My%20App"), std::string::npos);
  // Cancelling after the answer has finished must also run to its end.
  runOnMainUntilDone(service->cancelChat());
}

TEST_F(EngineServiceTest, AnEngineKilledMidStreamFailsThePendingSendsAndANewServiceStartsANewEngine) {
  // Five pieces at 300 ms apart stretch the stream beyond a second, which leaves time to kill the
  // engine after the first piece and well before the last.
  files.writeScript(JSON{{"pieces", {"one", "two", "three", "four", "five"}}, {"pieceDelayMs", 300}});
  auto service = makeService();
  service->sendChatQuery("echo", "chat", "q", 1, CodeContextInfo{}, {});
  ASSERT_TRUE(delegate->waitFor([&] { return !delegate->updates.empty(); }));
  const pid_t first = service->server()->processID();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // No manual clock is installed here, so this is real time. The 5 s limit shows that the send
  // fails because the engine is gone, not by waiting for a timeout.
  const auto started = std::chrono::steady_clock::now();
  const auto failure = testing::failureOf(service->fetchWebviewInitData());
  EXPECT_TRUE(failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  {
    std::lock_guard lock(delegate->mutex);
    // The stream stopped partway, and the delegate is not told of a finish that the engine never
    // sent.
    EXPECT_LT(delegate->updates.size(), 5u);
    EXPECT_TRUE(delegate->finishes.empty());
  }

  service.reset();  // the chat panel closed; reopening it makes a new service
  auto reopened = makeService();
  // A different process id shows that the new service runs an engine of its own.
  EXPECT_NE(reopened->server()->processID(), first);
  const auto data = runOnMainUntilDone(reopened->fetchWebviewInitData());
  EXPECT_TRUE(data);
}

TEST_F(EngineServiceTest, WebviewDataHasItsIconPathsMadeAbsolute) {
  // The platform is set before the service is made, because its name is part of the engine's path
  // and so of the expected icon path.
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  auto service = makeService();
  const auto data = runOnMainUntilDone(service->fetchWebviewInitData());
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 1u);
  const std::string icon =
      environment.bundles().resourceBundle().string() + "/poc/tarvix-engine/plugins/echo/icon.png";
  // Icons are rewritten at two depths: on an item itself and on the owner nested within an item.
  EXPECT_EQ((*data)[0][0][0]["icon"], icon);
  EXPECT_EQ((*data)[0][1][0]["owner"]["icon"], icon);
  // The path is checked on disk as well, so a well-formed path to the wrong place would not pass.
  EXPECT_TRUE(fs::exists(icon));
}

TEST_F(EngineServiceTest, WebviewAnswersThatAreNotAListGiveNothing) {
  // A value needs both the status "success" and an array. An empty array counts as an answer with
  // zero entries, while the other two rows give no value.
  const std::vector<std::pair<JSON, std::optional<std::size_t>>> cases = {
      {{{"status", "success"}, {"payload", {{"a", 1}}}}, std::nullopt},
      {{{"status", "failure"}, {"payload", JSON::array()}}, std::nullopt},
      {{{"status", "success"}, {"payload", JSON::array()}}, 0},
  };
  for (const auto& [result, size] : cases) {
    // The script is replaced before each service is made, so every engine starts with the rule of
    // its own row.
    files.writeScript(JSON{{"rules", {{{"method", "TARVIX_PLUS_WEBVIEW_INIT_DATA"}, {"result", result}}}}});
    auto service = makeService();
    const auto data = runOnMainUntilDone(service->fetchWebviewInitData());
    EXPECT_EQ(data ? std::optional<std::size_t>(data->size()) : std::nullopt, size) << result.dump();
  }
}

TEST_F(EngineServiceTest, TheGeneratedCodeReportIsAFormPost) {
  auto service = makeService();
  // The text holds the characters that carry meaning in a form body (& = + % and space), as well
  // as non-ASCII letters and a line break. It survives only if it is encoded once and decoded
  // once.
  const std::string content = "a&b=c+d%e 100% 中文\n";
  const auto uuid = runOnMainUntilDone(service->reportGeneratedCode(
      content, std::string("x = 1"), std::string("/p/a.swift"), std::string("m"), std::nullopt));
  EXPECT_EQ(uuid, "generated-1");
  const auto absent = runOnMainUntilDone(
      service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(absent, "generated-2");

  const auto requests = environment.server().requests("POST", maker::paths::generate);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  const auto forms = environment.service().generatedCodeReports();
  // The missing function is sent as an empty field and not dropped. The position and the flags are
  // constants that no argument supplies.
  const maker::Fields expected = {{"username", ""},
                                  {"repo", ""},
                                  {"path", "/p/a.swift"},
                                  {"content", content},
                                  {"generatedContent", "x = 1"},
                                  {"col", "1"},
                                  {"row", "1"},
                                  {"ide", "xcode"},
                                  {"shown", "true"},
                                  {"multiline", "true"},
                                  {"model", "m"},
                                  {"function", ""}};
  EXPECT_EQ(forms[0], expected);
  // The fields are put into a map so that single defaults can be looked up by name.
  const std::map<std::string, std::string> defaults(forms[1].begin(), forms[1].end());
  // A missing path still gets a Swift file name, and missing contents are sent as "UNDEFINED", but
  // a missing model is sent as an empty string.
  EXPECT_EQ(defaults.at("path"), "UNDEFINED.swift");
  EXPECT_EQ(defaults.at("content"), "UNDEFINED");
  EXPECT_EQ(defaults.at("generatedContent"), "UNDEFINED");
  EXPECT_EQ(defaults.at("model"), "");
}

TEST_F(EngineServiceTest, AReportToAPrivateDeploymentWithoutAValidAddressIsNotSent) {
  auto service = makeService();
  // The platform and the account change after the service was made, so the report's address has to
  // be worked out at the time of the call.
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  account.vpc = true;
  account.endpoint = "not an address";
  EXPECT_THROW(runOnMainUntilDone(service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt)),
               std::invalid_argument);
  // With a valid address the same service succeeds. The id "generated-1" and the single request
  // counted below show that the first attempt never reached the server.
  account.endpoint = environment.service().baseURL();
  EXPECT_EQ(runOnMainUntilDone(service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt)),
            "generated-1");
  EXPECT_EQ(environment.server().requests("POST", maker::paths::generate).size(), 1u);
}

TEST_F(EngineServiceTest, AReportAnsweredWithAnErrorStatusFailsWithItsStatusAndBody) {
  auto service = makeService();
  // The fault applies to one request, so it does not spill over into the reports that follow.
  environment.server().inject("POST", std::string(maker::paths::generate),
                              maker::Fault::withStatus(503, "busy"), 1);
  try {
    runOnMainUntilDone(
        service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    FAIL() << "an error answer passed";
  } catch (const GeneratedCodeReportError& error) {
    // The status and the body are kept separately in the error, so a caller can act on the status
    // without reading a message.
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.body(), "busy");
  }
  // A successful status with a body that is not JSON still counts as a failure.
  environment.server().inject("POST", std::string(maker::paths::generate), maker::Fault::malformedJSON(), 1);
  EXPECT_TRUE(testing::failureOf(
      service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
  // This body is valid JSON, but its data holds just a numeric id. The report then succeeds
  // without a value, unlike the malformed body above, which fails.
  environment.server().route("POST", std::string(maker::paths::generate), [](const maker::Request&) {
    return maker::Reply::json({{"data", {{"id", 1}}}});
  });
  EXPECT_EQ(runOnMainUntilDone(service->reportGeneratedCode(std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt)),
            std::nullopt);
}

}  // namespace
}  // namespace tarvix
