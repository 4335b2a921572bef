// The Qt WebEngine view with real pages from a temporary folder: what the page posts arrives with its
// frame, scripts answer values and errors, the delegate's policy holds, no window opens, subframes
// have no handlers, the page reads nothing outside its folder, and text reaches the page unchanged.
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"
#include "WebKit/QtWebView.h"
#include "WebKitTesting/WebEngineTestApplication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

class RecordingDelegate final : public ScriptMessageHandler, public NavigationDelegate, public UIDelegate {
 public:
  void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
  NavigationActionPolicy decidePolicy(WebView&, const NavigationAction& action) override {
    navigations.push_back(action);
    return action.url.rfind("file:", 0) == 0 ? NavigationActionPolicy::allow : NavigationActionPolicy::cancel;
  }
  void didFinishNavigation(WebView&) override { ++finished; }
  void runJavaScriptAlert(WebView&, const std::string& message, const FrameInfo&,
                          std::function<void()> completion) override {
    alerts.push_back(message);
    completion();
  }
  const ScriptMessage* find(const std::string& kind) const {
    for (const auto& message : messages) {
      auto body = nlohmann::json::parse(message.body, nullptr, false);
      if (body.is_object() && body.value("kind", "") == kind) return &message;
    }
    return nullptr;
  }
  std::vector<ScriptMessage> messages;
  std::vector<NavigationAction> navigations;
  std::vector<std::string> alerts;
  int finished = 0;
};

class QtWebViewTest : public ::testing::Test {
 protected:
  QtWebViewTest() : folder(testing::makeTemporaryDirectory("webkit-test")) {
    fs::create_directories(folder / "page");
    write(folder / "secret.txt", "outside");
    write(folder / "page" / "inside.txt", "inside");
    view = std::make_shared<QtWebView>();
    delegate = std::make_shared<RecordingDelegate>();
    view->addScriptMessageHandler(delegate, "probe");
    view->setNavigationDelegate(delegate);
    view->setUIDelegate(delegate);
  }
  ~QtWebViewTest() override {
    view.reset();
    fs::remove_all(folder);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  void load(const std::string& body) {
    write(folder / "page" / "index.html", "<!doctype html><html><body>" + body + "</body></html>");
    view->loadFileURL(fileURL(folder / "page" / "index.html", false), fileURL(folder / "page", true));
    ASSERT_TRUE(runUntil([&] { return delegate->finished > 0; }));
  }

  /// The script's completion, waited for.
  testing::EvaluationOutcome evaluate(const std::string& script) {
    return testing::evaluateUntilDone(*view, script);
  }

  fs::path folder;
  std::shared_ptr<QtWebView> view;
  std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(QtWebViewTest, APostedBodyArrivesAsJSONTextFromTheMainFrame) {
  load(
      R"(<script>window.webkit.messageHandlers.probe.postMessage({kind: "hello", text: "a\"b\\c\u2028"});</script>)");
  ASSERT_TRUE(runUntil([&] { return delegate->find("hello") != nullptr; }));
  const auto* message = delegate->find("hello");
  EXPECT_EQ(message->name, "probe");
  EXPECT_EQ(nlohmann::json::parse(message->body)["text"], "a\"b\\c\u2028");
  EXPECT_TRUE(message->frameInfo.isMainFrame);
  EXPECT_EQ(message->webView.lock(), view);
  EXPECT_NE(message->frameInfo.url.find("/page/index.html"), std::string::npos);
}

TEST_F(QtWebViewTest, ScriptsAnswerTheirValueOrTheirError) {
  load("<p>x</p>");
  EXPECT_EQ(evaluate("({a: [1, 'two']})"),
            std::make_pair(std::optional<std::string>(R"({"a":[1,"two"]})"), std::optional<std::string>()));
  auto [value, error] = evaluate("throw new Error('broken')");
  EXPECT_FALSE(value);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("broken"), std::string::npos);
  EXPECT_EQ(evaluate("undefined").first, std::nullopt);
}

TEST_F(QtWebViewTest, TheDelegatesPolicyHoldsAndNoWindowOpens) {
  load(R"(<script>
    var opened = window.open("index.html");
    window.webkit.messageHandlers.probe.postMessage({kind: "open", opened: opened === null});
  </script>)");
  ASSERT_TRUE(runUntil([&] { return delegate->find("open") != nullptr; }));
  EXPECT_EQ(nlohmann::json::parse(delegate->find("open")->body)["opened"], true);

  const auto page = view->url();
  evaluate("location.href = 'http://127.0.0.1:9/elsewhere'");
  ASSERT_TRUE(runUntil([&] {
    return std::any_of(delegate->navigations.begin(), delegate->navigations.end(),
                       [](auto& action) { return action.url.find("127.0.0.1") != std::string::npos; });
  }));
  const auto& refused = delegate->navigations.back();
  EXPECT_TRUE(refused.isMainFrame);
  evaluate("1");
  EXPECT_EQ(view->url(), page);
  EXPECT_EQ(evaluate("document.body.textContent.length > 0").first, "true");
}

TEST_F(QtWebViewTest, SubframesHaveNoHandlersAndTheirChannelMessagesAreNotTheMainFrames) {
  load(R"(<script>
    window.addEventListener("message", function (event) {
      window.webkit.messageHandlers.probe.postMessage({kind: "frame", seen: event.data});
    });
  </script>
  <iframe sandbox="allow-scripts" srcdoc="<script>
    var seen = typeof window.webkit;
    try {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        channel.objects.tarvixMessageHandlers.postMessage('probe', '{&quot;kind&quot;:&quot;forged&quot;}', 'guess', 'x');
      });
    } catch (error) {}
    parent.postMessage(seen, '*');
  </script>"></iframe>)");
  ASSERT_TRUE(runUntil([&] { return delegate->find("frame") != nullptr; }));
  EXPECT_EQ(nlohmann::json::parse(delegate->find("frame")->body)["seen"], "undefined");
  evaluate("1");
  if (const auto* forged = delegate->find("forged")) {
    EXPECT_FALSE(forged->frameInfo.isMainFrame);
  }
}

TEST_F(QtWebViewTest, ThePageReadsItsFolderOnlyAndAlertsReachTheDelegate) {
  load(R"(<script>
    function probe(source, kind) {
      var image = new Image();
      image.onerror = function () { window.webkit.messageHandlers.probe.postMessage({kind: kind, loaded: false}); };
      image.onload = function () { window.webkit.messageHandlers.probe.postMessage({kind: kind, loaded: true}); };
      image.src = source;
    }
    alert("hi there");
  </script>)");
  write(folder / "page" / "dot.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)");
  write(folder / "dot.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)");
  evaluate("probe('dot.svg', 'inside'); probe('../dot.svg', 'outside')");
  ASSERT_TRUE(runUntil([&] { return delegate->find("inside") && delegate->find("outside"); }));
  EXPECT_EQ(nlohmann::json::parse(delegate->find("inside")->body)["loaded"], true);
  EXPECT_EQ(nlohmann::json::parse(delegate->find("outside")->body)["loaded"], false);
  EXPECT_EQ(delegate->alerts, std::vector<std::string>{"hi there"});
}

// The page replaces itself with about:blank or a data: document, by location, by a link and by
// document.open, and then tries the bridge: every such main-frame navigation reaches the policy (and
// is refused here), and a document that does show anyway has no bridge, so nothing it posts arrives.
TEST_F(QtWebViewTest, APageThatReplacesItselfReachesThePolicyAndAForeignDocumentHasNoBridge) {
  struct Case {
    const char* name;
    std::string script;
    std::string target;  // the start of the URL the policy hears of
  };
  const std::string tryTheBridge =
      "try { window.webkit.messageHandlers.probe.postMessage({kind: 'foreign'}); } catch (e) {}"
      "try { new QWebChannel(qt.webChannelTransport, function (c) {"
      " c.objects.tarvixMessageHandlers.postMessage('probe', '{\\\"kind\\\":\\\"forged\\\"}', '', ''); }); } "
      "catch (e) {}";
  for (const auto& test : std::vector<Case>{
           {"location to about:blank", "location.href = 'about:blank'", "about:blank"},
           {"a link to about:blank",
            "var a = document.createElement('a'); a.href = 'about:blank'; document.body.appendChild(a); "
            "a.click()",
            "about:blank"},
           {"location to a data: document",
            "location.href = 'data:text/html,<script>' + encodeURIComponent(" +
                nlohmann::json(tryTheBridge).dump() + ") + '</script>'",
            "data:"},
           {"document.open", "document.open(); document.write('<p>replaced</p>'); document.close()", ""},
       }) {
    SCOPED_TRACE(test.name);
    delegate->messages.clear();
    delegate->navigations.clear();
    runUntil([] { return false; }, std::chrono::milliseconds(300));  // an undoing load of the case before
    delegate->finished = 0;
    load("<p>the page</p>");
    const auto page = view->url();
    evaluate(test.script);
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    if (!test.target.empty()) {
      // The engine refuses a top-level data: navigation itself; any other reaches the policy.
      const bool asked = std::any_of(
          delegate->navigations.begin(), delegate->navigations.end(),
          [&](auto& action) { return action.isMainFrame && action.url.starts_with(test.target); });
      std::string heard;
      for (const auto& action : delegate->navigations) heard += action.url + " ";
      EXPECT_TRUE(asked || (test.target == "data:" && view->url() == page))
          << "the navigation never reached the policy; it heard of: " << heard << "; now at " << view->url();
    }
    EXPECT_TRUE(runUntil([&] { return view->url() == page; })) << "the refused navigation was not undone";
    // Whatever shows now, its posts do not arrive as the page's.
    evaluate(tryTheBridge);
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    for (const auto& message : delegate->messages) {
      EXPECT_TRUE(!message.frameInfo.isMainFrame || message.frameInfo.url == view->url()) << message.body;
      if (view->url() != page) {
        EXPECT_FALSE(message.frameInfo.isMainFrame) << message.body;
      }
    }
    if (view->url() == page) {
      EXPECT_EQ(evaluate("typeof window.webkit").first, "\"object\"") << "the shipped page keeps its bridge";
    } else {
      EXPECT_EQ(evaluate("typeof window.webkit").first, "\"undefined\"") << view->url();
    }
  }
}

// The shim and every evaluated script carry their text into the page as literals: a folder whose
// name has quotes, a space, a percent sign and non-ASCII letters still gets the bridge, and a script
// with quotes, backslashes, line breaks and control characters runs as written.
TEST_F(QtWebViewTest, TheBridgeAndScriptsKeepEveryCharacterOfTheirText) {
  const fs::path odd = folder / "it's a \"page\" %41 \u00e9t\u00e9";
  fs::create_directories(odd);
  write(odd / "index.html",
        R"(<!doctype html><script>window.webkit.messageHandlers.probe.postMessage({kind: "odd"});</script>)");
  view->loadFileURL(fileURL(odd / "index.html", false), fileURL(odd, true));
  ASSERT_TRUE(runUntil([&] { return delegate->find("odd") != nullptr; })) << "no bridge in " << odd;

  const std::string text = "q\" b\\ s' n\n t\t c\x01 \u2028 \u00e9 </script>";
  const std::string script = "[" + nlohmann::json(text).dump() + ", `line\nbreak`]";
  const auto expected = nlohmann::json::array({text, "line\nbreak"}).dump();
  EXPECT_EQ(evaluate(script).first, expected);
  EXPECT_EQ(evaluate("'a' + \"\\u0062\" + 'c' // a comment at the end").first, "\"abc\"");
}

// The sender's URL is what the engine knows of the frame, not what the page says: a page that
// replaces String and location still posts as the document it is.
TEST_F(QtWebViewTest, TheSendersURLIsTheEnginesNotThePagesWord) {
  load(R"(<script>
    var real = String(location.href);
    window.String = function () { return "file:///elsewhere/index.html"; };
    try { Object.defineProperty(window, "location", {value: {href: "file:///elsewhere/index.html"}}); } catch (e) {}
    window.webkit.messageHandlers.probe.postMessage({kind: "spoofed", real: real});
  </script>)");
  ASSERT_TRUE(runUntil([&] { return delegate->find("spoofed") != nullptr; }));
  const auto* message = delegate->find("spoofed");
  EXPECT_TRUE(message->frameInfo.isMainFrame);
  EXPECT_EQ(message->frameInfo.url, view->url());
  EXPECT_EQ(message->frameInfo.url, nlohmann::json::parse(message->body)["real"].get<std::string>());
}

}  // namespace
}  // namespace tarvix
