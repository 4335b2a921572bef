// For tests: stand-ins for the parts the service owns; every one writes what it was asked into one
// shared `ComponentLog` ("realtime.start", "keyBindings.stopForExit", "widget.setProcessing
// true", ...). The cleaner's stand-in ends the suggestion services as the real one does.
#pragma once

#include "Service/ServiceComponents.h"

#include <mutex>
#include <vector>

namespace tarvix {

class ComponentLog {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;
  /// Waits on the main executor until `entry` was added.
  bool waitFor(const std::string& entry, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RecordingSuggestionWidgetController final : public SuggestionWidgetController {
 public:
  explicit RecordingSuggestionWidgetController(std::shared_ptr<ComponentLog> log) : log_(std::move(log)) {}
  void presentSuggestion(const std::filesystem::path& fileURL) override;
  void clearPresentedSuggestion() override;
  void setProcessing(bool processing) override;
  void showErrorToast(const std::string& message) override;
  void openChatPanel() override;
  void hideChatPanel() override;
  bool isChatPanelShown() const override { return chatPanelShown_; }

 private:
  std::shared_ptr<ComponentLog> log_;
  bool chatPanelShown_ = false;
};

/// Stand-ins for every part, writing into `log`; the key bindings' callbacks are kept in
/// `keyBindingCallbacks` so that a test can press the keys.
struct RecordingComponents {
  explicit RecordingComponents(std::shared_ptr<ComponentLog> log = std::make_shared<ComponentLog>());
  ServiceComponents components() const;

  std::shared_ptr<ComponentLog> log;
  std::shared_ptr<RecordingSuggestionWidgetController> widget;
  /// Makes the GUI controller's widget in place of `widget` (the program's real one).
  std::function<std::shared_ptr<SuggestionWidgetController>()> makeWidget;
  std::shared_ptr<KeyBindingManager::Callbacks> keyBindingCallbacks =
      std::make_shared<KeyBindingManager::Callbacks>();
};

}  // namespace tarvix
