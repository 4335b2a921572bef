// The bridge with a fake web view: what it takes from the page and what it refuses, the exact form
// of replies and pushes, handlers across reloads, and where the page is loaded from.
#include "ChatPageTestCase.h"

namespace tarvix {
namespace {

// Drives the bridge through a fake web view and checks both directions: the text a page posts, and
// the scripts the app evaluates in answer. The base fixture has already built a view and finished
// its load, so the constructor adds a counting handler to that live listener and also registers it
// as an installer for later loads. Tests then post bodies, let the manual clock run the executors,
// and read the handler count, the log and the recorded scripts. Because the listener is shared,
// the base fixture replaces it for each test.
class BridgeTest : public ChatPageTestCase {
 protected:
  BridgeTest() {
    // Installed after the bridge's own groups at every registration, so a reload keeps it too.
    const auto install = [this](WebViewEventListener& bridge) {
      // Answers at once with no value and keeps the message, so a test can tell a refused message
      // (count unchanged) from one that was handled.
      bridge.setHandler(WebViewEvent::usernameFetchEvent, [this](auto&, const JSON& message, auto reply) {
        ++handled;
        lastMessage = message;
        reply(std::nullopt);
      });
    };
    // The page is already loaded here, so the installer alone would take effect only at the next
    // registration; the direct call covers the current one.
    install(*listener);
    listener->addHandlerInstaller(install);
  }
  int handled = 0;
  JSON lastMessage;
  // Holds a reply past its handler's return, so that a test can answer after another view has
  // become current.
  WebViewEventListener::Reply pending;
};

TEST_F(BridgeTest, BadMessagesAreLoggedAndGetNoReply) {
  // The data alone is as long as the limit, so the event, id and braces around it push the whole
  // body over.
  const std::string oversized = R"({"event":"usernameFetchEvent","id":1,"data":")" +
                                std::string(WebViewEventListener::maximumMessageSize, 'x') + R"("})";
  // Two kinds of refusal: a body of the wrong shape is logged as compact JSON, so "[1, 2]" comes
  // out as "[1,2]", while a well-formed request without a handler is logged by its event name. An
  // id must be an integer: both "7" and 7.5 fail. The oversized body is logged by a short notice
  // instead of its text.
  const struct {
    std::string body;
    std::string logged;
  } cases[] = {
      {R"("just text")", "handleJavaScriptMessage error:just text"},
      {R"([1, 2])", "handleJavaScriptMessage error:[1,2]"},
      {R"({"event": "usernameFetchEvent", "id": "7"})",
       R"(handleJavaScriptMessage error:{"event":"usernameFetchEvent","id":"7"})"},
      {R"({"event": "usernameFetchEvent", "id": 7.5})",
       R"(handleJavaScriptMessage error:{"event":"usernameFetchEvent","id":7.5})"},
      {R"({"id": 7})", R"(handleJavaScriptMessage error:{"id":7})"},
      {R"({"event": "userGuideFetchEvent", "id": 7})",
       "handleJavaScriptMessage error: undefined API userGuideFetchEvent"},
      {R"({"event": "showCodeBlockEvent", "id": 7})",
       "handleJavaScriptMessage error: undefined API showCodeBlockEvent"},
      {oversized, "handleJavaScriptMessage error:a message of"},
  };
  for (const auto& entry : cases) {
    post(entry.body);
    EXPECT_NE(loggedLines().find(entry.logged), std::string::npos) << entry.logged;
  }
  // Several refused bodies name usernameFetchEvent, which does have a handler, so a count of zero
  // shows that the shape is checked before the handler is called.
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(replies().empty());
  request("usernameFetchEvent", 8);  // the page goes on
  EXPECT_EQ(handled, 1);
}

TEST_F(BridgeTest, AReplyWithoutAValueCarriesNullDataForTheRequestsEventAndId) {
  request("usernameFetchEvent", 41);
  ASSERT_EQ(view->scripts().size(), 1u);
  // Compared as exact text: the "data" key stays, with null, when the handler gives no value, and
  // the id returns as the number 41, not as a string.
  EXPECT_EQ(
      view->scripts()[0],
      R"(window.executeXcodeCallbackFunction({"data":{"data":null,"event":"usernameFetchEvent","id":41}}))");
}

TEST_F(BridgeTest, PayloadTextArrivesAsOneJSONValue) {
  // The text ends in two bytes that are not valid UTF-8, and each becomes its own U+FFFD (EF BF
  // BD). E2 80 A8 is U+2028, a line separator that must survive as data.
  const std::string text = std::string("quote \" backslash \\ </script> \xE2\x80\xA8 bad \xFF\xFE end");
  listener->sendEvent(WebViewEvent::inputFocusEvent, JSON{{"text", text}});
  const auto found = pushes("inputFocusEvent");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["text"],
            "quote \" backslash \\ </script> \xE2\x80\xA8 bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  // The parsed value above still holds both sequences, so their absence from the raw script means
  // they were escaped there, not removed.
  const auto& script = view->scripts().back();
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);

  // From the page: a lone half of a surrogate pair becomes U+FFFD, the message is still taken.
  post(R"({"event":"usernameFetchEvent","id":3,"data":"a\ud800b\\ud800\ud83d\ude00"})");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(lastMessage["data"],
            "a\xEF\xBF\xBD"
            "b\\ud800\xF0\x9F\x98\x80");
}

TEST_F(BridgeTest, AfterAReloadARequestIsHandledOnce) {
  // Loading registers the handlers anew; one call and one reply show that they replace the earlier
  // ones and do not add to them.
  view->reload();
  view->finishNavigation();
  request("usernameFetchEvent", 1);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(BridgeTest, APushBeforeTheFirstLoadIsLostAndALateReplyGoesToTheCurrentView) {
  // A fresh listener has no view yet and lacks the fixture's installer, so this test sets its
  // handler by hand.
  listener = WebViewEventListener::resetSharedForTesting();
  listener->setHandler(WebViewEvent::usernameFetchEvent,
                       [this](auto&, auto&, auto reply) { pending = reply; });
  auto first = std::static_pointer_cast<FakeWebView>(ChatWebView(viewModel, provider, factory).makeView());
  listener->sendEvent(WebViewEvent::inputFocusEvent);
  EXPECT_TRUE(evaluated(first).empty());

  first->finishNavigation();
  // Set again because the finished load registers the bridge's own handlers over the earlier one.
  listener->setHandler(WebViewEvent::usernameFetchEvent,
                       [this](auto&, auto&, auto reply) { pending = reply; });
  // Posted on the first view directly, since post() would use the fixture's view, which is still
  // the one from the constructor.
  first->post(WebViewEventListener::handlerName, R"({"event":"usernameFetchEvent","id":5})");
  clock->runDue();
  auto second = load();
  // The request came from the first view, but the reply is evaluated in the second, still with the
  // request's id 5.
  pending(JSON("late"));
  EXPECT_TRUE(evaluated(first).empty());
  ASSERT_EQ(evaluated(second).size(), 1u);
  EXPECT_EQ(evaluated(second)[0].second,
            (JSON{{"event", "usernameFetchEvent"}, {"id", 5}, {"data", "late"}}));
  pending(JSON("again"));  // a request is answered once
  EXPECT_EQ(evaluated(second).size(), 1u);
}

TEST_F(BridgeTest, ThePageComesFromThePlatformsFolderInBinForTheScheme) {
  const auto page = [&](const char* platform, const char* file) {
    return fileURL(bundles.resourceBundle() / platform / "webview" / file, false);
  };
  EXPECT_EQ(view->loads().at(0).url, page("saas", "index-dark.html"));
  // Read access covers the whole webview folder, not just the page, so files beside the page can
  // be loaded too.
  EXPECT_EQ(view->loads().at(0).readAccessURL, fileURL(bundles.resourceBundle() / "saas" / "webview", true));

  // Scheme and platform are changed before a new view is built, and its first load picks up both.
  viewModel->colorScheme().set(ColorScheme::light);
  AppConfig::setPlatform(AppConfig::PlatformType::poc);
  EXPECT_EQ(load()->loads().at(0).url, page("poc", "index-light.html"));

  // With the bundle tree gone there is no page to find, and the view is built without asking for a
  // load.
  std::filesystem::remove_all(bundles.resourceBundle());
  EXPECT_TRUE(load()->loads().empty());
}

TEST_F(BridgeTest, TheViewStaysOnItsPageAndOnlyItsMainFrameReachesTheHandlers) {
  const auto page = view->url();
  // A jump to a fragment of the same page is allowed, as is about:srcdoc outside the main frame;
  // another address in the main frame is cancelled, whether it is a web address or a local file.
  const struct {
    NavigationAction action;
    NavigationActionPolicy policy;
  } navigations[] = {
      {{page, NavigationType::reload, true}, NavigationActionPolicy::allow},
      {{page + "#answer-3", NavigationType::linkActivated, true}, NavigationActionPolicy::allow},
      {{"http://127.0.0.1:8787/", NavigationType::linkActivated, true}, NavigationActionPolicy::cancel},
      {{"file:///etc/passwd", NavigationType::other, true}, NavigationActionPolicy::cancel},
      {{"about:srcdoc", NavigationType::other, false}, NavigationActionPolicy::allow},
  };
  for (const auto& entry : navigations)
    EXPECT_EQ(view->navigate(entry.action), entry.policy) << entry.action.url;

  const std::string body = R"({"event":"usernameFetchEvent","id":9})";
  // Each of the three posts breaks one condition: the frame is not the main one, the main frame is
  // at another address, or the handler name is unknown.
  post(body, FrameInfo{false, page});
  post(body, FrameInfo{true, "http://127.0.0.1:8787/"});
  view->post("otherHandler", body);
  EXPECT_EQ(handled, 0);
  EXPECT_NE(loggedLines().find("unsupport web view message, name: xcodeHandlerbody: " + body + "\n"),
            std::string::npos);
  // The fragment does not count when the frame's address is compared with the page's.
  post(body, FrameInfo{true, page + "#answer-3"});
  EXPECT_EQ(handled, 1);
}

TEST_F(BridgeTest, AlertsAreLoggedAndThePageGoesOn) {
  EXPECT_TRUE(view->alert("careful"));
  EXPECT_NE(loggedLines().find("JavaScript Alert:careful"), std::string::npos);
}

TEST_F(BridgeTest, EveryEventNameIsSpelledAsOnTheWire) {
  const auto cases = allCases<WebViewEvent>();
  // Pins the size of the enum, so adding or removing an event fails here until the number and, if
  // needed, the list below are updated.
  EXPECT_EQ(cases.size(), 37u);
  const std::vector<std::string> capitalised = {"DefaultModelSelectEvent", "UpdateDefaultModelSelectEvent",
                                                "TaskweaveAPIProxy", "PassthroughRequest"};
  for (auto event : cases) {
    const auto name = eventName(event);
    const bool isCapitalised = std::find(capitalised.begin(), capitalised.end(), name) != capitalised.end();
    // Works both ways: a listed name must start with a capital and an unlisted one must not. The
    // cast is needed because isupper is undefined for negative char values.
    EXPECT_EQ(std::isupper(static_cast<unsigned char>(name[0])) != 0, isCapitalised) << name;
  }
}

}  // namespace
}  // namespace tarvix
