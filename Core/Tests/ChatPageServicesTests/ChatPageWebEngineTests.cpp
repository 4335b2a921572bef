// The chat page's passthrough request and links end to end: a page in Qt WebEngine, offscreen, posts
// through the bridge; the request reaches the maker's service on 127.0.0.1 with the token and the page
// shows the answer; a link out of the project opens nothing.
#include "AppConfig/AppConfig.h"
#include "ChatProjectFixture.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/ChatWebProvider.h"
#include "SuggestionWidget/ChatWebView.h"
#include "SuggestionWidget/WebViewEventListener.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The page: posts what the test asks, shows every reply's data in #out.
constexpr const char* kPage = R"(<!doctype html><html><body><pre id="out"></pre><script>
window.executeJSFunction = function (payload) {};
window.executeXcodeCallbackFunction = function (payload) {
  document.getElementById('out').textContent += JSON.stringify(payload.data) + '\n';
};
function post(event, id, data) {
  window.webkit.messageHandlers.xcodeHandler.postMessage({event: event, id: id, data: data});
}
</script></body></html>)";

class ChatPageWebEngineTest : public ChatProjectTest {
 protected:
  ChatPageWebEngineTest() {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    sharedUserDefaults()->set("License", PropertyList("K-1"));
    const fs::path pages = environment.bundles().resourceBundle() / "saas" / "webview";
    fs::create_directories(pages);
    std::ofstream(pages / "index-light.html") << kPage;
    openProject();

    listener = WebViewEventListener::resetSharedForTesting();
    provider = std::make_shared<ChatWebProvider>();
    viewModel = std::make_shared<ChatWindowViewModel>(provider, ColorScheme::light);
    chatView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    chatView->makeView();
  }
  ~ChatPageWebEngineTest() override {
    chatView.reset();
    AppConfig::setPlatform(AppConfig::PlatformType::internal);
  }

  bool runUntil(const std::function<bool()>& done) {
    return testing::runUntil([&] {
      clock->runDue();
      return done();
    });
  }
  // The text the page shows (a script's result arrives as JSON).
  std::string pageText() {
    std::optional<std::string> text;
    bool finished = false;
    chatView->view()->evaluateJavaScript("document.getElementById('out').textContent",
                                         [&](std::optional<std::string> value, std::optional<std::string>) {
                                           text = value;
                                           finished = true;
                                         });
    EXPECT_TRUE(runUntil([&] { return finished; }));
    const JSON shown = JSON::parse(text.value_or("null"), nullptr, false);
    return shown.is_string() ? shown.get<std::string>() : std::string();
  }
  void pagePosts(const std::string& script) { chatView->view()->evaluateJavaScript(script); }

  testing::MakerServiceEnvironment environment;
  std::shared_ptr<WebViewEventListener> listener;
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWindowViewModel> viewModel;
  std::shared_ptr<ChatWebView> chatView;
};

TEST_F(ChatPageWebEngineTest, ThePassthroughCarriesTheTokenToTheServiceAndThePageShowsTheAnswer) {
  ASSERT_TRUE(runUntil([&] { return listener->webView() != nullptr; }));
  pagePosts(R"(post('PassthroughRequest', 41, {method: 'POST', url: '/echo/page', useBaseUrl: true,
                  authorization: true, body: {q: 'hi'}, headers: {'Content-Type': 'application/json'}}))");
  ASSERT_TRUE(runUntil([&] { return pageText().find("\"id\":41") != std::string::npos; }));

  const auto requests = environment.server().requests("POST", "/echo/page");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer K-1");
  EXPECT_EQ(requests[0].body, R"({"q":"hi"})");
  const std::string shown = pageText();
  EXPECT_NE(shown.find(R"("Authorization":"Bearer K-1")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("status":200)"), std::string::npos) << shown;
}

TEST_F(ChatPageWebEngineTest, ALinkOutOfTheProjectOpensNothing) {
  ASSERT_TRUE(runUntil([&] { return listener->webView() != nullptr; }));
  std::ofstream(project / "notes.txt") << "n";
  pagePosts(R"(post('linkClickEvent', 1, '/../../etc/passwd'); post('linkClickEvent', 2, '/notes.txt');)");
  ASSERT_TRUE(runUntil([&] { return !workspace->openedURLs().empty(); }));
  EXPECT_EQ(workspace->openedURLs(), std::vector<std::string>{fileURL(project / "notes.txt", false)});
}

}  // namespace
}  // namespace tarvix
