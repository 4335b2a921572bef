// `FakeWebView`: a `WebView` without a browser, for the tests of what drives one. It records every
// load and every script evaluated, and lets the test play the page: post a message to a handler,
// finish a navigation, try one (the delegate decides), raise an alert, or make evaluations fail.
#pragma once

#include "WebKit/WebView.h"

#include <map>
#include <vector>

namespace tarvix {

class FakeWebView final : public WebView {
 public:
  struct Load {
    std::string url;
    std::string readAccessURL;
  };

  void loadFileURL(const std::string& url, const std::string& readAccessURL) override;
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion = {}) override;
  void reload() override;
  std::string url() const override { return url_; }
  void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) override;
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override;
  void setUIDelegate(std::weak_ptr<UIDelegate> delegate) override;

  const std::vector<Load>& loads() const { return loads_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  void clearScripts() { scripts_.clear(); }
  std::vector<std::string> handlerNames() const;
  bool hasNavigationDelegate() const { return !navigationDelegate_.expired(); }
  bool hasUIDelegate() const { return !uiDelegate_.expired(); }

  /// Every evaluation from now on completes with this error (none: with a null result).
  void setEvaluationError(std::optional<std::string> error) { evaluationError_ = std::move(error); }

  /// The page posts `body` (JSON text) to the handler `name`, from the main frame unless told otherwise.
  /// Returns false when no live handler has that name (the page would see no such handler).
  bool post(const std::string& name, const std::string& body, std::optional<FrameInfo> frame = std::nullopt);
  /// The last load (or reload) finishes: the delegate hears of it.
  void finishNavigation();
  /// The page tries a navigation; the delegate's answer, and on allow a main-frame URL is taken.
  NavigationActionPolicy navigate(const NavigationAction& action);
  /// The page calls alert(message); returns whether the delegate let it go on.
  bool alert(const std::string& message);

 private:
  std::string url_;
  std::vector<Load> loads_;
  std::vector<std::string> scripts_;
  std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<UIDelegate> uiDelegate_;
  std::optional<std::string> evaluationError_;
};

class FakeWebViewFactory final : public WebViewFactory {
 public:
  std::shared_ptr<WebView> makeWebView() override;
  /// Every view made, oldest first.
  std::vector<std::shared_ptr<FakeWebView>> views;
};

}  // namespace tarvix
