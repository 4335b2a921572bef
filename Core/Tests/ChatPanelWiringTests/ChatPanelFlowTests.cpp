// The chat panel end to end, offscreen in Qt WebEngine with the stand-in chat page: the chat service
// over the stand-in completion agent, the page's provider wired to it, a question asked in the page
// streamed back into it, feedback reaching the agent, Stop and Clear from the page's buttons, and
// PNGs of the panel with an answer, dark and light, written for a person to look at; and the widget
// controller opening the panel over the live back end with the stand-in engine (its start-up data, a
// plug-in agent's answer, Close ending the engine and reopening on an empty conversation).
#include "AppConfig/AppConfig.h"
#include "ChatPanel/ChatServiceWiring.h"
#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/LiveChatPanelService.h"
#include "ChatService/ChatService.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "NoXcode.h"
#include "PanelController.h"
#include "Preferences/UserDefaultsStore.h"
#include "StandInEngine.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "TaskweaveDependencies.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace tarvix {
namespace {

using testing::runUntil;

// Builds one rule of the agent's script, answering generateStream. A piece becomes a "data" event
// whose payload is the text "data:" followed by JSON, so streamed("a1", {"Use "}) gives one event
// carrying uuid a1 and content "Use ", then a "done" event.
JSON streamed(const std::string& uuid, const std::vector<std::string>& pieces, bool hold = false) {
  JSON stream = JSON::array();
  for (const auto& piece : pieces)
    stream.push_back(
        JSON{{"status", "data"}, {"data", "data:" + JSON{{"uuid", uuid}, {"content", piece}}.dump()}});
  // A held stream gets no "done" event, so the answer stays in the receiving state until something
  // else ends it; the Stop step of the test needs that.
  if (!hold) stream.push_back(JSON{{"status", "done"}});
  JSON rule{{"method", "generateStream"}, {"stream", stream}, {"once", true}};
  if (hold) rule["holdStream"] = true;
  return rule;
}

// What drives the page: the shown view, a script run in it, what it shows.
class ChatPageTest : public ::testing::Test {
 protected:
  /// Shows `page`'s view and waits for its page to start.
  void show(ChatWebView& page) {
    // The cast holds because the fixtures build their ChatWebView with a QtWebViewFactory. The
    // view has to be stored before the waits below, since shown() runs its script in it.
    view = std::static_pointer_cast<QtWebView>(page.makeView());
    view->widget()->resize(450, 650);
    view->widget()->show();
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_TRUE(runUntil([&] { return WebViewEventListener::shared()->webView() == view; }));
    ASSERT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));
  }
  // Runs the script in `view`, which must be set, and parses the JSON text it yields. A script
  // error is recorded as a non-fatal failure, because a fatal assertion can't be used in a
  // function that returns a value; without a result the caller gets a null JSON.
  JSON evaluate(const std::string& script) {
    const auto [json, error] = testing::evaluateUntilDone(*view, script);
    if (error) ADD_FAILURE() << *error;
    return json ? JSON::parse(*json) : JSON();
  }
  JSON shown() { return evaluate("chatPageTest.shown()"); }
  // Every call asks the page again, so two calls in one condition may see different states.
  // Conditions that look at several parts of the conversation mostly take one copy first.
  JSON messages() { return shown()["messages"]; }

  std::shared_ptr<QtWebView> view;
};

// Objects are stacked from the agent client through the chat service and the panel service to the
// provider, which the view model and the web view share. The conversation therefore outlives a
// single web view.
class ChatPanelFlowTest : public ChatPageTest {
 protected:
  void SetUp() override {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    Bundle::setMainForTesting(std::filesystem::path(TARVIX_SERVICE_BUNDLE));
    WebViewEventListener::resetSharedForTesting();
    // The stored commands lack "optimize", which the page offers.
    auto commands = builtInCustomCommands();
    // With this command gone, a question asked with the "optimize" slash goes to the agent's
    // generateStream, which the script below answers.
    std::erase_if(commands, [](const CustomCommand& command) { return command.slash == "optimize"; });
    set(*sharedUserDefaults(), commands, &UserDefaultPreferenceKeys::customCommands);
    environment.installAgent();
    std::filesystem::create_directories(root);
    // The first question gets a1, whose two pieces join into a sentence and a Swift block holding
    // "let x = 1". The second gets a2, which sends "Thinking" and is then held open.
    environment.setAgentScript(JSON{{"rules",
                                     {streamed("a1", {"Use ", "`let`:\n```swift\nlet x = 1\n```"}),
                                      streamed("a2", {"Thinking"}, true)}}});
    client = TarvixLSPSuggestionService::make(root);
    // Waits until the client has configured the agent, so that no question is asked before the
    // agent is up. On failure SetUp ends here with `chat` still null.
    ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
    // The lambda reads the `client` field at each call instead of keeping its own reference, so
    // TearDown can really let the client go. With no editor and no engine maker, answers can come
    // only from the agent.
    chat = ChatService::make(
        {.agentClient = [this]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return client; },
         .editorInformation = [] { return std::optional<EditorInformation>(); },
         .makeEngineService = {}});
    service = std::make_shared<LiveChatPanelService>(chat);
    auto wiring = ChatWiringEnvironment::defaults();
    wiring.agentClient = [this]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return client; };
    provider = makeChatWebProvider(service, wiring);
    viewModel = std::make_shared<ChatWindowViewModel>(provider, ColorScheme::dark);
  }
  // Takes the stack down from the page inwards: the views go first, then the chat service is shut
  // down, then the provider and the services are released.
  void TearDown() override {
    chatWebView.reset();
    view.reset();
    // GoogleTest runs TearDown even after SetUp stopped at a failed assertion, and then there is
    // no chat service to shut down.
    if (chat) chat->shutdown();
    provider.reset();
    service.reset();
    chat.reset();
    std::weak_ptr<TarvixLSPSuggestionService> weak = client;
    client.reset();
    // Gives other holders of the client time to release it while `environment`, a member, still
    // exists. The result is ignored, so a client that lingers doesn't fail the test.
    runUntil([&] { return weak.expired(); });
    // The bundle and the platform are process-wide settings, so they are put back for the tests
    // that follow.
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  // May be called again: it puts a new web view over the same view model and provider, so the page
  // starts afresh but shows the conversation so far, in the colour scheme set by then.
  void open() {
    chatWebView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    show(*chatWebView);
  }

  void screenshot(const std::string& name) {
    // A frame callback runs before its frame is painted, so the flag is set from a second, nested
    // one, when the first frame is done. The closing `true` gives the script a plain result.
    evaluate(
        "window.painted = false; requestAnimationFrame(function () { requestAnimationFrame(function () {"
        " window.painted = true; }); }); true");
    ASSERT_TRUE(runUntil([&] { return evaluate("window.painted") == true; }));
    const auto path = std::filesystem::path(TARVIX_TEST_OUTPUT_DIR) / (name + ".png");
    ASSERT_TRUE(view->writeScreenshot(path.string()));
    std::cout << "screenshot: " << path.string() << std::endl;
  }

  // Declared first because `root` is computed from its home directory, and members are initialised
  // in order of declaration and destroyed in reverse.
  testing::AgentTestEnvironment environment;
  testing::NoXcode noXcode;
  std::filesystem::path root = environment.home() / "Project";
  std::shared_ptr<TarvixLSPSuggestionService> client;
  std::shared_ptr<ChatService> chat;
  // The provider holds it weakly, so this field is what keeps it alive.
  std::shared_ptr<LiveChatPanelService> service;
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWindowViewModel> viewModel;
  std::shared_ptr<ChatWebView> chatWebView;
};

TEST_F(ChatPanelFlowTest, AQuestionStreamsIntoThePageAndFeedbackStopAndClearReachTheirEnds) {
  open();
  // "Tarvix" with a slash that no stored command has: the agent's generation stream.
  evaluate("chatPageTest.ask('Explain let', 'Tarvix', 'optimize')");
  // Two messages alone would not do: the answer already counts once "Use " has arrived, while the
  // code block comes with the second piece. The end of the stream is a separate event, awaited
  // further down.
  ASSERT_TRUE(runUntil([&] {
    auto shownMessages = messages();
    return shownMessages.size() == 2 && shownMessages[1]["code"] == JSON::array({"let x = 1"});
  }));
  EXPECT_EQ(messages()[0]["text"], "Explain let");
  ASSERT_TRUE(runUntil([&] { return !provider->isReceivingMessage().get(); }));
  screenshot("chat-panel-dark");
  viewModel->colorScheme().set(ColorScheme::light);
  open();
  ASSERT_TRUE(runUntil([&] { return messages().size() == 2 && shown()["theme"] == "light"; }));
  screenshot("chat-panel-light");

  const auto answer = provider->history().get()[1];
  // The three flags arrive as incompleteContent, incorrectFormat and irrelevantAnswer, in that
  // order, and "false" travels as a string in isLike. The missing last argument adds no key to the
  // parameters.
  provider->onFeedback(answer.uuid, "chat-1", "false", "too short", true, false, true, std::nullopt);
  ASSERT_TRUE(environment.waitForAgentMethod("modify"));
  EXPECT_EQ(environment.agentMessages("modify").back()["params"], (JSON{{"uuid", answer.uuid},
                                                                        {"chatId", "chat-1"},
                                                                        {"isLike", "false"},
                                                                        {"userFeedback",
                                                                         {{"otherFeedback", "too short"},
                                                                          {"incompleteContent", true},
                                                                          {"incorrectFormat", false},
                                                                          {"irrelevantAnswer", true}}}}));

  // A held answer: Stop ends the receiving state in the provider.
  evaluate("chatPageTest.ask('And var?', 'Tarvix', 'optimize')");
  // Stop needs an answer in progress. Since a2 never sends "done", this state can't slip by
  // between two polls.
  ASSERT_TRUE(runUntil([&] { return provider->isReceivingMessage().get(); }));
  ASSERT_EQ(evaluate("chatPageTest.click('#stop')"), true);
  ASSERT_TRUE(
      runUntil([&] { return !provider->isReceivingMessage().get() && !chat->isReceivingMessage.get(); }));

  ASSERT_EQ(evaluate("chatPageTest.click('#clear')"), true);
  ASSERT_TRUE(runUntil([&] { return messages().empty(); }));
}

// The widget controller with the product's chat back end: its chat services run over the stand-in
// agent and the stand-in engine of the service bundle, with an editor on a Swift file.
class ChatPanelControllerTest : public ChatPanelFlowTest {
 protected:
  void SetUp() override {
    ChatPanelFlowTest::SetUp();
    std::ofstream(root / "main.swift") << "let a = 1\n";
    // Each of the engine's updates carries the answer so far.
    const auto script = environment.home() / "engine.json";
    // The page must end up with the third piece alone, "You asked: what now?". Were the pieces
    // appended to each other, the text would repeat itself and the tests' comparison would fail.
    std::ofstream(script) << JSON{{"pieces", {"You asked", "You asked: ", "You asked: what now?"}}}.dump();
    ::setenv("TARVIX_CHAT_ENGINE_SCRIPT", script.c_str(), 1);
    controller = std::make_unique<testing::PanelController>([this] { return makeChat(); });
  }
  // The controller goes before the base class releases `client`, because the chat services made by
  // makeChat() reach the client through this fixture.
  void TearDown() override {
    view.reset();
    controller.reset();
    ::unsetenv("TARVIX_CHAT_ENGINE_SCRIPT");
    ChatPanelFlowTest::TearDown();
  }

  // Makes a new service at each call, separate from the base fixture's `chat`. The editor is
  // captured by value because the local is gone when the service asks for it; it has no content,
  // hence no selection.
  std::shared_ptr<ChatService> makeChat() {
    EditorInformation editor;
    editor.documentURL = fileURL(root / "main.swift", false);
    editor.projectRootURL = fileURL(root, true);
    editor.language = CodeLanguage::fromRawValue("swift");
    return ChatService::make(
        {.agentClient = [this]() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return client; },
         .editorInformation = [editor] { return std::optional<EditorInformation>(editor); },
         .makeEngineService = engines.maker()});
  }

  /// Opens the panel through the controller and waits for its page to start.
  void openPanel() {
    // On reopening, the listener may still report the former view, so the wait is for a different
    // one. Holding the old pointer also keeps its address from being reused, which would make the
    // two look equal.
    const auto before = WebViewEventListener::shared()->webView();
    controller->open();
    ASSERT_TRUE(controller->isShown());
    ASSERT_TRUE(runUntil([&] {
      auto current = WebViewEventListener::shared()->webView();
      return current && current != before;
    }));
    view = std::static_pointer_cast<QtWebView>(WebViewEventListener::shared()->webView());
    ASSERT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));
  }
  /// The pushes the page received, by event.
  JSON pushes(const std::string& event) {
    // Gives an array of the payloads in order of arrival, empty when there were none. The event
    // name is pasted into a quoted script string, so it must contain no quotes.
    return evaluate(
        "chatPageTest.received().filter(function (r) { return r.kind === 'push' && "
        "r.envelope.data && r.envelope.data.event === '" +
        event + "'; }).map(function (r) { return r.envelope.data.data; })");
  }
  // Signal 0 delivers nothing and only checks that the process exists. ESRCH means it is gone;
  // another error, such as EPERM, doesn't, and an exited child that has not been reaped still
  // counts as existing.
  static bool ended(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  testing::StandInEngines engines;
  std::unique_ptr<testing::PanelController> controller;
};

TEST_F(ChatPanelControllerTest, OpeningThePanelStartsThePageWhichGetsTheEnginesStartUpData) {
  openPanel();
  ASSERT_TRUE(runUntil([&] { return pushes("updateChatCompletionEvent").size() == 1u; }));
  // Checked without a wait, so this push must have reached the page no later than the plug-in list
  // did.
  EXPECT_EQ(pushes("engineInitEvent").size(), 1u);
  const auto plugins = pushes("updateChatCompletionEvent")[0];
  ASSERT_TRUE(plugins.is_array() && !plugins.empty()) << plugins.dump();
  EXPECT_NE(plugins.dump().find("echo"), std::string::npos) << plugins.dump();
  EXPECT_EQ(engines.started().size(), 1u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(ChatPanelControllerTest, APluginAgentsAnswerStreamsFromTheEngineIntoThePage) {
  openPanel();
  evaluate("chatPageTest.request('querySendEvent', {prompt: 'what now?', agent: 'echo'})");
  ASSERT_TRUE(runUntil([&] {
    auto shownMessages = messages();
    return shownMessages.size() == 2 && shownMessages[1]["text"] == "You asked: what now?";
  })) << messages().dump();
  EXPECT_EQ(messages()[0]["text"], "what now?");
  // Asks the controller's provider, since the fixture's own `provider` belongs to the base class's
  // chat service, which this panel doesn't use.
  ASSERT_TRUE(runUntil([&] { return !controller->provider()->isReceivingMessage().get(); }));
}

TEST_F(ChatPanelControllerTest, CloseEndsTheServiceAndTheEngineAndReopeningShowsAnEmptyConversation) {
  openPanel();
  evaluate("chatPageTest.request('querySendEvent', {prompt: 'what now?', agent: 'echo'})");
  ASSERT_TRUE(runUntil([&] {
    return messages().size() == 2u && messages()[1]["text"] == "You asked: what now?";
  })) << messages().dump();
  ASSERT_EQ(engines.started().size(), 1u);
  // Keeps the closed service alive, so that its state can be read after Close and the comparison
  // after reopening is with an object that still exists.
  const auto closed = controller->service();

  controller->close();
  EXPECT_FALSE(controller->isShown());
  EXPECT_FALSE(controller->service());
  EXPECT_FALSE(closed->isReceivingMessage.get());
  // The process ends some time after close() returns, hence the wait.
  ASSERT_TRUE(runUntil([&] { return ended(engines.started()[0]); })) << "the engine process outlived Close";

  view.reset();
  openPanel();
  EXPECT_NE(controller->service(), closed);
  EXPECT_TRUE(messages().empty());
  // The list of started engines keeps the ended one, so the second start makes it two.
  ASSERT_TRUE(runUntil([&] { return engines.started().size() == 2u; })) << "the new page starts a new engine";
}

// A question without an agent, on the Taskweave road: Peers/MakerService answers with its
// conversation's reports, the real rg searches the project, and the answer reaches the page.
class ChatPanelTaskweaveTest : public ChatPageTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
    fs::create_directories(project / "src");
    std::ofstream(project / "src" / "App.m") << "int main() {\n  return fetchUserName();\n}\n";
    environment.service().taskweave().setSearchFolder(project);
    // The page and rg as the service's bundle has them (the build copies rg when it finds one).
    const auto built = fs::path(TARVIX_SERVICE_BUNDLE) / "Contents" / "Resources" / "bin.bundle";
    const auto bin = environment.bundles().resourceBundle();
    fs::create_directories(bin / AppConfig::platform());
    fs::copy(built / AppConfig::platform() / "webview", bin / AppConfig::platform() / "webview",
             fs::copy_options::recursive);
    // Without a built rg the copy is skipped and SetUp goes on.
    if (fs::exists(built / "ripgrep" / "bin" / "rg")) {
      fs::create_directories(bin / "ripgrep" / "bin");
      fs::copy_file(built / "ripgrep" / "bin" / "rg", bin / "ripgrep" / "bin" / "rg");
    }
    WebViewEventListener::resetSharedForTesting();
    // Neither an agent nor an engine is given, which leaves Taskweave to answer.
    chat = ChatService::make({.agentClient = {},
                              .editorInformation = [] { return std::optional<EditorInformation>(); },
                              .makeEngineService = {}});
    auto wiring = ChatWiringEnvironment::defaults();
    wiring.agentClient = []() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return nullptr; };
    service = std::make_shared<LiveChatPanelService>(chat);
    provider = makeChatWebProvider(service, wiring);
    page = std::make_shared<ChatWebView>(std::make_shared<ChatWindowViewModel>(provider, ColorScheme::dark),
                                         provider, std::make_shared<QtWebViewFactory>());
  }
  void TearDown() override {
    page.reset();
    view.reset();
    chat->shutdown();
    provider.reset();
    service.reset();
    chat.reset();
  }

  class Account : public UserService {
   public:
    std::string getXcodeVersion() override { return "Xcode 15.2"; }
    std::string getMACUDID() override { return "device-1"; }
  };
  // Stands above `client` and `scope`, which are given its address, so it is built before them and
  // destroyed after them.
  Account account;
  std::shared_ptr<Taskweave::ClientImpl> client =
      std::make_shared<Taskweave::ClientImpl>(Taskweave::ClientImpl::Options{.account = &account});
  testing::MakerServiceEnvironment environment;
  testing::NoXcode noXcode;
  std::filesystem::path project = environment.home() / "Project";
  // Built with the fixture, before SetUp creates the chat service, so the dependencies are in
  // place by then. It uses `client`, `account` and `project` and so must stay below them.
  DependencyScope scope{testing::taskweaveDependencies(client, &account, project)};
  std::shared_ptr<ChatService> chat;
  std::shared_ptr<LiveChatPanelService> service;  // the provider holds it weakly
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWebView> page;
};

TEST_F(ChatPanelTaskweaveTest, AQuestionWithoutAnAgentIsAnsweredByTaskweaveIntoThePage) {
  show(*page);
  evaluate("chatPageTest.ask('where is fetchUserName defined')");
  // The wording of the answer is left open: the wait asks for some text and for the end of
  // receiving, as text can show while the answer is still coming in.
  ASSERT_TRUE(runUntil([&] {
    auto shownMessages = messages();
    return shownMessages.size() == 2 && !shownMessages[1]["text"].get<std::string>().empty() &&
           !provider->isReceivingMessage().get();
  })) << messages().dump();
  EXPECT_EQ(messages()[0]["text"], "where is fetchUserName defined");
  // One question makes exactly one analyze request, so a repeated request would fail here even if
  // the page looked right.
  EXPECT_EQ(environment.server().requests("POST", maker::taskweavePaths::analyze).size(), 1u);
  EXPECT_EQ(provider->history().get()[1].status, ChatMessage::MessageStatus::success);
}

}  // namespace
}  // namespace tarvix
