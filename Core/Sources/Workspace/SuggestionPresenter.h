// The one path by which suggestion commands change what the floating widget shows. Commands run on
// ServiceActor and the widget lives on the main executor, so every operation only posts a job there
// and returns at once: no command ever waits for the user interface.
//
// `SuggestionWidgetController` is what the presenter drives: the floating widget with its suggestion
// panel, toasts and chat window. The service installs the locator that finds the widget at the time a
// job runs (its GUI controller's widget); without one, jobs do nothing.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarvix {

class SuggestionWidgetController {
 public:
  virtual ~SuggestionWidgetController() = default;
  // All on the main executor.
  /// Asks the widget's data source for the file's suggestion and shows it if the file is still current.
  virtual void presentSuggestion(const std::filesystem::path& fileURL) = 0;
  virtual void clearPresentedSuggestion() = 0;
  /// true adds a processing indication, false ends one.
  virtual void setProcessing(bool processing) = 0;
  virtual void showErrorToast(const std::string& message) = 0;
  virtual void openChatPanel() = 0;
  virtual void hideChatPanel() = 0;
  virtual bool isChatPanelShown() const = 0;
};

class PresentInWindowSuggestionPresenter {
 public:
  using WidgetLocator = std::function<std::shared_ptr<SuggestionWidgetController>()>;
  /// Installed once by the service; called on the main executor by each job.
  static void setWidgetLocator(WidgetLocator locator);

  void presentSuggestion(const std::filesystem::path& fileURL) const;
  /// The URL is not used: the widget shows one suggestion at a time.
  void discardSuggestion(const std::filesystem::path& fileURL) const;
  void markAsProcessing(bool processing) const;
  /// Shows the error's description as an error toast; a cancellation shows nothing.
  void presentError(const std::exception_ptr& error) const;
  void presentErrorMessage(const std::string& message) const;
};

}  // namespace tarvix
