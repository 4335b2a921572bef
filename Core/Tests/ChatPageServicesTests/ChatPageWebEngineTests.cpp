// The chat page's passthrough request and links end to end: the stand-in chat page in Qt WebEngine,
// offscreen, asks through the bridge; the request reaches the maker's service on 127.0.0.1 with the
// token and the page receives the answer; a link out of the project opens nothing.
#include "AppConfig/AppConfig.h"
#include "ChatPanel/ChatWebProvider.h"
#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/WebViewEventListener.h"
#include "ChatProjectFixture.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

class ChatPageWebEngineTest : public ChatProjectTest {
 protected:
  ChatPageWebEngineTest() {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    sharedUserDefaults()->set("License", PropertyList("K-1"));
    const fs::path pages = environment.bundles().resourceBundle() / "saas" / "webview";
    fs::create_directories(pages);
    fs::copy_file(fs::path(TARVIX_CHAT_PAGE_DIR) / "index.html", pages / "index-light.html");
    // The page's scripts and styles (its libraries are left out: it shows plain text without them).
    for (const auto& entry : fs::directory_iterator(TARVIX_CHAT_PAGE_DIR)) {
      const auto extension = entry.path().extension();
      if (extension == ".js" || extension == ".css")
        fs::copy_file(entry.path(), pages / entry.path().filename());
    }
    openProject();

    listener = WebViewEventListener::resetSharedForTesting();
    provider = std::make_shared<ChatWebProvider>();
    viewModel = std::make_shared<ChatWindowViewModel>(provider, ColorScheme::light);
    chatView = std::make_shared<ChatWebView>(viewModel, provider, std::make_shared<QtWebViewFactory>());
    chatView->makeView();
    EXPECT_TRUE(runUntil([&] { return listener->webView() != nullptr; }));
    EXPECT_TRUE(
        runUntil([&] { return evaluate("chatPageTest.shown().focused") > 0; }));  // the page has started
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
  /// The script's value, waited for; null when it threw.
  JSON evaluate(const std::string& script) {
    const auto json = testing::evaluateUntilDone(*chatView->view(), script, [&](const auto& done) {
                        return runUntil(done);
                      }).first;
    return json ? JSON::parse(*json, nullptr, false) : JSON();
  }
  /// What the page received for the request it made with `id`; null until then.
  JSON answerTo(const JSON& id) {
    for (const auto& received : evaluate("chatPageTest.received()")) {
      if (received.value("kind", "") == "answered" && received["id"] == id) return received["value"];
    }
    return nullptr;
  }

  testing::MakerServiceEnvironment environment;
  std::shared_ptr<WebViewEventListener> listener;
  std::shared_ptr<ChatWebProvider> provider;
  std::shared_ptr<ChatWindowViewModel> viewModel;
  std::shared_ptr<ChatWebView> chatView;
};

TEST_F(ChatPageWebEngineTest, ThePassthroughCarriesTheTokenToTheServiceAndThePageGetsTheAnswer) {
  const JSON id = evaluate(R"(chatPageTest.request('PassthroughRequest', {method: 'POST', url: '/echo/page',
      useBaseUrl: true, authorization: true, body: {q: 'hi'}, headers: {'Content-Type': 'application/json'}}))");
  ASSERT_TRUE(runUntil([&] { return !answerTo(id).is_null(); }));

  const auto requests = environment.server().requests("POST", "/echo/page");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer K-1");
  EXPECT_EQ(requests[0].body, R"({"q":"hi"})");
  const JSON answer = answerTo(id);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["data"]["headers"]["Authorization"], "Bearer K-1");
  EXPECT_EQ(answer["data"]["path"], "/echo/page");
}

TEST_F(ChatPageWebEngineTest, ALinkOutOfTheProjectOpensNothing) {
  std::ofstream(project / "notes.txt") << "n";
  evaluate(
      "chatPageTest.request('linkClickEvent', '/../../etc/passwd'); chatPageTest.request('linkClickEvent', "
      "'/notes.txt')");
  ASSERT_TRUE(runUntil([&] { return !workspace->openedURLs().empty(); }));
  EXPECT_EQ(workspace->openedURLs(), std::vector<std::string>{fileURL(project / "notes.txt", false)});
}

}  // namespace
}  // namespace tarvix
