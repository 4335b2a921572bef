// `ChatWindowViewModel`: the chat panel's observable state: the page's provider, the colour scheme,
// and whether the panel is shown, detached from Xcode's editor or in full screen; with the rule of
// the panel's pin, which leaves full screen before it re-attaches. Main executor only.
#pragma once

#include "AppKitWindows/Appearance.h"
#include "AppKitWindows/Window.h"
#include "ChatPanel/ChatWebProvider.h"
#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"

#include <memory>

namespace tarvix {

class ChatWindowViewModel : public std::enable_shared_from_this<ChatWindowViewModel> {
 public:
  ChatWindowViewModel(std::shared_ptr<ChatWebProvider> chat, ColorScheme colorScheme)
      : chat_(std::move(chat), &willChange_), colorScheme_(colorScheme, &willChange_) {}
  ChatWindowViewModel(const ChatWindowViewModel&) = delete;
  ChatWindowViewModel& operator=(const ChatWindowViewModel&) = delete;

  ObjectWillChange& objectWillChange() { return willChange_; }
  /// None while no chat service exists.
  Published<std::shared_ptr<ChatWebProvider>>& chat() { return chat_; }
  Published<ColorScheme>& colorScheme() { return colorScheme_; }
  Published<bool>& isPanelDisplayed() { return isPanelDisplayed_; }
  /// The panel keeps the place the user gave it instead of standing beside Xcode.
  Published<bool>& isDetached() { return isDetached_; }
  Published<bool>& isFullScreen() { return isFullScreen_; }
  /// The chat window, held weakly; set by the widget controller.
  std::weak_ptr<Window> chatWindow;

  /// The pin: re-attaches (leaving full screen first) while in full screen and detached, else flips.
  void toggleDetached();
  /// Leaves full screen, retrying every second while the window is still in it, then re-attaches.
  void exitDetachedMode();

 private:
  static Task<void> retryExitAfterFullScreen(std::weak_ptr<ChatWindowViewModel> weak);

  ObjectWillChange willChange_;
  Published<std::shared_ptr<ChatWebProvider>> chat_;
  Published<ColorScheme> colorScheme_;
  Published<bool> isPanelDisplayed_{false, &willChange_};
  Published<bool> isDetached_{false, &willChange_};
  Published<bool> isFullScreen_{false, &willChange_};
};

}  // namespace tarvix
