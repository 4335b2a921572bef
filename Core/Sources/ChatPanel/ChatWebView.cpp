/*
 * Sets up the chat page's web view and keeps its messages in step with the provider. makeView()
 * wires the shared listener in as delegate and script handler, subscribes to the provider, then
 * loads the page. Later provider changes come back through the main executor to update(), which
 * sends the history through that same listener.
 */
#include "ChatPanel/ChatWebView.h"

#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"

namespace tarvix {

std::optional<std::filesystem::path> chatPagePath(ColorScheme scheme) {
  auto bundle = Bundle::main();
  auto bin = bundle ? bundle->pathForResource("bin", "bundle") : std::nullopt;
  if (!bin) return std::nullopt;
  return *bin / AppConfig::platform() / "webview" /
         (scheme == ColorScheme::dark ? "index-dark.html" : "index-light.html");
}

ChatWebView::ChatWebView(std::shared_ptr<ChatWindowViewModel> viewModel,
                         std::shared_ptr<ChatWebProvider> chat, std::shared_ptr<WebViewFactory> factory)
    : viewModel_(std::move(viewModel)), chat_(std::move(chat)), factory_(std::move(factory)) {}

std::shared_ptr<WebView> ChatWebView::makeView() {
  view_ = factory_->makeWebView();
  auto listener = WebViewEventListener::shared();
  listener->setViewModel(viewModel_);
  view_->setUIDelegate(listener);
  view_->setNavigationDelegate(listener);
  view_->addScriptMessageHandler(listener, WebViewEventListener::handlerName);

  if (chat_) {
    // The callbacks hold this object weakly because it owns the subscription. weak_from_this()
    // works here only if a shared_ptr already owns the object; otherwise no change would lead to
    // an update.
    providerChanges_ =
        chat_->objectWillChange().subscribe(MainExecutor::shared(), [weak = weak_from_this()](auto&) {
          auto view = weak.lock();
          if (!view || view->updatePending_) return;
          // Several changes in one turn of the main loop make one update, after the last of them.
          view->updatePending_ = true;
          MainExecutor::shared()->post([weak] {
            if (auto view = weak.lock()) {
              // Cleared before update(), so a change raised during the update can queue another
              // one.
              view->updatePending_ = false;
              view->update();
            }
          });
        });
  }

  const auto scheme = viewModel_ && viewModel_->colorScheme().get() == ColorScheme::dark ? ColorScheme::dark
                                                                                         : ColorScheme::light;
  auto page = chatPagePath(scheme);
  // Without a page file the caller still gets a view that is wired up but has nothing loaded.
  if (!page) return view_;
  const auto url = fileURL(*page, false);
  listener->pageWillLoad(view_, url);
  view_->loadFileURL(url, fileURL(page->parent_path(), true));
  return view_;
}

void ChatWebView::update() {
  if (!chat_) return;
  JSON history = JSON::array();
  for (const auto& message : chat_->history().get()) history.push_back(message.toDictionary());
  WebViewEventListener::shared()->sendEvent(WebViewEvent::messagesRefreshEvent, std::move(history));
}

}  // namespace tarvix
