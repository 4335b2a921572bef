// `QtWebView`: the `WebView` on Qt WebEngine. Each view has an off-the-record profile of its own, so
// nothing the page stores reaches the disk, and a request interceptor that lets the page read files
// below its read-access folder only.
//
// The message handlers come from a WebChannel: a user script, run at document creation in the main
// frame only, gives `window.webkit.messageHandlers.<name>.postMessage(body)` and forwards
// `JSON.stringify(body)` to the view over the channel together with a secret made for this view. It
// does so only in documents below the folder `loadFileURL` gave read access to, so a page that
// replaced itself with about:blank has no bridge. The channel's transport may be visible to subframes
// too; a message without the secret is delivered as not coming from the main frame, so the handler
// can drop it. A message's frame URL is the engine's: the main frame's URL at delivery, never a value
// the page supplies.
//
// Every main-frame navigation reaches the navigation delegate: the ones the engine asks about, and
// those it performs without asking (about:blank by location or by a link), which are put to the
// delegate when the URL changes and, when refused, undone by loading the page approved last.
//
// Scripts are evaluated through a wrapper that catches what they throw, so a completion carries
// either the value (as JSON text) or the error's text. Main thread only.
#pragma once

#include "WebKit/WebView.h"

#include <map>
#include <memory>

class QWidget;

namespace tarvix {

class QtWebView final : public WebView {
 public:
  QtWebView();
  ~QtWebView() override;
  QtWebView(const QtWebView&) = delete;
  QtWebView& operator=(const QtWebView&) = delete;

  void loadFileURL(const std::string& url, const std::string& readAccessURL) override;
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion = {}) override;
  void reload() override;
  std::string url() const override;
  void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) override;
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override;
  void setUIDelegate(std::weak_ptr<UIDelegate> delegate) override;

  /// The widget to put in a window (a QWebEngineView); owned by this object.
  QWidget* widget() const;
  /// Renders the widget as it is now and writes it as PNG; false when that failed.
  bool writeScreenshot(const std::string& path) const;

  // Internal: called by the channel and the page.
  void deliver(const std::string& name, const std::string& body, const std::string& secret);
  NavigationActionPolicy decide(const NavigationAction& action);
  void approved(const std::string& url);
  void urlChanged(const std::string& url);
  void alert(const std::string& message, const std::string& origin);
  void finished(bool ok);

 private:
  void installShim();

  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string secret_;
  // The folder (a path ending in "/") whose documents get the bridge; empty before the first load.
  std::string bridgeFolder_;
  // The main frame's URL the delegate allowed last.
  std::string approvedURL_;
  std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<UIDelegate> uiDelegate_;
};

class QtWebViewFactory final : public WebViewFactory {
 public:
  std::shared_ptr<WebView> makeWebView() override { return std::make_shared<QtWebView>(); }
};

}  // namespace tarvix
