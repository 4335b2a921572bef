// The stand-in chat page over the chat service and the stand-in engine of the service's bundle, in
// Qt WebEngine offscreen: the engine's plug-ins appear in the page's agent picker with their
// configuration link, which opens the configuration page; a question to the plug-in, asked in the
// page, streams back in several pieces that answer from the question and the editor's file and
// selection, rendered as Markdown.
#include "AppConfig/AppConfig.h"
#include "ChatPanel/ChatServiceWiring.h"
#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/LiveChatPanelService.h"
#include "ChatService/ChatService.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "NoXcode.h"
#include "Preferences/UserDefaultsStore.h"
#include "StandInEngine.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

class ChatPagePluginTest : public ::testing::Test {
 protected:
  ChatPagePluginTest() {
    MainExecutor::shared()->bindToCurrentThread();
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    Bundle::setMainForTesting(fs::path(TARVIX_SERVICE_BUNDLE));
    sharedUserDefaults()->set("License", PropertyList("K-1"));
    ::setenv("TARVIX_CHAT_ENGINE_LOG", engineLog.c_str(), 1);
    fs::create_directories(root);
    std::ofstream(root / "main.swift") << "let a = 1\nlet b = 2\n";

    EditorInformation editor;
    editor.documentURL = fileURL(root / "main.swift", false);
    editor.projectRootURL = fileURL(root, true);
    editor.relativePath = "/main.swift";
    editor.language = CodeLanguage::fromRawValue("swift");
    editor.editorContent.emplace(
        "let a = 1\nlet b = 2\n", std::vector<std::string>{"let a = 1\n", "let b = 2\n"},
        std::vector{CursorRange{{1, 0}, {1, 9}}}, CursorPosition{1, 9}, 19, std::vector<std::string>{});
    chat = ChatService::make(
        {.agentClient = []() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return nullptr; },
         .editorInformation = [editor] { return std::optional<EditorInformation>(editor); },
         .makeEngineService = engines.maker()});
    service = std::make_shared<LiveChatPanelService>(chat);
    auto wiring = ChatWiringEnvironment::defaults();
    wiring.agentClient = []() -> std::shared_ptr<TarvixLSPSuggestionServiceType> { return nullptr; };
    provider = makeChatWebProvider(service, wiring);
    viewModel = std::make_shared<ChatWindowViewModel>(provider, ColorScheme::dark);

    WebViewEventListener::resetSharedForTesting();
    chatView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    view = std::static_pointer_cast<QtWebView>(chatView->makeView());
    view->widget()->resize(450, 650);
    view->widget()->show();
    EXPECT_TRUE(runUntil([&] { return WebViewEventListener::shared()->webView() == view; }));
    EXPECT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));
  }
  ~ChatPagePluginTest() override {
    chatView.reset();
    view.reset();
    chat->shutdown();
    provider.reset();
    service.reset();
    chat.reset();
    ::unsetenv("TARVIX_CHAT_ENGINE_LOG");
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  JSON evaluate(const std::string& script) {
    const auto [json, error] = testing::evaluateUntilDone(*view, script);
    if (error) ADD_FAILURE() << script << ": " << *error;
    return json ? JSON::parse(*json, nullptr, false) : JSON();
  }
  JSON shown() { return evaluate("chatPageTest.shown()"); }
  bool click(const std::string& selector) {
    return evaluate("chatPageTest.click(" + JSON(selector).dump() + ")") == true;
  }
  bool setControl(const std::string& selector, const JSON& value) {
    return evaluate("chatPageTest.set(" + JSON(selector).dump() + ", " + value.dump() + ")") == true;
  }
  /// The answers' texts in the conversation pushes the page received, in order, repeats dropped.
  std::vector<std::string> answersPushed() {
    std::vector<std::string> answers;
    for (const auto& entry : evaluate("chatPageTest.received()")) {
      if (entry["kind"] != "push" || entry["envelope"]["data"]["event"] != "messagesRefreshEvent") continue;
      for (const auto& message : entry["envelope"]["data"]["data"]) {
        if (message["role"] != "assistant" || !message["content"].is_string()) continue;
        const auto text = message["content"].get<std::string>();
        if (!text.empty() && (answers.empty() || answers.back() != text)) answers.push_back(text);
      }
    }
    return answers;
  }

  testing::TemporaryHome home;
  testing::NoXcode noXcode;
  fs::path root = home.path() / "Project";
  fs::path engineLog = home.path() / "engine.log";  // every message the engine received
  testing::StandInEngines engines;
  std::shared_ptr<ChatService> chat;
  std::shared_ptr<LiveChatPanelService> service;  // the provider holds it weakly
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWindowViewModel> viewModel;
  std::shared_ptr<ChatWebView> chatView;
  std::shared_ptr<QtWebView> view;
};

TEST_F(ChatPagePluginTest, APluginPickedInThePageStreamsAnAnswerFromTheQuestionAndTheEditor) {
  ASSERT_TRUE(runUntil([&] { return shown()["plugins"] == JSON::array({"echo"}); })) << shown()["plugins"];
  const auto agents = shown()["agents"];
  EXPECT_NE(std::find(agents.begin(), agents.end(), "echo"), agents.end()) << agents;

  // The plug-ins' configuration page, for this account, in the browser.
  ASSERT_TRUE(click("#plugin-configure"));
  ASSERT_TRUE(runUntil([&] { return noXcode.openedURLs().size() == 1u; }));
  EXPECT_NE(noXcode.openedURLs()[0].find("/cop/configSet/list?client=xcode&username=K-1"), std::string::npos)
      << noXcode.openedURLs()[0];

  // The plug-in as agent, the question typed and sent with Enter.
  ASSERT_TRUE(setControl("#agent", "echo"));
  ASSERT_TRUE(setControl("#prompt", "what now?"));
  evaluate(
      R"(document.getElementById("prompt").dispatchEvent(new KeyboardEvent("keydown", {key: "Enter"})); true)");

  ASSERT_TRUE(runUntil([&] {
    const auto messages = shown()["messages"];
    return messages.size() == 2u && !provider->isReceivingMessage().get() && !messages[1]["code"].empty();
  })) << shown()["messages"];
  const auto answer = shown()["messages"][1];
  EXPECT_EQ(
      answer["text"],
      "echo read your question: “what now?”\n\nYou are looking at main.swift (swift).\n\nThe selection:");
  EXPECT_EQ(answer["code"], JSON::array({"let b = 2"}));
  EXPECT_EQ(answer["inlineCode"], JSON::array({"main.swift"}));
  EXPECT_GT(answer["highlighted"].get<int>(), 0);

  // The engine sent it in three pieces, each one the answer so far; the page saw it grow (pieces that
  // came between two conversation pushes show together).
  std::ifstream log(engineLog);
  int updates = 0;
  for (std::string line; std::getline(log, line);)
    updates += line.rfind(R"({"updateAnswer")", 0) == 0 ? 1 : 0;
  EXPECT_EQ(updates, 3);
  const auto pushed = answersPushed();
  ASSERT_GE(pushed.size(), 2u) << JSON(pushed);
  for (std::size_t index = 1; index < pushed.size(); ++index)
    EXPECT_EQ(pushed[index].rfind(pushed[index - 1], 0), 0u) << JSON(pushed);

  // A picture for a person to look at: the answer, the plug-ins, a context chip, the tools open.
  evaluate(R"(TarvixPage.addContext({type: "FILE", id: "/main.swift", name: "main.swift"});
      document.getElementById("tools").open = true; window.painted = false;
      requestAnimationFrame(function () { requestAnimationFrame(function () { window.painted = true; }); }); true)");
  ASSERT_TRUE(runUntil([&] { return evaluate("window.painted") == true; }));
  runUntil([] { return false; }, std::chrono::milliseconds(300));  // the compositor's frame too
  const auto picture = fs::path(TARVIX_TEST_OUTPUT_DIR) / "chat-page-plugin.png";
  ASSERT_TRUE(view->writeScreenshot(picture.string()));
  std::cout << "screenshot: " << picture.string() << std::endl;
}

}  // namespace
}  // namespace tarvix
