// `ChatWebView`: the chat page in a web view for one chat window. Building the view loads the page
// file for the platform and the colour scheme from the resource bundle "bin" (nothing without one);
// the page is chosen once, later appearance changes reach it as events. While the view lives, every
// change of the provider is followed by the update step, which pushes the whole history to the page.
// Main executor only.
#pragma once

#include "ChatPanel/ChatWindowViewModel.h"
#include "ChatPanel/WebViewEventListener.h"
#include "WebKit/WebView.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace tarvix {

class ChatWebView : public std::enable_shared_from_this<ChatWebView> {
 public:
  ChatWebView(std::shared_ptr<ChatWindowViewModel> viewModel, std::shared_ptr<ChatWebProvider> chat,
              std::shared_ptr<WebViewFactory> factory);
  ChatWebView(const ChatWebView&) = delete;
  ChatWebView& operator=(const ChatWebView&) = delete;

  /// Builds the web view, makes the bridge its handler and delegates, loads the page and starts
  /// following the provider.
  std::shared_ptr<WebView> makeView();
  /// The update step: messagesRefreshEvent with the provider's whole history.
  void update();

  const std::shared_ptr<WebView>& view() const { return view_; }

 private:
  std::shared_ptr<ChatWindowViewModel> viewModel_;
  std::shared_ptr<ChatWebProvider> chat_;
  std::shared_ptr<WebViewFactory> factory_;
  std::shared_ptr<WebView> view_;
  Subscription providerChanges_;
  bool updatePending_ = false;
};

/// The page file for the main bundle's "bin", the platform and the scheme; none without "bin".
std::optional<std::filesystem::path> chatPagePath(ColorScheme scheme);

}  // namespace tarvix
