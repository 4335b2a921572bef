// What the widget controller needs of the chat service and the chat panel while the chat panel is in
// use: a chat service it creates when the panel opens and shuts down when it closes, the chat page's
// provider built for that service, the chat window's model, and the bridge that tells the page about
// editor changes. The chat service and chat panel implement them; RecordingChat.h has stand-ins that
// record what the controller asks. Main executor only.
#pragma once

#include "AppKitWindows/Appearance.h"
#include "AppKitWindows/Window.h"
#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"
#include "Observation/Observation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

enum class CopyButtonType { copy, apply, applyToTop };

/// The chat back end while the chat panel is in use.
class ChatService {
 public:
  virtual ~ChatService() = default;
  /// Drops the chat engine; nothing is being received afterwards.
  virtual void shutdown() = 0;
  /// Reports the code of a chat message to the completion agent as accepted, as a suggestion built
  /// from the focused editor's document and selection.
  virtual Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) = 0;
  /// Called with each error the chat service reports.
  std::function<void(std::string)> onErrorOccured;
};

/// The chat page's provider for one chat service.
class ChatWebProvider {
 public:
  using CodeCopied =
      std::function<void(std::string messageIdentifier, std::string code, CopyButtonType kind)>;
  explicit ChatWebProvider(std::string id) : id_(std::move(id)) {}
  virtual ~ChatWebProvider() = default;
  /// Fixed at creation.
  const std::string& id() const { return id_; }
  /// Called by the page's code-block buttons.
  CodeCopied onGeneratedCodeCopied;

 private:
  std::string id_;
};

/// The chat window's observable model.
class ChatWindowViewModel {
 public:
  ChatWindowViewModel(std::shared_ptr<ChatWebProvider> chat, ColorScheme colorScheme)
      : chat_(std::move(chat), &willChange_), colorScheme_(colorScheme, &willChange_) {}
  ChatWindowViewModel(const ChatWindowViewModel&) = delete;
  ChatWindowViewModel& operator=(const ChatWindowViewModel&) = delete;

  ObjectWillChange& objectWillChange() { return willChange_; }
  /// None while no chat exists.
  Published<std::shared_ptr<ChatWebProvider>>& chat() { return chat_; }
  Published<ColorScheme>& colorScheme() { return colorScheme_; }
  Published<bool>& isPanelDisplayed() { return isPanelDisplayed_; }
  /// The user moved the chat window or took it to full screen: it keeps its own frame.
  Published<bool>& isDetached() { return isDetached_; }
  Published<bool>& isFullScreen() { return isFullScreen_; }
  /// Held weakly.
  std::weak_ptr<Window> chatWindow;

 private:
  ObjectWillChange willChange_;
  Published<std::shared_ptr<ChatWebProvider>> chat_;
  Published<ColorScheme> colorScheme_;
  Published<bool> isPanelDisplayed_{false, &willChange_};
  Published<bool> isDetached_{false, &willChange_};
  Published<bool> isFullScreen_{false, &willChange_};
};

/// How the controller reaches the chat: made by the chat service and chat panel, or by the stand-ins.
struct ChatBackEnd {
  std::function<std::shared_ptr<ChatService>()> makeChatService;
  /// The page's provider for a chat service, its callbacks wired to that service.
  std::function<std::shared_ptr<ChatWebProvider>(std::shared_ptr<ChatService>)> makeChatWebProvider;
  /// The page's record of the focused editor; none without an editor.
  std::function<std::optional<JSON>()> chatPageEditorContext;
  /// Sends one event with its data to the chat page.
  std::function<void(std::string event, JSON data)> sendEvent;
};

}  // namespace tarvix
