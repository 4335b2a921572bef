// The whole road through Qt WebEngine, offscreen, with the stand-in chat page from the build's bundle
// tree: a question typed into the page reaches the provider, a streamed answer shows once below it,
// Copy puts the answer's code on the pasteboard, and what is not the shipped page's main frame, a
// navigation away and a new window are refused while the bridge goes on.
#include "AppConfig/AppConfig.h"
#include "AppKit/Pasteboard.h"
#include "ChatPanel/ChatWebView.h"
#include "Foundation/Bundle.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

using testing::runUntil;
using Type = WebMessage::MessageType;
using Status = WebMessage::MessageStatus;
using Role = WebMessage::Role;

class ChatPageEndToEndTest : public XcodeTestCase {
 protected:
  ChatPageEndToEndTest() {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    Bundle::setMainForTesting(std::filesystem::path(TARVIX_SERVICE_BUNDLE));
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    WebViewEventListener::resetSharedForTesting();
    provider->onMessageSend = [this](WebMessage message) { sent.push_back(message); };
  }
  ~ChatPageEndToEndTest() override {
    chatWebView.reset();
    Bundle::setMainForTesting(std::nullopt);
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  void open() {
    chatWebView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    view = std::static_pointer_cast<QtWebView>(chatWebView->makeView());
    view->widget()->resize(450, 650);
    view->widget()->show();
    ASSERT_TRUE(runUntil([&] { return WebViewEventListener::shared()->webView() == view; }));
    ASSERT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));  // the page has started
  }

  /// The script's value, waited for; null when it threw.
  JSON evaluate(const std::string& script) {
    const auto [json, error] = testing::evaluateUntilDone(*view, script);
    if (error) ADD_FAILURE() << *error;
    return json ? JSON::parse(*json) : JSON();
  }
  JSON shown() { return evaluate("chatPageTest.shown()"); }

  /// How many times the page received `event` as a push.
  int pushesReceived(const std::string& event) {
    int count = 0;
    for (const auto& entry : evaluate("chatPageTest.received()")) {
      count += entry["kind"] == "push" && entry["envelope"]["data"]["event"] == event ? 1 : 0;
    }
    return count;
  }
  std::shared_ptr<InMemoryPasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
  ScopedPasteboard scopedPasteboard{pasteboard};
  std::shared_ptr<ChatWebProvider> provider = std::make_shared<ChatWebProvider>();
  std::shared_ptr<ChatWindowViewModel> viewModel =
      std::make_shared<ChatWindowViewModel>(provider, ColorScheme::dark);
  std::shared_ptr<ChatWebView> chatWebView;
  std::shared_ptr<QtWebView> view;
  std::vector<WebMessage> sent;
};

TEST_F(ChatPageEndToEndTest, AQuestionTravelsToTheProviderAndItsStreamedAnswerShowsOnceBelowIt) {
  open();
  EXPECT_EQ(shown()["theme"], "dark");
  EXPECT_NE(view->url().find("/saas/webview/index-dark.html"), std::string::npos);

  evaluate("chatPageTest.ask('Explain x', 'Tarvix', 'explain')");
  ASSERT_TRUE(runUntil([&] { return !sent.empty(); }));
  EXPECT_EQ(sent[0].content, "Explain x");
  EXPECT_EQ(sent[0].agent, "Tarvix");
  EXPECT_EQ(sent[0].slash, "explain");
  EXPECT_EQ(sent[0].type, Type::explain);

  const std::string whole = "Here is how:\n```swift\nlet x = 1\n```\nSee https://example.com/docs.";
  for (const auto& [text, status] :
       std::vector<std::pair<std::string, Status>>{{"Here", Status::inProgress},
                                                   {"Here is how:\n```swift\nlet x", Status::inProgress},
                                                   {whole, Status::success}}) {
    provider->history().set(
        {WebMessage::make(1, "q1", Type::explain, Status::success, Role::user, "Explain x"),
         WebMessage::make(2, "a2", Type::explain, status, Role::assistant, text, std::nullopt, 1,
                          std::vector{WebMessage::Action::copy, WebMessage::Action::copyAll})});
    const int before = pushesReceived("messagesRefreshEvent");
    ASSERT_TRUE(runUntil([&] { return pushesReceived("messagesRefreshEvent") > before; }));
  }
  ASSERT_TRUE(runUntil([&] {
    auto messages = shown()["messages"];
    return messages.size() == 2 && messages[1]["code"] == JSON::array({"let x = 1"});
  }));
  const auto messages = shown()["messages"];
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["text"], "Explain x");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["text"], "Here is how:\n\nSee https://example.com/docs.");
  EXPECT_EQ(messages[1]["links"], JSON::array({"https://example.com/docs"}));

  // Two animation frames: the compositor has drawn what the page now shows.
  evaluate(
      "window.painted = false; requestAnimationFrame(function () { requestAnimationFrame(function () {"
      " window.painted = true; }); }); true");
  ASSERT_TRUE(runUntil([&] { return evaluate("window.painted") == true; }));
  runUntil([] { return false; }, std::chrono::milliseconds(200));
  const auto screenshot = std::filesystem::path(TARVIX_TEST_OUTPUT_DIR) / "chat-page.png";
  ASSERT_TRUE(view->writeScreenshot(screenshot.string()));
  std::ifstream png(screenshot, std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");

  ASSERT_EQ(evaluate("chatPageTest.click('.code-actions button')"), true);
  ASSERT_TRUE(runUntil([&] { return pasteboard->string().has_value(); }));
  EXPECT_EQ(pasteboard->string(), "let x = 1");
}

TEST_F(ChatPageEndToEndTest, FramesNavigationsAwayAndNewWindowsAreRefusedAndTheBridgeGoesOn) {
  open();
  int asked = 0;
  WebViewEventListener::shared()->setHandler(WebViewEvent::usernameFetchEvent, [&](auto&, auto&, auto reply) {
    ++asked;
    reply(JSON{{"username", "ada"}});
  });
  // A frame of the page's own origin: it has no handlers, and what it sends over the channel
  // without the main frame's secret is dropped.
  EXPECT_EQ(evaluate(R"(
    var frame = document.createElement("iframe");
    document.body.appendChild(frame);
    var inside = frame.contentWindow;
    inside.eval("try { new parent.QWebChannel(qt.webChannelTransport, function (c) {" +
                " c.objects.tarvixMessageHandlers.postMessage('xcodeHandler', '{\"event\":\"usernameFetchEvent\",\"id\":97}'," +
                " 'guess', location.href); }); } catch (e) {}");
    inside.eval("typeof window.webkit"))"),
            "undefined");
  EXPECT_EQ(evaluate("window.open('index-light.html') === null"), true);
  const auto page = view->url();
  evaluate("location.href = 'http://127.0.0.1:9/'; true");
  evaluate(
      "document.querySelector('body').insertAdjacentHTML('beforeend', '<a id=away "
      "href=\"http://127.0.0.1:9/x\">x</a>'); document.getElementById('away').click(); true");
  ASSERT_TRUE(runUntil([&] {
    return loggedLines().find("refused navigation away from the chat page: http://127.0.0.1:9/x") !=
           std::string::npos;
  }));
  EXPECT_EQ(view->url(), page);
  EXPECT_EQ(asked, 0);

  const auto id = evaluate("chatPageTest.request('usernameFetchEvent')").get<int>();
  ASSERT_TRUE(runUntil([&] {
    for (const auto& entry : evaluate("chatPageTest.received()")) {
      if (entry["kind"] == "answered" && entry["id"] == id)
        return entry["value"] == JSON{{"username", "ada"}};
    }
    return false;
  }));
  EXPECT_EQ(asked, 1);
}

// The page replaces itself with about:blank: the navigation reaches the listener's policy, is refused
// and undone, and the page comes back with its bridge. A page that then lies about where it is
// (String and location replaced) is judged by the engine's frame: it is the shipped page, answered.
TEST_F(ChatPageEndToEndTest, AboutBlankIsRefusedAndWhereAMessageComesFromIsTheEnginesWord) {
  open();
  const auto page = view->url();
  evaluate("location.href = 'about:blank'; true");
  ASSERT_TRUE(runUntil([&] {
    return loggedLines().find("refused navigation away from the chat page: about:blank") != std::string::npos;
  }));
  ASSERT_TRUE(runUntil([&] { return view->url() == page; }));
  ASSERT_TRUE(runUntil([&] { return evaluate("typeof chatPageTest") == "object"; }));
  ASSERT_TRUE(runUntil([&] { return shown()["focused"].get<int>() > 0; }));  // the page started again

  // Installed once the page has started again: its start installs the handlers anew.
  int asked = 0;
  WebViewEventListener::shared()->setHandler(WebViewEvent::usernameFetchEvent, [&](auto&, auto&, auto reply) {
    ++asked;
    reply(JSON{{"username", "ada"}});
  });
  evaluate(R"(
    window.String = function () { return "about:blank"; };
    try { Object.defineProperty(window, "location", {value: {href: "about:blank"}}); } catch (e) {}
    window.webkit.messageHandlers.xcodeHandler.postMessage({event: "usernameFetchEvent", id: 98}); true)");
  ASSERT_TRUE(runUntil([&] { return asked == 1; })) << "the shipped page's message was dropped";
}

}  // namespace
}  // namespace tarvix
