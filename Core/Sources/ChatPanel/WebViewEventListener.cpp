/*
 * Filters, repairs and parses what the page posts, finds the handler by exact event name and turns
 * replies and pushes into script calls run on the main executor. A view must be announced through
 * pageWillLoad before it navigates, since both the navigation policy and the message filter
 * compare against that record. When the load finishes, didFinishNavigation stores the view and
 * installs the handlers; until then outgoing events are dropped. The stored view has its own mutex
 * because senders may be on other threads, while the page records and the handler map have no lock
 * and belong to the main executor.
 */
#include "ChatPanel/WebViewEventListener.h"

#include "ChatPanel/ChatPageEvents.h"
#include "Foundation/PercentDecoding.h"
#include "Foundation/UserDefaults.h"
#include "Preferences/UserDefaultsStore.h"

#include <atomic>

namespace tarvix {
namespace {

std::mutex sharedMutex;
// Callers must hold sharedMutex while they use the returned reference. The heap allocation keeps
// the listener out of static destruction, so late callbacks at exit still find it.
std::shared_ptr<WebViewEventListener>& sharedSlot() {
  static auto* slot = new std::shared_ptr<WebViewEventListener>;  // never released
  return *slot;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, as an empty one matches everywhere and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The fragment goes before decoding; otherwise an encoded "%23" in a file name would become "#"
// and cut the name short. "my%20page.html#top" and "my page.html" compare equal.
std::string samePage(const std::string& url) {
  return text::percentDecode(urlWithoutFragment(url));
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// JavaScript can post strings holding half of a surrogate pair, which JSON.stringify writes as a lone
// "\uD8xx" escape; JSON parsers refuse those, so each becomes U+FFFD as an ill-formed byte would.
std::string withLoneSurrogatesReplaced(const std::string& text) {
  auto surrogateAt = [&](std::size_t at, bool high) {
    // The length test also covers the look-ahead at index + 6, which may lie past the end of the
    // text.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    for (std::size_t index = at + 2; index < at + 6; ++index) {
      if (!isHex(text[index])) return false;
    }
    const unsigned value = std::stoul(text.substr(at + 2, 4), nullptr, 16);
    return high ? (value >= 0xD800 && value <= 0xDBFF) : (value >= 0xDC00 && value <= 0xDFFF);
  };
  if (text.find("\\u") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  // Escapes count only inside string literals, so the scan tracks the quotes. Text outside them is
  // copied unchanged, and malformed JSON is left for the parser to reject.
  bool inString = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (!inString) {
      inString = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (surrogateAt(index, true) && surrogateAt(index + 6, false)) {
      out.append(text, index, 12);
      index += 11;
    } else if (surrogateAt(index, true) || surrogateAt(index, false)) {
      out += "\\uFFFD";
      index += 5;
    } else {
      out += c;
      if (index + 1 < text.size()) out += text[++index];
    }
  }
  return out;
}

}  // namespace

std::string pageScriptJSON(const JSON& value) {
  // The replace handler matters because the default one throws on ill-formed UTF-8, and one bad
  // byte would then lose the whole message.
  std::string text = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
  // Inside JSON these occur in strings only, where the escaped forms mean the same.
  text = replaceAll(std::move(text), "\xE2\x80\xA8", "\\u2028");
  text = replaceAll(std::move(text), "\xE2\x80\xA9", "\\u2029");
  // JSON lets "/" be escaped, so the value stays the same while a text such as "</script>" can no
  // longer close a script element.
  return replaceAll(std::move(text), "</", "<\\/");
}

std::shared_ptr<WebViewEventListener> WebViewEventListener::shared() {
  // Check and creation share one lock, so concurrent first callers get the same listener. The
  // constructor must not call shared(), because this mutex is not recursive.
  std::lock_guard lock(sharedMutex);
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<WebViewEventListener>();
  return slot;
}

std::shared_ptr<WebViewEventListener> WebViewEventListener::resetSharedForTesting() {
  auto fresh = std::make_shared<WebViewEventListener>();
  std::lock_guard lock(sharedMutex);
  sharedSlot() = fresh;
  return fresh;
}

WebViewEventListener::WebViewEventListener() {
  const UserDefaultPreferenceKeys keys;
  usernameObserver_ = std::make_unique<UserDefaultsObserver>(
      sharedUserDefaults(), std::vector<std::string>{keys.username().key}, makeStrand());
  accessKeyObserver_ = std::make_unique<UserDefaultsObserver>(
      sharedUserDefaults(), std::vector<std::string>{keys.license().key}, makeStrand());
  // AppleInterfaceStyle is the macOS key for the dark appearance, so it is watched in the standard
  // defaults, while the two observers above watch the shared ones.
  systemColorSchemeChangeObserver_ = std::make_unique<UserDefaultsObserver>(
      UserDefaults::standard(), std::vector<std::string>{"AppleInterfaceStyle"}, makeStrand());
}

std::shared_ptr<ChatWebProvider> WebViewEventListener::provider() const {
  auto model = viewModel();
  return model ? model->chat().get() : nullptr;
}

std::shared_ptr<WebView> WebViewEventListener::webView() const {
  std::lock_guard lock(webViewMutex_);
  return webView_.lock();
}

std::string WebViewEventListener::theme() const {
  auto model = viewModel();
  return model && model->colorScheme().get() == ColorScheme::dark ? "dark" : "light";
}

void WebViewEventListener::pageWillLoad(const std::shared_ptr<WebView>& view, std::string pageURL) {
  // Removes the records of dead views and this view's previous one. Each view thus has at most one
  // record, which lets isShippedPage decide on the first match.
  std::erase_if(shippedPages_, [&](const auto& page) {
    auto known = page.first.lock();
    return !known || known == view;
  });
  shippedPages_.emplace_back(view, std::move(pageURL));
}

bool WebViewEventListener::isShippedPage(const WebView& view, const std::string& url) const {
  for (const auto& [known, page] : shippedPages_) {
    if (known.lock().get() == &view) return samePage(url) == samePage(page);
  }
  return false;
}

void WebViewEventListener::setHandler(WebViewEvent event, EventHandler handler) {
  eventHandlers_[eventName(event)] = std::move(handler);
}

bool WebViewEventListener::hasHandler(const std::string& event) const {
  return eventHandlers_.contains(event);
}

std::size_t WebViewEventListener::handlerCount() const {
  return eventHandlers_.size();
}

void WebViewEventListener::addHandlerInstaller(HandlerInstaller installer) {
  // Takes effect at the next registerEventHandlers(), not at once.
  installers_.push_back(std::move(installer));
}

void WebViewEventListener::registerEventHandlers() {
  installAppStatePageEvents(*this);
  installConversationPageEvents(*this);
  installMessageActions(*this);
  installChatPageServiceEvents(*this);
  // Added installers run last and can therefore replace a built-in handler by setting the same
  // event.
  for (const auto& installer : installers_) installer(*this);
}

// MARK: Page to app

void WebViewEventListener::didReceiveScriptMessage(const ScriptMessage& message) {
  auto view = message.webView.lock();
  const bool fromShippedPage = message.name == handlerName && view && message.frameInfo.isMainFrame &&
                               isShippedPage(*view, message.frameInfo.url);
  if (!fromShippedPage) {
    logger_.error("unsupport web view message, name: " + message.name + "body: " + message.body + "\n");
    return;
  }
  // Checked before the repair and the parse, which would both copy the text. A body of exactly the
  // maximum size still passes.
  if (message.body.size() > maximumMessageSize) {
    logger_.error("handleJavaScriptMessage error:a message of " + std::to_string(message.body.size()) +
                  " bytes, over the limit of " + std::to_string(maximumMessageSize));
    return;
  }
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing into the web
  // view's callback.
  auto body = JSON::parse(withLoneSurrogatesReplaced(message.body), nullptr, false);
  if (body.is_discarded()) body = message.body;  // logged as its text below
  handleJavaScriptMessage(body);
}

void WebViewEventListener::handleJavaScriptMessage(const JSON& message) {
  const JSON* event = message.is_object() && message.contains("event") ? &message["event"] : nullptr;
  const JSON* id = message.is_object() && message.contains("id") ? &message["id"] : nullptr;
  // The parser stores non-negative numbers as unsigned, so an id above INT64_MAX, such as
  // 9223372036854775808, would turn negative in the conversion below. An id written as 7.0 is a
  // float and is refused too.
  const bool wellFormed = event && event->is_string() && id && id->is_number_integer() &&
                          !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX);
  if (!wellFormed) {
    logger_.error("handleJavaScriptMessage error:" +
                  (message.is_string() ? message.get<std::string>() : pageScriptJSON(message)));
    return;
  }
  const auto name = event->get<std::string>();
  auto handler = eventHandlers_.find(name);
  if (handler == eventHandlers_.end()) {
    logger_.error("handleJavaScriptMessage error: undefined API " + name);
    return;
  }
  logger_.info("handleJavaScriptMessage " + name);
  // Shared, because copies of the reply closure must agree on whether the request was answered,
  // and atomic, because they may run on different threads.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply = [weak = weak_from_this(), name, id = id->get<std::int64_t>(),
                 answered](std::optional<JSON> data) {
    if (answered->exchange(true)) return;  // a request is answered at most once
    if (auto listener = weak.lock()) listener->sendCallback(name, id, std::move(data));
  };
  try {
    handler->second(name, message, std::move(reply));
  } catch (const std::exception& error) {
    // A failing handler leaves its request unanswered; the page and the bridge go on.
    logger_.error("handleJavaScriptMessage error: " + name + ": " + error.what());
  }
}

void WebViewEventListener::didFinishNavigation(WebView& view) {
  // Other loads, such as those of a view without a record, neither become the target of events nor
  // install handlers.
  if (!isShippedPage(view, view.url())) return;
  {
    std::lock_guard lock(webViewMutex_);
    webView_ = view.weak_from_this();
  }
  registerEventHandlers();
}

NavigationActionPolicy WebViewEventListener::decidePolicy(WebView& view, const NavigationAction& action) {
  // Subframes may load what the page puts in them; they get no bridge.
  if (!action.isMainFrame || isShippedPage(view, action.url)) return NavigationActionPolicy::allow;
  logger_.info("refused navigation away from the chat page: " + action.url);
  return NavigationActionPolicy::cancel;
}

void WebViewEventListener::runJavaScriptAlert(WebView&, const std::string& message, const FrameInfo&,
                                              std::function<void()> completion) {
  logger_.debug("JavaScript Alert:" + message);
  // The web engine waits for this call before the page's script goes on, so it must run even
  // though no dialog is shown.
  completion();
}

// MARK: App to page

void WebViewEventListener::sendEvent(WebViewEvent event, std::optional<JSON> data) {
  // A cheap early exit that saves serialising. The view can still go away before the posted task
  // runs, so evaluate() looks it up again.
  if (!webView()) return;
  // Missing data is sent as an explicit null, so the key is present either way:
  // {"data":{"event":"inputFocusEvent","data":null}}.
  JSON envelope = {
      {"data", {{"event", eventName(event)}, {"data", data ? std::move(*data) : JSON(nullptr)}}}};
  std::string script = "window.executeJSFunction(" + pageScriptJSON(envelope) + ")";
  MainExecutor::shared()->post([weak = weak_from_this(), script = std::move(script)]() mutable {
    if (auto listener = weak.lock()) listener->evaluate(std::move(script), false);
  });
}

void WebViewEventListener::sendCallback(const std::string& event, std::int64_t id, std::optional<JSON> data) {
  // The request already counts as answered here, so a reply that finds no view is lost and cannot
  // be sent again.
  if (!webView()) return;
  JSON envelope = {
      {"data", {{"event", event}, {"id", id}, {"data", data ? std::move(*data) : JSON(nullptr)}}}};
  std::string script = "window.executeXcodeCallbackFunction(" + pageScriptJSON(envelope) + ")";
  MainExecutor::shared()->post([weak = weak_from_this(), script = std::move(script)]() mutable {
    if (auto listener = weak.lock()) listener->evaluate(std::move(script), true);
  });
}

void WebViewEventListener::evaluate(std::string script, bool logErrors) {
  auto view = webView();
  if (!view) return;
  WebView::EvaluationCompletion completion;
  // Script errors are logged for replies; pushes pass false and fail silently.
  if (logErrors) {
    completion = [weak = weak_from_this()](std::optional<std::string>, std::optional<std::string> error) {
      auto listener = weak.lock();
      if (listener && error) listener->logger_.error("NA->Web Error: " + *error);
    };
  }
  view->evaluateJavaScript(script, std::move(completion));
}

}  // namespace tarvix
