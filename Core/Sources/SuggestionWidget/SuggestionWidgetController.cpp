// The widget controller: its windows, the presentation of suggestions, toasts and the chat panel.
// Its observation of Xcode is in WidgetObservation.cpp.
#include "SuggestionWidget/SuggestionWidgetController.h"

#include "AppActivator/AppActivator.h"
#include "AppKit/NSWorkspace.h"
#include "Concurrency/ExecutorCheck.h"
#include "Debounce/ThrottleRunner.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"
#include "Telemetry/Tracker.h"

namespace tarvix::widget {

namespace {

// Reduces the observed status to yes or no: any value other than granted counts as no.
Task<bool> processAccessibilityGranted() {
  auto status = Status::shared()->getAXStatus();
  auto granted = co_await std::move(status);
  co_return granted == ObservedAXStatus::granted;
}

// In AppKit's terms, the overlays appear on every space and may share a space with a full-screen
// window, so they can follow Xcode there.
constexpr CollectionBehavior overlayBehavior = CollectionBehavior::canJoinAllSpaces |
                                               CollectionBehavior::transient |
                                               CollectionBehavior::fullScreenAuxiliary;

}  // namespace

// A caller must still supply windows, because the controller calls that factory without a null
// test. The chat makers may stay empty, as they are tested before use.
SuggestionWidgetEnvironment SuggestionWidgetEnvironment::defaults() {
  SuggestionWidgetEnvironment environment;
  environment.activateThisApp = [](double delay) { tarvix::activateThisApp(delay); };
  environment.activatePreviousActiveXcode = [](double delay) { tarvix::activatePreviousActiveXcode(delay); };
  environment.addTelemetryEvent = [](std::string event, std::optional<std::string> reserve) {
    Tracker::shared().addEvent(std::move(event), std::nullopt, std::move(reserve));
  };
  environment.isAccessibilityGranted = &processAccessibilityGranted;
  environment.isXcodeFrontmost = [] {
    auto frontmost = NSWorkspace::shared()->frontmostApplication();
    return frontmost && isXcode(*frontmost);
  };
  environment.workspace = []() -> std::shared_ptr<NSWorkspace> {
    // A failure to get the workspace becomes null here, which the caller can test, instead of an
    // exception passing through the controller.
    try {
      return NSWorkspace::shared();
    } catch (const std::exception& error) {
      Logger::ui().error(std::string("No workspace to follow the spaces of: ") + error.what());
      return nullptr;
    }
  };
  return environment;
}

std::shared_ptr<WidgetWindowsController> WidgetWindowsController::make(
    SuggestionWidgetEnvironment environment) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto controller =
      std::shared_ptr<WidgetWindowsController>(new WidgetWindowsController(std::move(environment)));
  // Observation starts in a task because weak_from_this is still empty inside the constructor. The
  // task receives a weak pointer, so a controller dropped before it runs is simply not observed.
  spawn(MainExecutor::shared(), start(controller));
  return controller;
}

WidgetWindowsController::WidgetWindowsController(SuggestionWidgetEnvironment environment)
    : environment_(std::move(environment)),
      toastStore_(ToastPanel::PanelStore::make(ToastPanel::State(), ToastPanel())),
      throttledEventTrigger_(ThrottleRunner::make(editorChangedEventInterval)) {
  // Each gap is filled separately, so a caller can replace a single function and keep the defaults
  // for the others.
  auto fallback = SuggestionWidgetEnvironment::defaults();
  if (!environment_.activateThisApp) environment_.activateThisApp = fallback.activateThisApp;
  if (!environment_.activatePreviousActiveXcode)
    environment_.activatePreviousActiveXcode = fallback.activatePreviousActiveXcode;
  if (!environment_.addTelemetryEvent) environment_.addTelemetryEvent = fallback.addTelemetryEvent;
  if (!environment_.isAccessibilityGranted)
    environment_.isAccessibilityGranted = fallback.isAccessibilityGranted;
  if (!environment_.isXcodeFrontmost) environment_.isXcodeFrontmost = fallback.isXcodeFrontmost;
  if (!environment_.workspace) environment_.workspace = fallback.workspace;
}

WidgetWindowsController::~WidgetWindowsController() {
  // The tasks hold the controller weakly and do not keep it alive; cancelling asks them to end
  // instead of waiting for their next event.
  observeToAppTask_.cancel();
  observeToFocusedEditorTask_.cancel();
  observeServiceStatusTask_.cancel();
  observeFullscreenChange_.cancel();
  updateWindowLocationTask_.cancel();
  updateWindowOpacityTask_.cancel();
  beatingCompletionPanelTask_.cancel();
  // The delegate was set as a plain pointer to this controller, and the shared window may outlive
  // it, so the pointer is cleared here.
  if (chatWindow_) chatWindow_->setDelegate(nullptr);
}

Task<void> WidgetWindowsController::start(std::weak_ptr<WidgetWindowsController> weak) {
  if (auto controller = weak.lock()) controller->startObserving();
  co_return;
}

// MARK: Windows

std::shared_ptr<Window> WidgetWindowsController::makeOverlayWindow(WidgetWindowRole role, const CGRect& frame,
                                                                   int level, bool shadow,
                                                                   bool ignoresMouse) {
  auto window = environment_.windows->makeWindow(role, WindowOptions{false, false}, *this);
  window->setCollectionBehavior(overlayBehavior);
  window->setHasShadow(shadow);
  window->setLevel(level);
  // Mouse events are only switched off here; with false, the window keeps its own default.
  if (ignoresMouse) window->setIgnoresMouseEvents(true);
  window->setFrame(frame, false, false);
  // The window is ordered front as soon as it is set up, even with an empty frame, since later
  // showing and hiding goes through its alpha.
  window->orderFront();
  return window;
}

// Set up as the overlay windows are, but never shown and at the normal level.
FullscreenDetector& WidgetWindowsController::fullscreenDetector() {
  if (fullscreenDetector_) return *fullscreenDetector_;
  auto window = environment_.windows->makeWindow(WidgetWindowRole::fullscreenDetector,
                                                 WindowOptions{false, false}, *this);
  window->setCollectionBehavior(overlayBehavior);
  window->setHasShadow(false);
  window->setFrame(CGRect{}, false, false);
  // Without a workspace the detector still gets made, but starts with no known active space.
  auto workspace = environment_.workspace ? environment_.workspace() : nullptr;
  fullscreenDetector_ = std::make_unique<FullscreenDetector>(
      std::move(window), workspace ? workspace->activeSpace() : std::nullopt);
  return *fullscreenDetector_;
}

Window& WidgetWindowsController::widgetWindow() {
  if (!widgetWindow_)
    widgetWindow_ = makeOverlayWindow(WidgetWindowRole::widget, CGRect{}, WindowLevel::floating, true, false);
  return *widgetWindow_;
}

Window& WidgetWindowsController::suggestionPanelWindow() {
  // Unlike the widget and the toast, this window ignores the mouse from the start, so clicks reach
  // the editor beneath it.
  if (!suggestionPanelWindow_)
    suggestionPanelWindow_ = makeOverlayWindow(WidgetWindowRole::suggestionPanel, CGRect{{0, 0}, {580, 400}},
                                               WindowLevel::floating, false, true);
  return *suggestionPanelWindow_;
}

Window& WidgetWindowsController::toastWindow() {
  // toastLevel is 5, one above the raised chat window's 4, so a toast is not covered by the chat.
  if (!toastWindow_)
    toastWindow_ = makeOverlayWindow(WidgetWindowRole::toast, CGRect{}, toastLevel, false, false);
  return *toastWindow_;
}

ChatPanelWindow& WidgetWindowsController::chatWindow() {
  if (chatWindow_) return *chatWindow_;
  auto base = environment_.windows->makeWindow(WidgetWindowRole::chat, WindowOptions{true, true}, *this);
  std::weak_ptr<WidgetWindowsController> weak = weak_from_this();
  // The controller owns this window, so strong captures would form a cycle that keeps both alive.
  // The first callback hides the panel and keeps the chat; the second ends the chat too.
  chatWindow_ = ChatPanelWindow::make(
      [weak] {
        if (auto controller = weak.lock()) controller->hideChatPanel();
      },
      [weak] {
        if (auto controller = weak.lock()) controller->closeChatPanel();
      },
      chatWindowViewModel_, std::move(base));
  setChatWindowHidden(true);
  // chatWindow_ must be assigned before this call: setChatWindowAlpha goes through chatWindow(),
  // which would otherwise start making the window again without end.
  setChatWindowAlpha(0);
  chatWindow_->setDelegate(this);
  return *chatWindow_;
}

// Unlike setChatWindowAlpha, this never makes the window; before there is one, only the
// controller's own flag changes.
void WidgetWindowsController::setChatWindowHidden(bool hidden) {
  chatWindowHidden_ = hidden;
  if (chatWindow_) chatWindow_->isWindowHidden = hidden;
}

void WidgetWindowsController::setChatWindowAlpha(double alpha) {
  auto& window = chatWindow();
  window.setAlphaValue(alpha);
  // A transparent window must not catch clicks: at alpha 0 it ignores the mouse, at 0.5 it takes
  // it. The alpha is read back, so the test uses the value the window really holds.
  window.setIgnoresMouseEvents(window.alphaValue() <= 0);
}

// MARK: Suggestions, processing, toasts

void WidgetWindowsController::presentSuggestion(const std::filesystem::path& fileURL) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // The counter rises before the task runs, which makes an earlier presentation stale at once: if
  // number 4 is still waiting, this call becomes 5 and the answer to 4 is dropped.
  spawn(MainExecutor::shared(), present(weak_from_this(), fileURL, ++presentationGeneration_));
}

Task<void> WidgetWindowsController::present(std::weak_ptr<WidgetWindowsController> weak,
                                            std::filesystem::path fileURL, std::uint64_t generation) {
  auto controller = weak.lock();
  if (!controller || !controller->dataSource) co_return;
  // The data source stays while it answers, even if the controller goes or gets another.
  auto source = controller->dataSource;
  // The strong reference is released before the wait, so a slow answer does not keep the
  // controller alive.
  controller.reset();
  auto asking = source->suggestionForFile(fileURL);
  auto provider = co_await std::move(asking);
  controller = weak.lock();
  // A null answer leaves the panel untouched, including a suggestion already shown.
  if (!controller || !provider) co_return;
  // A clear or a newer presentation came while the data source was answering.
  if (generation != controller->presentationGeneration_) co_return;
  // The current file may have changed during the wait. Paths are compared as text, so two
  // spellings of one file do not match, and no current file counts as a mismatch.
  if (!controller->currentFileURL_ || controller->currentFileURL_->string() != fileURL.string()) co_return;
  auto& model = *controller->suggestionPanelViewModel_;
  // Its size only: the verbose log tells when a suggestion reached the panel without the code.
  const auto code = provider->code().get();
  Logger::ui().debug("Suggestion shown in the panel for " + fileURL.filename().string() + ": " +
                     std::to_string(code.size()) + " characters");
  // The content goes in before the display flag, so whoever reacts to the flag already finds the
  // new suggestion.
  model.content().set(SuggestionPanelViewModel::Content::suggestion(std::move(provider)));
  model.isPanelDisplayed().set(true);
}

void WidgetWindowsController::clearPresentedSuggestion() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // This rises even when the panel is empty, because an answer may still be on its way and must
  // not appear after the clear.
  ++presentationGeneration_;
  if (!suggestionPanelViewModel_->content().get()) return;
  // The display flag is left alone; isShowing turns false because the content is gone.
  suggestionPanelViewModel_->content().set(std::nullopt);
  Logger::ui().debug("Suggestion cleared from the panel");
}

void WidgetWindowsController::setProcessing(bool processing) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto now = Clock::current()->wallNow();
  if (processing) {
    widgetViewModel_->markIsProcessing(now);
  } else {
    widgetViewModel_->endIsProcessing(now);
  }
}

void WidgetWindowsController::showErrorToast(const std::string& message) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  toastStore_->send(ToastPanel::Action::toast(Toast::Action::toast(message, ToastLevel::error)));
}

// MARK: Chat panel

bool WidgetWindowsController::isChatPanelShown() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // Both tests are needed: hiding clears only the flag, and the flag can be set without a chat
  // when no provider could be made.
  return chatWindowViewModel_->isPanelDisplayed().get() && chatWindowViewModel_->chat().get() != nullptr;
}

void WidgetWindowsController::ensureChatProvider() {
  // The service survives hiding, so one is made only on the first opening or after closeChatPanel
  // has reset it.
  if (!chatService_) {
    if (!environment_.chat.makeChatService) return;
    chatService_ = environment_.chat.makeChatService();
  }
  chatService_->onErrorOccured = [weak = weak_from_this()](std::string message) {
    if (auto controller = weak.lock()) controller->showErrorToast(message);
  };
  // A provider already in the model is kept, so opening a hidden panel again continues the same
  // chat.
  if (chatWindowViewModel_->chat().get() || !environment_.chat.makeChatWebProvider) return;
  auto provider = environment_.chat.makeChatWebProvider(chatService_);
  provider->onGeneratedCodeCopied = [weak = weak_from_this()](std::string identifier, std::string code,
                                                              CopyButtonType kind) {
    if (auto controller = weak.lock()) controller->handleGeneratedCodeCopied(identifier, code, kind);
  };
  // The provider is published only after its code handler is installed, so observers never receive
  // one without it.
  chatWindowViewModel_->chat().set(std::move(provider));
}

void WidgetWindowsController::openChatPanel() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // A panel already shown is left as it is, neither ordered front nor activated again.
  if (isChatPanelShown()) return;
  ensureChatProvider();
  chatWindowViewModel_->isPanelDisplayed().set(true);
  // On first use this also makes the window, by which time the model already holds the chat and
  // the display flag.
  chatWindow().makeKeyAndOrderFront();
  environment_.activateThisApp(0.3);
}

void WidgetWindowsController::hideChatPanel() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  chatWindowViewModel_->isPanelDisplayed().set(false);
  // toggleFullScreen works in both directions, so without this test hiding an ordinary window
  // would send it into full screen.
  if (chatWindowViewModel_->isFullScreen().get()) {
    if (auto window = chatWindowViewModel_->chatWindow.lock()) window->toggleFullScreen();
  }
  environment_.activatePreviousActiveXcode(0.2);
}

void WidgetWindowsController::closeChatPanel() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  hideChatPanel();
  // The web provider was given the same shared service, so dropping our pointer alone need not end
  // it; shutdown is called explicitly first.
  if (chatService_) chatService_->shutdown();
  chatService_.reset();
  // Were the old provider left here, ensureChatProvider would keep it at the next opening, tied to
  // the service that was shut down.
  chatWindowViewModel_->chat().set(nullptr);
}

void WidgetWindowsController::handleGeneratedCodeCopied(const std::string& messageIdentifier,
                                                        const std::string& code, CopyButtonType kind) {
  const bool applies = kind == CopyButtonType::apply || kind == CopyButtonType::applyToTop;
  if (applies && !currentFileURL_) {
    // Nothing to apply the code to: reporting it as accepted would tell the agent a lie.
    showErrorToast(noFileToApplyMessage);
    return;
  }
  if (applies) {
    // An apply needs a target file and goes to the service core; any other kind is only reported
    // to the chat service as accepted.
    onChatMessageCopied(*currentFileURL_, messageIdentifier, code, kind);
  } else {
    spawn(MainExecutor::shared(), reportAcceptedCode(weak_from_this(), messageIdentifier, code));
  }
  // This covers plain copies as well as applies. A refused apply has returned above, so the panel
  // stays open behind its error toast.
  if (value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::closeChatPanelAfterApply)) hideChatPanel();
}

Task<void> WidgetWindowsController::reportAcceptedCode(std::weak_ptr<WidgetWindowsController> weak,
                                                       std::string messageIdentifier, std::string code) {
  auto controller = weak.lock();
  if (!controller || !controller->chatService_) co_return;
  // The local pointer keeps the service alive through the report, even if the chat is closed
  // meanwhile, while the controller itself is released.
  auto service = controller->chatService_;
  controller.reset();
  auto reporting = service->notifyChatCodeAccepted(std::move(messageIdentifier), std::move(code));
  co_await std::move(reporting);
}

// MARK: The chat window's delegate

void WidgetWindowsController::windowDidMove(Window& window) {
  if (&window != chatWindow_.get()) return;
  // Our own placement moves it too; only a move to somewhere else is the user's.
  if (chatFrameSet_ && window.frame().origin == chatFrameSet_->origin) return;
  // If we placed the window at (100, 50), a report of that origin stops above, while (120, 50)
  // gets here and detaches the panel. Before the first placement, each reported move counts as the
  // user's.
  if (!chatWindowViewModel_->isDetached().get()) chatWindowViewModel_->isDetached().set(true);
  spawn(MainExecutor::shared(), updateChatPanelLevel(weak_from_this()));
}

void WidgetWindowsController::windowWillEnterFullScreen(Window& window) {
  if (&window != chatWindow_.get()) return;
  chatWindowViewModel_->isFullScreen().set(true);
  chatWindowViewModel_->isDetached().set(true);
}

void WidgetWindowsController::windowWillExitFullScreen(Window& window) {
  if (&window != chatWindow_.get()) return;
  // isDetached stays true, so leaving full screen does not attach the panel again.
  chatWindowViewModel_->isFullScreen().set(false);
}

}  // namespace tarvix::widget
