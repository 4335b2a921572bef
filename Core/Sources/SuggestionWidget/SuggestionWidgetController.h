// `WidgetWindowsController`: owns every overlay window the service lays over Xcode (the floating
// widget, the suggestion panel, the toast panel, the chat window and an invisible detector window)
// with the view models and the toast store they show, and follows Xcode so that the windows sit at the
// caret, fade with the frontmost application, rise above Xcode, come to the front after a change of
// space and follow the system appearance (WidgetObservation.cpp).
//
// The service core drives it through the presenter's interface (Workspace/SuggestionPresenter.h)
// and installs its data source and callbacks once. Windows are made on first use by the installed
// `WidgetWindowFactory` (Qt panel windows in the programs, recording fakes in tests) and shown and
// hidden by alpha. Presentations are tied to a generation: a clear, or a newer presentation, wins
// over a presentation still waiting for its data source.
//
// Threading: made, used and destroyed on the main executor; its tasks hold it weakly. Values of the
// Xcode model are read on XcodeInspectorActor and used here; Accessibility reads run on the main
// executor, each bounded by its element's messaging timeout (2 s for the application and editor
// elements the model hands out).
#pragma once

#include "AppKitWindows/Window.h"
#include "ChatPanel/ChatPanelInterfaces.h"
#include "ChatPanel/ChatPanelWindow.h"
#include "Preferences/CustomCommand.h"
#include "Preferences/UserDefaultsObserver.h"
#include "SuggestionWidget/FeatureReducers/ToastPanel.h"
#include "SuggestionWidget/FullscreenDetector.h"
#include "SuggestionWidget/SuggestionPanelViewModel.h"
#include "SuggestionWidget/WidgetViewModel.h"
#include "Workspace/SuggestionPresenter.h"
#include "XcodeInspector/XcodeInspector.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class ThrottleRunner;
class NSWorkspace;

namespace widget {

class WidgetWindowsController;

/// Answers the suggestion of a file, built by the service core.
class SuggestionWidgetDataSource {
 public:
  virtual ~SuggestionWidgetDataSource() = default;
  virtual Task<std::shared_ptr<SuggestionProvider>> suggestionForFile(std::filesystem::path fileURL) = 0;
};

enum class WidgetWindowRole { fullscreenDetector, widget, suggestionPanel, toast, chat };

/// Makes the controller's windows with their content views.
class WidgetWindowFactory {
 public:
  virtual ~WidgetWindowFactory() = default;
  virtual std::shared_ptr<Window> makeWindow(WidgetWindowRole role, const WindowOptions& options,
                                             WidgetWindowsController& controller) = 0;
};

/// What the controller reaches beyond the Xcode model; each has the process's default.
struct SuggestionWidgetEnvironment {
  std::shared_ptr<WidgetWindowFactory> windows;
  ChatBackEnd chat;
  /// Brings the service to the front, or hands the front back to the latest Xcode, after a delay.
  std::function<void(double delay)> activateThisApp;
  std::function<void(double delay)> activatePreviousActiveXcode;
  /// A telemetry event with its reserve text.
  std::function<void(std::string event, std::optional<std::string> reserve)> addTelemetryEvent;
  /// Whether the service's Accessibility permission is granted.
  std::function<Task<bool>()> isAccessibilityGranted;
  /// Whether the frontmost application is Xcode, for the widget's hover.
  std::function<bool()> isXcodeFrontmost;
  /// The workspace whose active-space changes the controller follows; none when there is none.
  std::function<std::shared_ptr<NSWorkspace>()> workspace;

  /// The process's: the app activator, the tracker, the service status, the shared workspace and its
  /// frontmost application; `windows` and `chat` are left empty.
  static SuggestionWidgetEnvironment defaults();
};

class WidgetWindowsController final : public tarvix::SuggestionWidgetController,
                                      public WindowDelegate,
                                      public std::enable_shared_from_this<WidgetWindowsController> {
 public:
  // Timing and levels of the observation.
  static constexpr auto throttleWindow = std::chrono::seconds(3);
  static constexpr auto locationSpacing = std::chrono::milliseconds(50);
  static constexpr auto opacityWait = std::chrono::milliseconds(200);
  static constexpr auto completionPanelSettle = std::chrono::milliseconds(400);
  static constexpr double editorChangedEventInterval = 0.5;
  static constexpr int chatLevelRaised = 4;
  static constexpr int chatLevelNormal = 0;
  static constexpr int toastLevel = 5;
  /// The error toast of an apply from the chat page while no file is current.
  static constexpr const char* noFileToApplyMessage = "没有打开的文件，无法应用代码。";

  /// Starts following Xcode in a main-executor task right after.
  static std::shared_ptr<WidgetWindowsController> make(SuggestionWidgetEnvironment environment);
  ~WidgetWindowsController() override;
  WidgetWindowsController(const WidgetWindowsController&) = delete;
  WidgetWindowsController& operator=(const WidgetWindowsController&) = delete;

  // The presenter's operations.
  void presentSuggestion(const std::filesystem::path& fileURL) override;
  void clearPresentedSuggestion() override;
  void setProcessing(bool processing) override;
  void showErrorToast(const std::string& message) override;
  void openChatPanel() override;
  void hideChatPanel() override;
  bool isChatPanelShown() const override;
  void closeChatPanel();

  // Installed once by the service core.
  std::shared_ptr<SuggestionWidgetDataSource> dataSource;
  std::function<void()> onTriggerSuggestionClicked = [] {};
  std::function<void()> onAcceptSuggestionClicked = [] {};
  std::function<void(const CustomCommand&)> onCustomCommandClicked = [](const CustomCommand&) {};
  std::function<void(std::filesystem::path, std::string, std::string, CopyButtonType)> onChatMessageCopied =
      [](std::filesystem::path, std::string, std::string, CopyButtonType) {};

  // State the views and tests read.
  const std::shared_ptr<WidgetViewModel>& widgetViewModel() const { return widgetViewModel_; }
  const std::shared_ptr<SuggestionPanelViewModel>& suggestionPanelViewModel() const {
    return suggestionPanelViewModel_;
  }
  const std::shared_ptr<ChatWindowViewModel>& chatWindowViewModel() const { return chatWindowViewModel_; }
  const std::shared_ptr<ToastPanel::PanelStore>& toastStore() const { return toastStore_; }
  const std::shared_ptr<ChatPanelService>& chatService() const { return chatService_; }
  const std::optional<std::filesystem::path>& currentFileURL() const { return currentFileURL_; }
  ColorScheme colorScheme() const { return colorScheme_; }
  bool isChatWindowHidden() const { return chatWindowHidden_; }
  const SuggestionWidgetEnvironment& environment() const { return environment_; }

  // The windows, made on first use.
  FullscreenDetector& fullscreenDetector();
  Window& widgetWindow();
  Window& suggestionPanelWindow();
  Window& toastWindow();
  ChatPanelWindow& chatWindow();

  /// The code handler installed on every chat provider.
  void handleGeneratedCodeCopied(const std::string& messageIdentifier, const std::string& code,
                                 CopyButtonType kind);

  // Observation (WidgetObservation.cpp).
  void activeApplicationDidChange(const std::shared_ptr<AppInstanceInspector>& app);
  void observeEditor(const std::shared_ptr<SourceEditor>& editor);
  void completionPanelDidChange(bool panelPresent);
  void updateWindowLocation(bool animated, bool immediately);
  void updateWindowOpacity(bool immediately);
  void applyWindowOpacity(const std::shared_ptr<AppInstanceInspector>& activeApplication,
                          const std::shared_ptr<XcodeAppInstanceInspector>& latestActiveXcode,
                          const std::shared_ptr<AppInstanceInspector>& previousActiveApplication);
  void orderFrontWindows();
  void focusedDocumentDidChange(const std::optional<std::filesystem::path>& url);
  void updateWidgetPopover(SourceEditor& editor);
  void updateColorScheme();
  void sendEditorChangedEvent();

  // The chat window's delegate.
  void windowDidMove(Window& window) override;
  void windowWillEnterFullScreen(Window& window) override;
  void windowWillExitFullScreen(Window& window) override;

 private:
  explicit WidgetWindowsController(SuggestionWidgetEnvironment environment);

  std::shared_ptr<Window> makeOverlayWindow(WidgetWindowRole role, const CGRect& frame, int level,
                                            bool shadow, bool ignoresMouse);
  void setChatWindowAlpha(double alpha);
  void setChatWindowHidden(bool hidden);
  void ensureChatProvider();
  void startObserving();
  void observeServiceStatus();
  void detachmentDidChange(bool isDetached);
  void applyChatPanelLevel(bool inFront);
  /// The current file becomes `url`; a change clears the panel.
  void setCurrentFile(const std::optional<std::filesystem::path>& url);

  static Task<void> start(std::weak_ptr<WidgetWindowsController> weak);
  static Task<void> present(std::weak_ptr<WidgetWindowsController> weak, std::filesystem::path fileURL,
                            std::uint64_t generation);
  static Task<void> reportAcceptedCode(std::weak_ptr<WidgetWindowsController> weak,
                                       std::string messageIdentifier, std::string code);
  static Task<void> followXcode(std::weak_ptr<WidgetWindowsController> weak,
                                std::shared_ptr<XcodeAppInstanceInspector> xcode);
  static Task<void> followEditor(std::weak_ptr<WidgetWindowsController> weak,
                                 std::shared_ptr<SourceEditor> editor);
  static Task<void> followCompletionPanel(std::weak_ptr<WidgetWindowsController> weak, bool panelPresent);
  static Task<void> applyLocationLater(std::weak_ptr<WidgetWindowsController> weak, Clock::Duration delay,
                                       bool animated);
  static Task<void> applyWindowLocation(std::weak_ptr<WidgetWindowsController> weak, bool animated);
  static Task<void> applyOpacityLater(std::weak_ptr<WidgetWindowsController> weak, bool throttled);
  static Task<void> updateChatPanelLevel(std::weak_ptr<WidgetWindowsController> weak);
  static Task<void> followServiceStatus(std::weak_ptr<WidgetWindowsController> weak,
                                        ChannelReceiver<Notification> notifications);
  static Task<void> followSpaces(std::weak_ptr<WidgetWindowsController> weak);
  static Task<void> sendEditorChangedEventOnMain(std::weak_ptr<WidgetWindowsController> weak);

  SuggestionWidgetEnvironment environment_;
  std::unique_ptr<FullscreenDetector> fullscreenDetector_;
  std::shared_ptr<Window> widgetWindow_;
  std::shared_ptr<Window> suggestionPanelWindow_;
  std::shared_ptr<ChatPanelWindow> chatWindow_;
  std::shared_ptr<Window> toastWindow_;
  std::shared_ptr<WidgetViewModel> widgetViewModel_ = WidgetViewModel::make(false);
  std::shared_ptr<SuggestionPanelViewModel> suggestionPanelViewModel_ =
      std::make_shared<SuggestionPanelViewModel>(std::nullopt, false, ColorScheme::dark);
  std::shared_ptr<ChatWindowViewModel> chatWindowViewModel_ =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
  std::shared_ptr<ToastPanel::PanelStore> toastStore_;
  std::optional<std::filesystem::path> currentFileURL_;
  // Whether a focus change has reported the current file; until then the published document is it.
  bool currentFileFromFocus_ = false;
  ColorScheme colorScheme_ = ColorScheme::light;
  std::shared_ptr<ChatPanelService> chatService_;
  bool chatWindowHidden_ = true;
  std::optional<CGRect> chatFrameSet_;
  bool lastDetached_ = false;
  std::optional<pid_t> currentApplicationProcessIdentifier_;
  std::uint64_t presentationGeneration_ = 0;

  std::vector<Subscription> cancellable_;
  TaskHandle<void> observeToAppTask_;
  TaskHandle<void> observeToFocusedEditorTask_;
  TaskHandle<void> observeServiceStatusTask_;
  TaskHandle<void> observeFullscreenChange_;
  std::unique_ptr<UserDefaultsObserver> observeSystemColorSchemeChange_;
  TaskHandle<void> updateWindowLocationTask_;
  std::optional<Clock::TimePoint> lastUpdateWindowLocationTime_;
  TaskHandle<void> updateWindowOpacityTask_;
  std::optional<Clock::TimePoint> lastUpdateWindowOpacityTime_;
  TaskHandle<void> beatingCompletionPanelTask_;
  TaskSet tasks_;
  std::shared_ptr<ThrottleRunner> throttledEventTrigger_;
};

}  // namespace widget
}  // namespace tarvix
