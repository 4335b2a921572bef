// Every control of the stand-in chat page used once as a person would, in Qt WebEngine offscreen,
// with what it caused checked where the app keeps it: the chosen model in the settings, picked files
// in the selected-files record and in the question, the passthrough request at the maker's service
// and its answer in the page, the pasteboard's text, the links the workspace was asked to open, the
// account and theme pushes in the page, and each question, stop, clear, feedback, regeneration and
// index request at the provider's back-end callbacks. A request the app leaves unanswered leaves
// the page usable.
#include "AppConfig/AppConfig.h"
#include "AppKit/Pasteboard.h"
#include "ChatPanel/ChatWebProvider.h"
#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/WebViewEventListener.h"
#include "ChatProjectFixture.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tarvix {

/// The account's key configuration: none, or with `customized` and a private deployment of that status.
void setKeyConfiguration(std::optional<bool> customized, std::optional<bool> privateDeployment);

namespace {

namespace fs = std::filesystem;
using Type = WebMessage::MessageType;
using Status = WebMessage::MessageStatus;
using Role = WebMessage::Role;
using Action = WebMessage::Action;

/// What the page's actions reached behind the provider.
struct BackEnd {
  std::vector<WebMessage> sent;
  int stops = 0;
  int clears = 0;
  int reindexes = 0;
  int progressQueries = 0;
  std::vector<std::string> regenerated;
  std::vector<JSON> feedback;
  std::vector<JSON> copied;
  std::vector<JSON> apiCalls;
};

Task<std::optional<JSON>> answerAPI(BackEnd* backEnd, std::string api, std::optional<JSON> params) {
  backEnd->apiCalls.push_back(JSON{{"api", api}, {"params", params.value_or(JSON())}});
  if (api == "fetchKnowledgeList")
    co_return JSON::array({JSON{{"name", "Style guide"}, {"type", "NORMAL"}, {"uuid", "k-1"}}});
  if (api == "generateLinkToUuid") co_return JSON{{"uuid", "u-1"}, {"title", "Docs"}};
  if (api == "getChatIntentRecognition") co_return JSON{{"status", true}};
  co_return std::nullopt;
}

// The first query fails, so that the page's request stays unanswered; the next ones know 37 %.
Task<std::optional<std::int64_t>> indexProgress(BackEnd* backEnd) {
  if (backEnd->progressQueries++ == 0) throw std::runtime_error("the agent is busy");
  co_return 37;
}

std::shared_ptr<ChatWebProvider> recordingProvider(BackEnd* backEnd, std::vector<std::string> openFiles) {
  ChatWebProviderCallbacks callbacks;
  callbacks.onMessageSend = [backEnd](WebMessage message) { backEnd->sent.push_back(std::move(message)); };
  callbacks.onStop = [backEnd] { ++backEnd->stops; };
  callbacks.onClear = [backEnd] { ++backEnd->clears; };
  callbacks.onRegenerate = [backEnd](std::string uuid) { backEnd->regenerated.push_back(uuid); };
  callbacks.onGeneratedCodeCopied = [backEnd](std::string uuid, std::string code, CopyButtonType kind) {
    const char* names[] = {"copy", "apply", "applyToTop"};
    backEnd->copied.push_back(JSON{{"uuid", uuid}, {"code", code}, {"type", names[static_cast<int>(kind)]}});
  };
  callbacks.onFeedback = [backEnd](std::string uuid, std::optional<std::string> chatId,
                                   std::optional<std::string> isLike, std::optional<std::string> other,
                                   std::optional<bool> incomplete, std::optional<bool> format,
                                   std::optional<bool> irrelevant, std::optional<bool> notHelpful) {
    JSON call{{"uuid", uuid}};
    auto put = [&call](const char* key, const auto& value) {
      if (value) call[key] = *value;
    };
    put("chatId", chatId);
    put("isLike", isLike);
    put("otherFeedback", other);
    put("incompleteContent", incomplete);
    put("incorrectFormat", format);
    put("irrelevantAnswer", irrelevant);
    put("notHelpful", notHelpful);
    backEnd->feedback.push_back(std::move(call));
  };
  callbacks.onTaskweaveAPIProxy = [backEnd](std::string api, std::optional<JSON> params) {
    return answerAPI(backEnd, std::move(api), std::move(params));
  };
  callbacks.onGetOpenAndRecentFiles = [openFiles] { return openFiles; };
  callbacks.onReCreateCodeIndex = [backEnd] { ++backEnd->reindexes; };
  callbacks.onGetWorkspaceIndexProgress = [backEnd] { return indexProgress(backEnd); };
  return std::make_shared<ChatWebProvider>(std::vector<WebMessage>{}, false, std::move(callbacks));
}

class ChatPageControlsTest : public ChatProjectTest {
 protected:
  ChatPageControlsTest() {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    sharedUserDefaults()->set("License", PropertyList("K-1"));
    set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
    // The page as the build lays it out in the service's bundle, libraries included.
    const auto built =
        fs::path(TARVIX_SERVICE_BUNDLE) / "Contents" / "Resources" / "bin.bundle" / "saas" / "webview";
    const auto pages = environment.bundles().resourceBundle() / "saas" / "webview";
    fs::create_directories(pages.parent_path());
    fs::copy(built, pages, fs::copy_options::recursive);
    write("main.m", "int main() { return 0; }\n");
    write("Sources/App.swift", "let app = 1\n");
    write("Sources/Util.swift", "let util = 1\n");
    openProject();

    listener = WebViewEventListener::resetSharedForTesting();
    provider = recordingProvider(&backEnd, {"/Sources/App.swift"});
    viewModel = std::make_shared<ChatWindowViewModel>(provider, ColorScheme::light);
    chatView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    view = std::static_pointer_cast<QtWebView>(chatView->makeView());
    view->widget()->resize(450, 650);
    view->widget()->show();
    EXPECT_TRUE(runUntil([&] { return listener->webView() == view; }));
    EXPECT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));  // the page has started
  }
  ~ChatPageControlsTest() override {
    chatView.reset();
    view.reset();
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  /// Drives the page and the app, virtual time running along, until `done` holds (30 s at most).
  bool runUntil(const std::function<bool()>& done) {
    return testing::runUntil([&] {
      clock->advance(std::chrono::milliseconds(20));
      return done();
    });
  }
  /// The script's value, waited for; null when it threw.
  JSON evaluate(const std::string& script) {
    const auto [json, error] =
        testing::evaluateUntilDone(*view, script, [&](const auto& done) { return runUntil(done); });
    if (error) ADD_FAILURE() << script << ": " << *error;
    return json ? JSON::parse(*json, nullptr, false) : JSON();
  }
  JSON shown() { return evaluate("chatPageTest.shown()"); }
  bool click(const std::string& selector, int index = 0) {
    return evaluate("chatPageTest.click(" + JSON(selector).dump() + ", " + std::to_string(index) + ")") ==
           true;
  }
  bool setControl(const std::string& selector, const JSON& value) {
    return evaluate("chatPageTest.set(" + JSON(selector).dump() + ", " + value.dump() + ")") == true;
  }
  /// Waits until what the page shows under `key` equals `expected`.
  bool shows(const std::string& key, const JSON& expected) {
    return runUntil([&] { return shown()[key] == expected; });
  }
  /// The question box typed into and sent with the Send button; the question as the provider got it.
  WebMessage sendQuestion(const std::string& text) {
    const auto before = backEnd.sent.size();
    EXPECT_TRUE(setControl("#prompt", text));
    EXPECT_TRUE(click("#send"));
    EXPECT_TRUE(runUntil([&] { return backEnd.sent.size() > before; }));
    return backEnd.sent.empty() ? WebMessage{} : backEnd.sent.back();
  }
  /// The project's paths in the selected-files record, sorted (the record keeps no order).
  std::vector<std::string> recordedFiles() {
    std::vector<std::string> paths;
    const auto record = sharedUserDefaults()->object(std::string(taskweaveSelectedFilesStorageKey));
    const auto* entry = record ? record->find(project.string()) : nullptr;
    const auto* list = entry ? entry->get<PropertyListArray>() : nullptr;
    for (const auto& path : list ? *list : PropertyListArray{}) {
      if (const auto* text = path.get<std::string>()) paths.push_back(*text);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  testing::MakerServiceEnvironment environment;
  std::shared_ptr<InMemoryPasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
  ScopedPasteboard scopedPasteboard{pasteboard};
  BackEnd backEnd;
  std::shared_ptr<WebViewEventListener> listener;
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWindowViewModel> viewModel;
  std::shared_ptr<ChatWebView> chatView;
  std::shared_ptr<QtWebView> view;
};

TEST_F(ChatPageControlsTest, TheStartUpShowsTheAccountTheEditorAndTheDefaultModelWhichTheSettingsKeep) {
  EXPECT_TRUE(shows("model", "tarvix-chat"));
  EXPECT_EQ(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatModelIdKey), "tarvix-chat");
  EXPECT_TRUE(runUntil([&] {
    const auto account = shown()["account"].get<std::string>();
    return account.find("ada · signed in") == 0 && account.find("device ") != std::string::npos;
  })) << shown()["account"];
  EXPECT_TRUE(shows("workspace", "· workspace open"));
  EXPECT_TRUE(shows("intent", true));  // the agent's setting, asked at start-up
  EXPECT_EQ(shown()["language"], "zh");

  // A model picked in the page is the one stored.
  ASSERT_TRUE(setControl("#model", "tarvix-chat-pro"));
  EXPECT_TRUE(shows("modelStatus", "model saved"));
  EXPECT_EQ(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatModelIdKey), "tarvix-chat-pro");

  // The editor's file and selection, asked for with Refresh, come back as a push.
  ASSERT_TRUE(click("#editor-refresh"));
  EXPECT_TRUE(runUntil([&] { return shown()["editor"].get<std::string>().find("main.m") == 0; }))
      << shown()["editor"];
}

TEST_F(ChatPageControlsTest, PickedFilesAreRecordedAndOnlyThoseStillPickedTravelWithTheQuestion) {
  ASSERT_TRUE(click("#add-context"));
  // Without a keyword the picker lists the open files; typing searches the project.
  EXPECT_TRUE(shows("pickerResults", JSON::array({"/Sources/App.swift"})));
  ASSERT_TRUE(click("#picker-results li"));
  ASSERT_TRUE(setControl("#picker-keyword", "util"));
  EXPECT_TRUE(shows("pickerResults", JSON::array({"/Sources/Util.swift"})));
  ASSERT_TRUE(click("#picker-results li"));
  const std::vector<std::string> picked{"/Sources/App.swift", "/Sources/Util.swift"};
  EXPECT_TRUE(runUntil([&] { return recordedFiles() == picked; })) << JSON(recordedFiles());

  // Folders of the open and picked files; the editor's file; repositories, of which the app lists none.
  ASSERT_TRUE(setControl("#picker-keyword", ""));
  ASSERT_TRUE(setControl("#picker-type", "folder"));
  EXPECT_TRUE(shows("pickerResults", JSON::array({"/Sources"})));
  ASSERT_TRUE(setControl("#picker-type", "currentFile"));
  EXPECT_TRUE(shows("pickerResults", JSON::array({"/main.m"})));
  ASSERT_TRUE(click("#picker-results li"));
  ASSERT_TRUE(setControl("#picker-type", "repo"));
  EXPECT_TRUE(shows("pickerStatus", "nothing found"));

  // Knowledge: the agent's list for the keyword.
  ASSERT_TRUE(setControl("#picker-type", "knowledge"));
  ASSERT_TRUE(setControl("#picker-keyword", "style"));
  EXPECT_TRUE(shows("pickerResults", JSON::array({"Style guide"})));
  ASSERT_TRUE(click("#picker-results li"));
  ASSERT_TRUE(click("#picker-close"));

  // A link as knowledge, through the agent's link recognition.
  ASSERT_TRUE(setControl("#link-input", "https://example.com/guide"));
  ASSERT_TRUE(click("#link-add"));
  EXPECT_TRUE(shows("linkStatus", "added"));

  // App.swift removed again before asking.
  ASSERT_TRUE(click(".chip[data-id='/Sources/App.swift'] .remove"));
  ASSERT_TRUE(setControl("#intent", false));
  ASSERT_TRUE(setControl("#agent", "Taskweave"));
  const auto question = sendQuestion("How do these fit together?");
  EXPECT_EQ(question.content, "How do these fit together?");
  EXPECT_EQ(question.agent, "Taskweave");
  ASSERT_TRUE(question.knowledgeList.has_value());
  JSON carried = JSON::array();
  for (const auto& item : *question.knowledgeList)
    carried.push_back(JSON{{"type", rawValue(item.type)}, {"id", item.id}});
  EXPECT_EQ(carried,
            JSON::parse(
                R"([{"type": "FILE", "id": "/Sources/Util.swift"}, {"type": "CURRENT_FILE", "id": "/main.m"},
                                     {"type": "NORMAL", "id": "k-1"}, {"type": "URL", "id": "u-1"}])"));
  EXPECT_FALSE(question.chatIntentRecognition.value_or(false));
  // The record keeps what was picked: nothing ever removes from it.
  EXPECT_EQ(recordedFiles(), picked);

  JSON calls = JSON::array();
  for (const auto& call : backEnd.apiCalls) calls.push_back(call);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      JSON{{"api", "fetchKnowledgeList"}, {"params", {{"query", "style"}}}}),
            calls.end())
      << calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      JSON{{"api", "setChatIntentRecognition"}, {"params", {{"status", false}}}}),
            calls.end())
      << calls;
}

// An answer with inline code, a code block, a web link, a project path and command links.
constexpr const char* answerText =
    "Use `let` for constants:\n\n```swift\nlet x = 1\n```\n\n"
    "See https://example.com/docs, [main.m](/main.m), //command:orvan.tarvix.feedback and "
    "[the settings](//command:orvan.tarvix.openSettings).";

TEST_F(ChatPageControlsTest, MessageActionsReachThePasteboardAndTheBackEndAndLinksOpenThroughTheWorkspace) {
  provider->history().set(
      {WebMessage::make(1, "q1", Type::explain, Status::success, Role::user, "Explain let", "let x = 1",
                        std::nullopt, std::vector<Action>{}, "Tarvix", "explain"),
       WebMessage::make(2, "a2", Type::explain, Status::success, Role::assistant, answerText, "", 1,
                        std::vector{Action::regenerate, Action::feedback, Action::copy, Action::accept,
                                    Action::copyAll, Action::diff},
                        "Tarvix", "explain")});
  ASSERT_TRUE(runUntil([&] { return shown()["messages"].size() == 2u; }));
  const auto answer = shown()["messages"][1];
  EXPECT_EQ(answer["inlineCode"], JSON::array({"let"}));
  EXPECT_EQ(answer["code"], JSON::array({"let x = 1"}));
  EXPECT_GT(answer["highlighted"].get<int>(), 0) << "the code block is not highlighted";
  EXPECT_EQ(answer["links"],
            JSON::array({"https://example.com/docs", "/main.m", "//command:orvan.tarvix.feedback",
                         "//command:orvan.tarvix.openSettings"}));

  // The code block's buttons.
  ASSERT_TRUE(click(".code-copy"));
  ASSERT_TRUE(runUntil([&] { return backEnd.copied.size() == 1u; }));
  EXPECT_EQ(pasteboard->string(), "let x = 1");
  ASSERT_TRUE(click(".code-accept"));
  ASSERT_TRUE(runUntil([&] { return backEnd.copied.size() == 2u; }));
  EXPECT_EQ(backEnd.copied, JSON::parse(R"([{"uuid": "a2", "code": "let x = 1", "type": "copy"},
                                             {"uuid": "a2", "code": "let x = 1", "type": "applyToTop"}])"));
  EXPECT_EQ(pasteboard->string(), "let x = 1");  // applying leaves the pasteboard alone

  // An action the app does not handle gets no answer: its button says so and the page goes on.
  ASSERT_TRUE(click(".code-diff"));
  ASSERT_TRUE(click(".copy-all"));
  ASSERT_TRUE(runUntil([&] { return backEnd.copied.size() == 3u; }));
  EXPECT_EQ(pasteboard->string(), answerText);
  EXPECT_EQ(backEnd.copied[2]["type"], "copy");
  EXPECT_NE(shown()["actionStatus"].dump().find("waiting…"), std::string::npos) << shown()["actionStatus"];

  // Below the answer.
  ASSERT_TRUE(click(".regenerate"));
  ASSERT_TRUE(click(".like"));
  ASSERT_TRUE(click(".dislike"));
  ASSERT_TRUE(click(".feedback-open"));
  ASSERT_TRUE(setControl(".feedback-form input[name='notHelpful']", true));
  ASSERT_TRUE(setControl(".feedback-form input[name='otherFeedback']", "too short"));
  ASSERT_TRUE(click(".feedback-send"));
  ASSERT_TRUE(runUntil([&] { return backEnd.feedback.size() == 3u; }));
  EXPECT_EQ(backEnd.regenerated, std::vector<std::string>{"q1"});
  EXPECT_EQ(backEnd.feedback,
            JSON::parse(R"([{"uuid": "a2", "isLike": "true"}, {"uuid": "a2", "isLike": "false"},
      {"uuid": "a2", "otherFeedback": "too short", "incompleteContent": false, "incorrectFormat": false,
       "irrelevantAnswer": false, "notHelpful": true}])"));

  // Every link goes to the app, which opens it.
  for (int index = 0; index < 4; ++index) ASSERT_TRUE(click(".message .body a", index));
  ASSERT_TRUE(runUntil([&] { return workspace->openedURLs().size() == 4u; }))
      << JSON(workspace->openedURLs());
  const auto opened = workspace->openedURLs();
  EXPECT_EQ(opened[0], "https://example.com/docs");
  EXPECT_EQ(opened[1], fileURL(project / "main.m", false));
  EXPECT_NE(opened[2].find("loadFeedback=true"), std::string::npos) << opened[2];
  EXPECT_NE(opened[3].find(".app"), std::string::npos) << opened[3];  // the host app, with its settings

  // The question box still works after the unanswered request.
  EXPECT_EQ(sendQuestion("Thanks").content, "Thanks");
}

TEST_F(ChatPageControlsTest, TheToolsTheAccountButtonsAndThePushesChangeWhatThePageShows) {
  // Code index: the first progress query fails and its request is never answered.
  ASSERT_TRUE(click("#index-progress"));
  ASSERT_TRUE(runUntil([&] { return backEnd.progressQueries == 1; }));
  EXPECT_EQ(shown()["indexStatus"], "waiting…");
  ASSERT_TRUE(click("#index-rebuild"));
  EXPECT_TRUE(shows("indexStatus", "rebuilding"));
  EXPECT_EQ(backEnd.reindexes, 1);
  ASSERT_TRUE(click("#index-progress"));
  EXPECT_TRUE(shows("indexStatus", "indexed 37%"));

  // A request to the maker's service, made by the app with the account's token.
  ASSERT_TRUE(click("#request-send"));
  ASSERT_TRUE(runUntil([&] { return shown()["requestResult"].get<std::string>().rfind("200 ", 0) == 0; }))
      << shown()["requestResult"];
  const auto requests = environment.server().requests("GET", "/echo/page");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer K-1");
  EXPECT_NE(shown()["requestResult"].get<std::string>().find(R"("path":"/echo/page")"), std::string::npos);

  // The question box: Stop, New chat, and ArrowUp bringing the last question back.
  sendQuestion("First question");
  ASSERT_TRUE(click("#stop"));
  ASSERT_TRUE(click("#clear"));
  ASSERT_TRUE(runUntil([&] { return backEnd.stops == 1 && backEnd.clears == 1; }));
  evaluate(
      R"(document.getElementById("prompt").dispatchEvent(new KeyboardEvent("keydown", {key: "ArrowUp"})); true)");
  EXPECT_EQ(evaluate(R"(document.getElementById("prompt").value)"), "First question");

  // Theme: the system's appearance changed, the view model's scheme pushed.
  viewModel->colorScheme().set(ColorScheme::dark);
  const auto global = UserDefaults::pathForSuite(UserDefaults::globalDomainName);
  fs::create_directories(global.parent_path());
  PropertyList(PropertyListDictionary{{"AppleInterfaceStyle", PropertyList("Dark")}})
      .writeFile(global.string() + ".new", PropertyListFormat::xml);
  fs::rename(global.string() + ".new", global);
  EXPECT_TRUE(shows("theme", "dark"));
  EXPECT_EQ(evaluate(R"(document.getElementById("code-theme").getAttribute("href"))"), "highlight-dark.css");

  // Account: a new user name is pushed; Settings opens the host app; Log out clears the key and the
  // conversation, and a second later the page hears it is signed out.
  set(*sharedUserDefaults(), std::string("grace"), &UserDefaultPreferenceKeys::username);
  EXPECT_TRUE(runUntil([&] { return shown()["account"].get<std::string>().rfind("grace", 0) == 0; }))
      << shown()["account"];
  ASSERT_TRUE(click("#settings"));
  ASSERT_TRUE(runUntil([&] { return workspace->openedURLs().size() == 1u; }));
  EXPECT_NE(workspace->openedURLs()[0].find(".app"), std::string::npos) << workspace->openedURLs()[0];
  ASSERT_TRUE(click("#logout"));
  ASSERT_TRUE(runUntil([&] { return backEnd.clears == 2; }));
  EXPECT_EQ(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::license), "");
  EXPECT_TRUE(runUntil([&] {
    return shown()["account"].get<std::string>().find("not signed in") != std::string::npos;
  })) << shown()["account"];

  // A new key of a customized account on a private deployment: the page hears all three.
  setKeyConfiguration(true, true);
  sharedUserDefaults()->set("License", PropertyList("K-2"));
  EXPECT_TRUE(runUntil([&] {
    return shown()["account"].get<std::string>().rfind("grace · signed in · customized · private deployment",
                                                       0) == 0;
  })) << shown()["account"];
  setKeyConfiguration(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace tarvix
