// `WebViewEventListener`: the one bridge between the chat page and the app, for the whole process.
// It receives what the page posts to "xcodeHandler", hands each message to the handler registered for
// its event name with a reply closure, answers through `window.executeXcodeCallbackFunction` and
// pushes app events through `window.executeJSFunction`. The web view and the view model come and go;
// the listener holds both weakly and outlives every chat window.
//
// The bridge speaks to the shipped page only: the view may not navigate its main frame away from the
// page file it loaded (reloads and fragment changes stay allowed), no new window opens, subframes get
// no message handler, and a message that does not come from the shipped page's main frame (as the web
// engine knows the sending frame, never as the page says) is dropped.
// So a link in an answer, a redirect or a frame can never reach the handlers (log-out, the user's
// files, the passthrough with the account's token).
//
// Threading: WebKit calls, dispatch, handler registration and every handler's synchronous part run on
// the main executor; `sendEvent` may be called from any thread (it serialises there and evaluates on
// the main executor, in call order). Handlers that need the view model or the provider continue in
// tasks on the main executor, so their replies may come in any order; the page matches them by id.
#pragma once

#include "ChatPanel/ChatWindowViewModel.h"
#include "ChatPanel/WebViewEvent.h"
#include "JSONCoding/JSONCoding.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsObserver.h"
#include "WebKit/WebView.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class WebViewEventListener final : public ScriptMessageHandler,
                                   public NavigationDelegate,
                                   public UIDelegate,
                                   public std::enable_shared_from_this<WebViewEventListener> {
 public:
  /// Answers one request once; none is sent as null data. May be called from any thread, later.
  using Reply = std::function<void(std::optional<JSON> data)>;
  /// Called on the main executor with the event name, the page's whole message object and the reply.
  using EventHandler = std::function<void(const std::string& event, const JSON& message, Reply reply)>;
  /// Installs handlers of one group; run by every `registerEventHandlers()`.
  using HandlerInstaller = std::function<void(WebViewEventListener&)>;

  /// The handler name the page posts to.
  static constexpr const char* handlerName = "xcodeHandler";
  /// The largest message body taken (16 MiB of JSON text).
  static constexpr std::size_t maximumMessageSize = 16u << 20;

  /// The process's bridge, made on first use and never released.
  static std::shared_ptr<WebViewEventListener> shared();
  /// Puts a fresh bridge in its place (tests: after HOME and the settings changed); returns it.
  static std::shared_ptr<WebViewEventListener> resetSharedForTesting();

  /// Pushes one event to the page. Lost when no page has finished loading.
  void sendEvent(WebViewEvent event, std::optional<JSON> data = std::nullopt);
  /// Answers request `id` of `event`, to the view that holds the page at the time of the answer.
  void sendCallback(const std::string& event, std::int64_t id, std::optional<JSON> data);
  /// Dispatches one page message (a JSON value that should be an object).
  void handleJavaScriptMessage(const JSON& message);
  /// Installs every handler group and the settings observers' actions; replaces, never removes.
  void registerEventHandlers();

  /// Registers `handler` under the event's name, replacing any handler there.
  void setHandler(WebViewEvent event, EventHandler handler);
  bool hasHandler(const std::string& event) const;
  std::size_t handlerCount() const;
  /// Adds a group of handlers that `registerEventHandlers()` installs after the built-in ones.
  void addHandlerInstaller(HandlerInstaller installer);

  std::shared_ptr<ChatWindowViewModel> viewModel() const { return viewModel_.lock(); }
  void setViewModel(const std::shared_ptr<ChatWindowViewModel>& viewModel) { viewModel_ = viewModel; }
  /// The current view model's provider, if any.
  std::shared_ptr<ChatWebProvider> provider() const;
  /// The view that last finished loading the page.
  std::shared_ptr<WebView> webView() const;
  /// The page file `view` is about to load: the one place its main frame may show.
  void pageWillLoad(const std::shared_ptr<WebView>& view, std::string pageURL);

  /// "dark" or "light", from the current view model's scheme ("light" without one).
  std::string theme() const;

  const Logger& logger() const { return logger_; }
  UserDefaultsObserver& usernameObserver() { return *usernameObserver_; }
  UserDefaultsObserver& accessKeyObserver() { return *accessKeyObserver_; }
  UserDefaultsObserver& systemColorSchemeChangeObserver() { return *systemColorSchemeChangeObserver_; }

  // WebKit's callbacks.
  void didReceiveScriptMessage(const ScriptMessage& message) override;
  void didFinishNavigation(WebView& webView) override;
  NavigationActionPolicy decidePolicy(WebView& webView, const NavigationAction& action) override;
  void runJavaScriptAlert(WebView& webView, const std::string& message, const FrameInfo& frame,
                          std::function<void()> completion) override;

  WebViewEventListener();
  WebViewEventListener(const WebViewEventListener&) = delete;
  WebViewEventListener& operator=(const WebViewEventListener&) = delete;

 private:
  void evaluate(std::string script, bool logErrors);
  bool isShippedPage(const WebView& view, const std::string& url) const;

  Logger logger_{"com.orvan.tarvix", "chatwebview"};
  std::weak_ptr<ChatWindowViewModel> viewModel_;
  mutable std::mutex webViewMutex_;
  std::weak_ptr<WebView> webView_;
  std::vector<std::pair<std::weak_ptr<WebView>, std::string>> shippedPages_;
  std::map<std::string, EventHandler> eventHandlers_;
  std::vector<HandlerInstaller> installers_;
  std::unique_ptr<UserDefaultsObserver> usernameObserver_;
  std::unique_ptr<UserDefaultsObserver> accessKeyObserver_;
  std::unique_ptr<UserDefaultsObserver> systemColorSchemeChangeObserver_;
};

/// The page's form of a push or a reply: compact JSON, ill-formed text as U+FFFD, and the two line
/// separators escaped so that the script stays one line of source.
std::string pageScriptJSON(const JSON& value);

}  // namespace tarvix
