/*
 * Keeps calls in plain members and runs nothing by itself: a load changes the URL at once, but the
 * delegate hears nothing until the test calls finishNavigation. Handlers and delegates are held
 * weakly and locked for the length of a call, so one whose owner has gone counts as absent.
 */
#include "WebKitTesting/FakeWebView.h"

namespace tarvix {

void FakeWebView::loadFileURL(const std::string& url, const std::string& readAccessURL) {
  loads_.push_back({url, readAccessURL});
  url_ = url;
}

// The completion runs before this returns, not on a later turn of an event loop. The script is
// recorded even when the evaluation is set to fail.
void FakeWebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
  scripts_.push_back(script);
  if (!completion) return;
  if (evaluationError_) {
    completion(std::nullopt, evaluationError_);
  } else {
    completion("null", std::nullopt);
  }
}

void FakeWebView::reload() {
  // After an allowed navigate the URL may differ from the last load's; the reload then pairs the
  // new URL with the read access of that last load.
  if (!url_.empty()) loads_.push_back({url_, loads_.empty() ? "" : loads_.back().readAccessURL});
}

void FakeWebView::addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                          const std::string& name) {
  handlers_[name] = std::move(handler);
}

void FakeWebView::setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
  navigationDelegate_ = std::move(delegate);
}

void FakeWebView::setUIDelegate(std::weak_ptr<UIDelegate> delegate) {
  uiDelegate_ = std::move(delegate);
}

std::vector<std::string> FakeWebView::handlerNames() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

bool FakeWebView::post(const std::string& name, const std::string& body, std::optional<FrameInfo> frame) {
  auto entry = handlers_.find(name);
  if (entry == handlers_.end()) return false;
  auto handler = entry->second.lock();
  if (!handler) return false;
  handler->didReceiveScriptMessage(
      ScriptMessage{name, body, frame.value_or(FrameInfo{true, url_}), weak_from_this()});
  return true;
}

void FakeWebView::finishNavigation() {
  if (auto delegate = navigationDelegate_.lock()) delegate->didFinishNavigation(*this);
}

NavigationActionPolicy FakeWebView::navigate(const NavigationAction& action) {
  auto policy = NavigationActionPolicy::allow;
  if (auto delegate = navigationDelegate_.lock()) policy = delegate->decidePolicy(*this, action);
  // A subframe's navigation leaves the view's URL alone even when allowed.
  if (policy == NavigationActionPolicy::allow && action.isMainFrame) url_ = action.url;
  return policy;
}

bool FakeWebView::alert(const std::string& message) {
  auto delegate = uiDelegate_.lock();
  // With no delegate nothing holds the page up, so the alert counts as let go.
  if (!delegate) return true;
  bool completed = false;
  delegate->runJavaScriptAlert(*this, message, FrameInfo{true, url_}, [&completed] { completed = true; });
  return completed;
}

std::shared_ptr<WebView> FakeWebViewFactory::makeWebView() {
  auto view = std::make_shared<FakeWebView>();
  views.push_back(view);
  return view;
}

}  // namespace tarvix
