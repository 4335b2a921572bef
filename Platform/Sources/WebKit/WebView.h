// `WebView`: the small WKWebView-like interface the chat page is shown through. A view loads a local
// page (a file URL with read access to one folder), evaluates scripts in the page's main frame,
// delivers what the page posts to `window.webkit.messageHandlers.<name>.postMessage(body)` to the
// handler registered under that name, reports finished navigations and alerts, and asks its
// navigation delegate before every navigation.
//
// The implementation is `QtWebView` (QtWebView.h, Qt WebEngine with a WebChannel shim); tests of
// what drives a view use one without a browser. Views, handlers and delegates are used on the main
// thread only; the view holds them weakly.
//
// What crosses: a posted body travels as its JSON text (`JSON.stringify` of the value; a value with
// no JSON form arrives as "null"). The message names the frame it came from: the shim exists in the
// main frame only, so `FrameInfo::isMainFrame` is false for anything a subframe manages to send.
// A request for a new window (window.open, a link with a target) is always refused: this layer never
// opens a second view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

class WebView;

struct FrameInfo {
  bool isMainFrame = true;
  /// The frame's document URL at the time, as the web engine knows it; never a value the page's
  /// scripts supply.
  std::string url;
};

struct ScriptMessage {
  /// The handler name the page posted to.
  std::string name;
  /// The posted value as JSON text.
  std::string body;
  FrameInfo frameInfo;
  /// The view it came from; empty once that view is gone.
  std::weak_ptr<WebView> webView;
};

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
  std::string url;
  NavigationType type = NavigationType::other;
  bool isMainFrame = true;
};

enum class NavigationActionPolicy { cancel, allow };

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  /// Asked before each navigation of the main frame or a subframe; allows everything by default.
  virtual NavigationActionPolicy decidePolicy(WebView&, const NavigationAction&) {
    return NavigationActionPolicy::allow;
  }
  /// A navigation of the main frame finished loading.
  virtual void didFinishNavigation(WebView&) {}
};

class UIDelegate {
 public:
  virtual ~UIDelegate() = default;
  /// The page called alert(); `completion` lets the page go on. By default it does so at once.
  virtual void runJavaScriptAlert(WebView&, const std::string& /*message*/, const FrameInfo&,
                                  std::function<void()> completion) {
    completion();
  }
};

class WebView : public std::enable_shared_from_this<WebView> {
 public:
  /// The script's value as JSON text (none when it has no JSON form), or the error it threw.
  using EvaluationCompletion =
      std::function<void(std::optional<std::string> resultJSON, std::optional<std::string> error)>;

  virtual ~WebView() = default;

  /// Loads the page at the file URL `url`; the page may read files below `readAccessURL` only.
  virtual void loadFileURL(const std::string& url, const std::string& readAccessURL) = 0;
  /// Evaluates `script` in the main frame; the completion, when given, runs on the main thread.
  virtual void evaluateJavaScript(const std::string& script, EvaluationCompletion completion = {}) = 0;
  virtual void reload() = 0;
  /// The main frame's current URL; empty before the first load.
  virtual std::string url() const = 0;

  /// Gives the main frame `window.webkit.messageHandlers.<name>`; takes effect from the next load.
  virtual void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                       const std::string& name) = 0;
  virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
  virtual void setUIDelegate(std::weak_ptr<UIDelegate> delegate) = 0;
};

/// Makes the views a window shows; the live one makes `QtWebView`s, tests make fakes.
class WebViewFactory {
 public:
  virtual ~WebViewFactory() = default;
  virtual std::shared_ptr<WebView> makeWebView() = 0;
};

/// The URL without its fragment: reloads and fragment changes of a page keep this.
std::string urlWithoutFragment(const std::string& url);

}  // namespace tarvix
