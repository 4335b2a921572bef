// How the widget controller follows Xcode: the frontmost application, the active Xcode's window
// notifications, the focused editor's selection and scrolling, the completion panel, the changes of
// space, the service status, the chat window's detachment and the system appearance. Location and opacity
// requests come in bursts: within 3 s of the previous one a location update waits until 0.05 s after the
// request before it and an opacity update waits 0.2 s, and every request replaces the pending one.
#include "AXExtension/AXExtension.h"
#include "AppKit/NSWorkspace.h"
#include "Debounce/ThrottleRunner.h"
#include "EditorModel/EditorInformation.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "Status/Status.h"
#include "SuggestionWidget/SuggestionWidgetController.h"
#include "SuggestionWidget/WidgetLocation.h"

#include <algorithm>
#include <tuple>

namespace tarvix::widget {

namespace {

using Applications =
    std::tuple<std::shared_ptr<AppInstanceInspector>, std::shared_ptr<XcodeAppInstanceInspector>,
               std::shared_ptr<AppInstanceInspector>>;

bool hasFocusedWindow(const AppInstanceInspector& app) {
  return ax::focusedWindow(app.appElement()).has_value();
}

}  // namespace

// The controller must already be owned by a shared_ptr, or `weak_from_this` yields an empty
// pointer and the callbacks do nothing. They hold the controller weakly because it owns the
// subscriptions and tasks itself; a strong capture would form a cycle that keeps it alive.
void WidgetWindowsController::startObserving() {
  toastStore_->send(ToastPanel::Action::start());
  // A second call replaces the subscriptions of the first instead of adding to them.
  cancellable_.clear();
  auto inspector = XcodeInspector::shared();
  auto main = MainExecutor::shared();
  auto weak = weak_from_this();
  cancellable_.push_back(inspector->activeApplication().subscribe(
      main, [weak](const std::shared_ptr<AppInstanceInspector>& app) {
        auto controller = weak.lock();
        if (controller && app) controller->activeApplicationDidChange(app);
      }));
  cancellable_.push_back(
      inspector->focusedEditor().subscribe(main, [weak](const std::shared_ptr<SourceEditor>& editor) {
        auto controller = weak.lock();
        if (controller && editor) controller->observeEditor(editor);
      }));
  // Until a focus change reports the focused document, the document the Xcode model publishes is the
  // current file: one that Xcode shows already when the service starts would otherwise get no
  // suggestion shown until the focus moves, while Tab could still accept one unseen.
  cancellable_.push_back(
      inspector->activeDocumentURL().subscribe(main, [weak](const std::optional<FileURL>& url) {
        auto controller = weak.lock();
        if (!controller || controller->currentFileFromFocus_) return;
        // With no real document to name, the current file stays what it was and its suggestion is
        // kept.
        if (!url || url->empty() || *url == placeholderFileURL()) return;
        controller->setCurrentFile(*url);
      }));
  cancellable_.push_back(
      inspector->completionPanel().subscribe(main, [weak](const std::optional<AXUIElement>& panel) {
        if (auto controller = weak.lock()) controller->completionPanelDidChange(panel.has_value());
      }));
  observeSystemColorSchemeChange_ = std::make_unique<UserDefaultsObserver>(
      UserDefaults::globalDomain(), std::vector<std::string>{"AppleInterfaceStyle"}, main);
  observeSystemColorSchemeChange_->setOnChange([weak] {
    if (auto controller = weak.lock()) controller->updateColorScheme();
  });
  observeFullscreenChange_.cancel();
  observeFullscreenChange_ = spawn(main, followSpaces(weak));
  chatWindow();
  chatWindowViewModel_->chatWindow = chatWindow_;
  cancellable_.push_back(chatWindowViewModel_->isDetached().subscribe(main, [weak](const bool& isDetached) {
    if (auto controller = weak.lock()) controller->detachmentDidChange(isDetached);
  }));
  observeServiceStatus();
}

// MARK: The frontmost application and the active Xcode

void WidgetWindowsController::activeApplicationDidChange(const std::shared_ptr<AppInstanceInspector>& app) {
  // Coming back to Xcode places the windows at once. For another application the opacity matters
  // first, so the location update may wait its turn.
  if (app->isXcode()) {
    updateWindowLocation(false, true);
    updateWindowOpacity(true);
  } else {
    updateWindowOpacity(true);
    updateWindowLocation(false, false);
    // Hides the panel without waiting for the opacity pass requested above, which still has to
    // read the applications. That pass shows it again when this app is in front and Xcode has a
    // window.
    suggestionPanelWindow().setAlphaValue(0);
    suggestionPanelViewModel_->isPanelDisplayed().set(false);
    // This app coming to the front leaves the popover open; a third application closes it.
    if (!app->isCurrentApp() && widgetViewModel_->isPopoverPresented().get())
      widgetViewModel_->isPopoverPresented().set(false);
  }
  spawn(MainExecutor::shared(), updateChatPanelLevel(weak_from_this()));
  // The same process reported again keeps its running task. The level update above comes before
  // this return because it is wanted on every report.
  if (currentApplicationProcessIdentifier_ == app->processIdentifier()) return;
  currentApplicationProcessIdentifier_ = app->processIdentifier();
  auto xcode = std::dynamic_pointer_cast<XcodeAppInstanceInspector>(app);
  // Another application changes the stored identifier but leaves the last Xcode's task running.
  // Going from Xcode 100 to process 200 and back to 100 therefore gets past the check above and
  // starts a fresh task, which also brings the windows to the front.
  if (!xcode) return;
  observeToAppTask_.cancel();
  observeToAppTask_ = spawn(MainExecutor::shared(), followXcode(weak_from_this(), xcode));
}

// Holds the controller weakly and locks it anew for each notification, so waiting on the stream
// does not keep it alive. The loop ends with the stream, with cancellation or once the controller
// is gone.
Task<void> WidgetWindowsController::followXcode(std::weak_ptr<WidgetWindowsController> weak,
                                                std::shared_ptr<XcodeAppInstanceInspector> xcode) {
  if (auto controller = weak.lock()) controller->orderFrontWindows();
  auto notifications = xcode->axNotifications()->makeStream();
  while (true) {
    auto next = co_await notifications.next();
    if (!next) co_return;
    co_await checkCancellation();
    using Kind = XcodeAXNotificationKind;
    switch (next->kind) {
      case Kind::applicationActivated:
      case Kind::mainWindowChanged:
      case Kind::moved:
      case Kind::resized:
      case Kind::windowMoved:
      case Kind::windowResized:
      case Kind::windowMiniaturized:
      case Kind::windowDeminiaturized: {
        auto controller = weak.lock();
        if (!controller) co_return;
        // Moves and resizes arrive in quick succession, so both updates may be throttled. A focus
        // change below is applied immediately.
        controller->updateWindowLocation(false, false);
        controller->updateWindowOpacity(false);
        break;
      }
      case Kind::focusedWindowChanged:
      case Kind::focusedUIElementChanged: {
        auto inspector = XcodeInspector::shared();
        auto reading = inspector->safe().read([](XcodeInspector& model) { return model.liveDocumentURL(); });
        auto url = co_await std::move(reading);
        // Locked after the read, since the controller may have gone while the document was being
        // fetched.
        auto controller = weak.lock();
        if (!controller) co_return;
        // Comes before the two updates so that a suggestion for the previous file is cleared
        // before the windows are placed and shown for the new one.
        controller->focusedDocumentDidChange(url);
        controller->updateWindowLocation(false, true);
        controller->updateWindowOpacity(true);
        break;
      }
      default:
        break;
    }
  }
}

// MARK: The focused editor

void WidgetWindowsController::observeEditor(const std::shared_ptr<SourceEditor>& editor) {
  // One editor is followed at a time; the task of the previous one is cancelled first, or its
  // notifications would go on moving the windows.
  observeToFocusedEditorTask_.cancel();
  observeToFocusedEditorTask_ = spawn(MainExecutor::shared(), followEditor(weak_from_this(), editor));
}

Task<void> WidgetWindowsController::followEditor(std::weak_ptr<WidgetWindowsController> weak,
                                                 std::shared_ptr<SourceEditor> editor) {
  // One stream for both kinds: the order stays the order of arrival.
  auto notifications = editor->axNotifications()->makeStream();
  while (true) {
    auto next = co_await notifications.next();
    if (!next) co_return;
    using Kind = SourceEditor::AXNotificationKind;
    // Other kinds are dropped before the model is asked for anything.
    if (next->kind != Kind::selectedTextChanged && next->kind != Kind::scrollPositionChanged) continue;
    auto inspector = XcodeInspector::shared();
    auto reading = inspector->safe().read(&XcodeInspector::latestActiveXcode);
    auto xcode = co_await std::move(reading);
    // Ends the task instead of skipping the notification. Following starts again when
    // `observeEditor` is called for the next published editor.
    if (!xcode) co_return;
    co_await checkCancellation();
    auto controller = weak.lock();
    if (!controller) co_return;
    if (next->kind == Kind::scrollPositionChanged) {
      // The line the panel belongs to has moved, so the panel disappears at once. During a scroll
      // the location waits at most 0.05 s and the opacity 0.2 s, so the panel is moved before it
      // is shown again, and continued scrolling keeps replacing the request that would show it.
      controller->suggestionPanelWindow().setAlphaValue(0);
      controller->suggestionPanelViewModel_->isPanelDisplayed().set(false);
      controller->updateWindowLocation(false, false);
      controller->updateWindowOpacity(false);
      // Scrolling changes no selection, so the popover and the chat's editor event are left out.
      continue;
    }
    controller->updateWindowLocation(false, false);
    controller->updateWindowOpacity(false);
    controller->updateWidgetPopover(*editor);
    auto trigger = controller->throttledEventTrigger_;
    // The closure carries the weak pointer alone, so an event that fires late does nothing once
    // the controller is gone. The throttle is awaited, and the next notification is taken from the
    // stream after that.
    auto throttling = trigger->throttle([weak] { return sendEditorChangedEventOnMain(weak); });
    co_await std::move(throttling);
  }
}

Task<void> WidgetWindowsController::sendEditorChangedEventOnMain(
    std::weak_ptr<WidgetWindowsController> weak) {
  // The throttle may call from another executor, so the switch comes first and the controller is
  // locked and used on the main one.
  co_await switchTo(MainExecutor::shared());
  if (auto controller = weak.lock()) controller->sendEditorChangedEvent();
}

// Shows the popover for a selection over two or more lines, or for at least two words within one
// line, and hides it for less. With the setting off or the range unreadable it returns early and
// leaves the popover as it is.
void WidgetWindowsController::updateWidgetPopover(SourceEditor& editor) {
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::enableWidgetMenuPopover)) return;
  auto range = ax::selectedTextRange(editor.element());
  if (!range) return;
  bool show = false;
  // An empty selection hides the popover whatever the buffer holds, so the content (three reads of
  // Xcode's tree on the main executor, at every caret move while typing) is read for a selection only.
  if (!range->isEmpty()) {
    auto content = editor.getLatestEvaluatedContent();
    if (!content.selections.empty()) {
      const auto& selection = content.selections.front();
      const auto lines = selection.end.line - selection.start.line + 1;
      if (lines >= 2) {
        show = true;
      } else if (lines == 1) {
        show = countWords(EditorInformation::code(content.lines, selection, false).code) >= 2;
      }
    }
  }
  // Set on a real change only, so that caret moves do not publish the same value over and over.
  if (widgetViewModel_->isPopoverPresented().get() != show) widgetViewModel_->isPopoverPresented().set(show);
}

void WidgetWindowsController::sendEditorChangedEvent() {
  if (!environment_.chat.sendEvent) return;
  // Stays null when no chat is open or no context can be had; the event is sent all the same.
  JSON editor = nullptr;
  if (chatWindowViewModel_->chat().get() && environment_.chat.chatPageEditorContext) {
    if (auto context = environment_.chat.chatPageEditorContext()) editor = *context;
  }
  environment_.chat.sendEvent("editorChangedEvent", JSON{{"activeEditor", editor}});
}

// MARK: The completion panel

void WidgetWindowsController::completionPanelDidChange(bool panelPresent) {
  beatingCompletionPanelTask_.cancel();
  beatingCompletionPanelTask_ =
      spawn(MainExecutor::shared(), followCompletionPanel(weak_from_this(), panelPresent));
}

Task<void> WidgetWindowsController::followCompletionPanel(std::weak_ptr<WidgetWindowsController> weak,
                                                          bool panelPresent) {
  // An appearing panel is acted on at once, a vanished one after a pause.
  if (!panelPresent) co_await sleepFor(completionPanelSettle);
  auto controller = weak.lock();
  if (!controller) co_return;
  controller->updateWindowLocation(false, false);
  controller->updateWindowOpacity(false);
}

// MARK: Location

void WidgetWindowsController::updateWindowLocation(bool animated, bool immediately) {
  const auto now = Clock::current()->now();
  // With no earlier request the distance counts as endless, so the first one is never throttled.
  const auto elapsed =
      lastUpdateWindowLocationTime_ ? now - *lastUpdateWindowLocationTime_ : Clock::Duration::max();
  const bool throttled = !immediately && elapsed <= throttleWindow;
  // Done for immediate requests as well: the new one reads the location afresh, so an older one
  // still waiting has nothing to add.
  updateWindowLocationTask_.cancel();
  if (throttled) {
    // The unthrottled maximum never reaches this subtraction. A request 0.02 s after the previous
    // one waits 0.03 s, one a second later does not wait. Requests at 0, 0.02 and 0.04 s move the
    // due time from 0.05 to 0.07 s, so a dense stream is applied when it pauses.
    Clock::Duration delay = std::max<Clock::Duration>(Clock::Duration::zero(), locationSpacing - elapsed);
    updateWindowLocationTask_ =
        spawn(MainExecutor::shared(), applyLocationLater(weak_from_this(), delay, animated));
  } else {
    // Kept apart from the replaceable task, so a later request does not cancel an update that was
    // to happen immediately.
    tasks_.spawn(MainExecutor::shared(), applyWindowLocation(weak_from_this(), animated));
  }
  // The time of the request, not of its application, and immediate ones count too. A steady stream
  // thus stays throttled however long it lasts.
  lastUpdateWindowLocationTime_ = now;
}

Task<void> WidgetWindowsController::applyLocationLater(std::weak_ptr<WidgetWindowsController> weak,
                                                       Clock::Duration delay, bool animated) {
  co_await sleepFor(delay);
  // A request replaced during the sleep must not move the windows any more.
  co_await checkCancellation();
  auto applying = applyWindowLocation(std::move(weak), animated);
  co_await std::move(applying);
}

Task<void> WidgetWindowsController::applyWindowLocation(std::weak_ptr<WidgetWindowsController> weak,
                                                        bool animated) {
  auto controller = weak.lock();
  if (!controller) co_return;
  const bool detached = controller->chatWindowViewModel_->isDetached().get();
  // The reference relies on the controller being held, so it must not be used after either `reset`
  // below.
  auto& panel = *controller->suggestionPanelViewModel_;
  auto location = computeWidgetLocation();
  if (!location) {
    // Unreadable or vanished: the windows stay where they were.
    panel.isOutOfFrame().set(true);
    // Released before the await at the end, so that the controller is not kept alive across it.
    controller.reset();
  } else {
    controller->widgetWindow().setFrame(location->widgetFrame, false, animated);
    controller->toastWindow().setFrame(location->toastPanelFrame, false, animated);
    if (const auto& place = location->suggestionPanelLocation) {
      panel.isOutOfFrame().set(false);
      panel.firstLineIndent().set(place->firstLineIndent.value_or(0));
      panel.lineHeight().set(place->lineHeight.value_or(SuggestionPanelViewModel::initialLineHeight));
      controller->suggestionPanelWindow().setFrame(place->frame, false, animated);
    } else {
      // The panel keeps its old frame; the flag alone says that it has no place in the editor.
      panel.isOutOfFrame().set(true);
    }
    // A detached chat stays where the user put it, while the other windows go on following the
    // editor.
    if (!detached) {
      controller->chatFrameSet_ = location->chatPanelFrame;
      controller->chatWindow().setFrame(location->chatPanelFrame, false, animated);
    }
    controller.reset();
  }
  // Runs whether or not a location was found, because the level depends on the frontmost
  // application and not on the editor.
  auto leveling = updateChatPanelLevel(weak);
  co_await std::move(leveling);
}

// MARK: Opacity

void WidgetWindowsController::updateWindowOpacity(bool immediately) {
  const auto now = Clock::current()->now();
  const bool throttled =
      !immediately && lastUpdateWindowOpacityTime_ && now - *lastUpdateWindowOpacityTime_ <= throttleWindow;
  lastUpdateWindowOpacityTime_ = now;
  updateWindowOpacityTask_.cancel();
  // Unlike the location, an immediate opacity update goes into the replaceable task too, so the
  // latest request decides.
  updateWindowOpacityTask_ = spawn(MainExecutor::shared(), applyOpacityLater(weak_from_this(), throttled));
}

Task<void> WidgetWindowsController::applyOpacityLater(std::weak_ptr<WidgetWindowsController> weak,
                                                      bool throttled) {
  if (throttled) co_await sleepFor(opacityWait);
  co_await checkCancellation();
  auto inspector = XcodeInspector::shared();
  // The three are read in one closure so that they describe the same state. Separate reads could
  // pair a new frontmost application with an outdated previous one.
  auto reading = inspector->safe().read([](XcodeInspector& model) {
    return Applications{model.activeApplication().get(), model.latestActiveXcode().get(),
                        model.previousActiveApplication().get()};
  });
  auto applications = co_await std::move(reading);
  // Checked a second time because a newer request may have replaced this one during the read.
  co_await checkCancellation();
  auto controller = weak.lock();
  if (!controller) co_return;
  controller->applyWindowOpacity(std::get<0>(applications), std::get<1>(applications),
                                 std::get<2>(applications));
}

// Tells three cases apart: Xcode in front, this app in front, and everything else, including no
// known application. The first two show the windows as long as Xcode has a window to go with; the
// last hides them.
void WidgetWindowsController::applyWindowOpacity(
    const std::shared_ptr<AppInstanceInspector>& active,
    const std::shared_ptr<XcodeAppInstanceInspector>& latestActiveXcode,
    const std::shared_ptr<AppInstanceInspector>& previousActiveApplication) {
  const bool detached = chatWindowViewModel_->isDetached().get();
  const bool chatDisplayed = chatWindowViewModel_->isPanelDisplayed().get();
  if (active && active->isXcode()) {
    const bool hasWindow = hasFocusedWindow(*active);
    const double alpha = hasWindow ? 1 : 0;
    suggestionPanelWindow().setAlphaValue(alpha);
    suggestionPanelViewModel_->isPanelDisplayed().set(hasWindow);
    widgetWindow().setAlphaValue(alpha);
    toastWindow().setAlphaValue(alpha);
    // A detached chat does not depend on Xcode's window, only on whether the chat is displayed.
    if (detached) {
      setChatWindowHidden(false);
      setChatWindowAlpha(chatDisplayed ? 1 : 0);
    } else {
      setChatWindowHidden(!hasWindow);
      setChatWindowAlpha(hasWindow && chatDisplayed ? 1 : 0);
    }
    return;
  }
  if (active && active->isCurrentApp()) {
    bool xcodeWindow = false;
    if (latestActiveXcode) {
      auto window = ax::focusedWindow(latestActiveXcode->appElement());
      // The role below is another request to Xcode on the main executor, and the timeout limits
      // how long an unresponsive Xcode can hold it up.
      if (window) ax::setMessagingTimeout(*window, 2);
      xcodeWindow = window && ax::role(*window) == "AXWindow";
    }
    const bool cameFromXcode = previousActiveApplication && previousActiveApplication->isXcode();
    suggestionPanelViewModel_->isPanelDisplayed().set(xcodeWindow);
    suggestionPanelWindow().setAlphaValue(xcodeWindow ? 1 : 0);
    // The widget asks for more than the panel and the toast: the user must have come straight from
    // Xcode. From Xcode to a third application and then here, the panel gets alpha 1 and the
    // widget 0.
    widgetWindow().setAlphaValue(xcodeWindow && cameFromXcode ? 1 : 0);
    toastWindow().setAlphaValue(xcodeWindow ? 1 : 0);
    if (detached) {
      setChatWindowHidden(false);
      setChatWindowAlpha(chatDisplayed ? 1 : 0);
    } else {
      // An attached chat that has the keyboard stays visible even without an Xcode window; it is
      // hidden when both are lacking.
      setChatWindowHidden(!xcodeWindow && !chatWindow().isKeyWindow());
      // Depends on the hidden state settled by the line above, so the order matters.
      setChatWindowAlpha(!chatWindowHidden_ && chatDisplayed ? 1 : 0);
    }
    return;
  }
  // The chat window is left alone here; its level is handled by `applyChatPanelLevel`.
  suggestionPanelWindow().setAlphaValue(0);
  widgetWindow().setAlphaValue(0);
  toastWindow().setAlphaValue(0);
}

// MARK: Stacking, levels, detachment

// MARK: Spaces

// After a change of space the overlay windows come to the front (regardless of the frontmost
// application) when the user is back where they can be and Xcode shows a window.
Task<void> WidgetWindowsController::followSpaces(std::weak_ptr<WidgetWindowsController> weak) {
  auto controller = weak.lock();
  if (!controller) co_return;
  controller->fullscreenDetector();
  auto workspace = controller->environment_.workspace();
  controller.reset();
  if (!workspace) co_return;
  auto notifications = workspace->notificationCenter().notifications(
      std::string(NSWorkspace::activeSpaceDidChangeNotification));
  while (true) {
    auto next = co_await notifications.next();
    if (!next) co_return;
    co_await checkCancellation();
    if (weak.expired()) co_return;
    auto inspector = XcodeInspector::shared();
    auto reading = inspector->safe().read(&XcodeInspector::activeXcode);
    auto xcode = co_await std::move(reading);
    controller = weak.lock();
    if (!controller) co_return;
    // Asked after the await, so it is the space the user is on by now, not the one at the time of
    // the notification.
    const bool onActiveSpace = controller->fullscreenDetector().isOnActiveSpace(workspace->activeSpace());
    if (xcode && onActiveSpace && hasFocusedWindow(*xcode)) controller->orderFrontWindows();
    // The variable lives outside the loop, so without this the controller would be held through
    // the next wait.
    controller.reset();
  }
}

void WidgetWindowsController::orderFrontWindows() {
  widgetWindow().orderFront();
  toastWindow().orderFront();
  suggestionPanelWindow().orderFront();
  // A detached chat, or one at the normal level, keeps its place among the other windows.
  if (chatWindow().level() > 0 && !chatWindowViewModel_->isDetached().get()) chatWindow().orderFront();
}

Task<void> WidgetWindowsController::updateChatPanelLevel(std::weak_ptr<WidgetWindowsController> weak) {
  // With this setting the chat is raised whatever is in front and even when detached, so the
  // frontmost application need not be read.
  if (value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatPanelAlwaysFloatOnTop)) {
    auto controller = weak.lock();
    if (controller && controller->chatWindow().level() != chatLevelRaised)
      controller->chatWindow().setLevel(chatLevelRaised);
    co_return;
  }
  auto inspector = XcodeInspector::shared();
  auto reading = inspector->safe().read(&XcodeInspector::activeApplication);
  auto active = co_await std::move(reading);
  const bool inFront = active && (active->isXcode() || active->isCurrentApp());
  if (auto controller = weak.lock()) controller->applyChatPanelLevel(inFront);
}

void WidgetWindowsController::applyChatPanelLevel(bool inFront) {
  // An attached chat is raised while Xcode or this app is in front and drops to normal behind a
  // third application. A detached one stays at the normal level throughout.
  const int level = !chatWindowViewModel_->isDetached().get() && inFront ? chatLevelRaised : chatLevelNormal;
  if (chatWindow().level() != level) chatWindow().setLevel(level);
}

void WidgetWindowsController::detachmentDidChange(bool isDetached) {
  // A repeated value must not start another slide of the chat window.
  if (isDetached == lastDetached_) return;
  lastDetached_ = isDetached;
  // Re-attaching slides the chat back into place; detaching leaves it where the user put it.
  updateWindowLocation(!isDetached, false);
  // Attached and detached chats follow different rules of visibility, so the alpha has to be
  // worked out again.
  updateWindowOpacity(false);
}

// MARK: Documents, appearance, status

void WidgetWindowsController::focusedDocumentDidChange(const std::optional<std::filesystem::path>& url) {
  // From here on the document published by the model no longer sets the current file; see the
  // subscription in `startObserving`.
  currentFileFromFocus_ = true;
  setCurrentFile(url);
}

void WidgetWindowsController::setCurrentFile(const std::optional<std::filesystem::path>& url) {
  // A suggestion belongs to the file it was made for, so another file, or none, drops it and hides
  // the panel at once. The same file reported again leaves it on screen.
  if (currentFileURL_ != url) {
    suggestionPanelViewModel_->content().set(std::nullopt);
    suggestionPanelWindow().setAlphaValue(0);
  }
  currentFileURL_ = url;
}

void WidgetWindowsController::updateColorScheme() {
  // An appearance of no known name reads as light.
  const auto scheme = systemColorScheme();
  colorScheme_ = scheme;
  suggestionPanelViewModel_->colorScheme().set(scheme);
  chatWindowViewModel_->colorScheme().set(scheme);
}

void WidgetWindowsController::observeServiceStatus() {
  observeServiceStatusTask_.cancel();
  // The stream is created here and handed to the task, so a status change posted before the task
  // first runs is not missed.
  observeServiceStatusTask_ =
      spawn(MainExecutor::shared(),
            followServiceStatus(weak_from_this(), NotificationCenter::defaultCenter().notifications(
                                                      std::string(kServiceStatusDidChange))));
}

Task<void> WidgetWindowsController::followServiceStatus(std::weak_ptr<WidgetWindowsController> weak,
                                                        ChannelReceiver<Notification> notifications) {
  while (true) {
    auto next = co_await notifications.next();
    if (!next) co_return;
    auto controller = weak.lock();
    if (!controller) co_return;
    // Both are taken while the controller is held, so that it can be released during the wait for
    // the answer, which may take a while.
    auto asking = controller->environment_.isAccessibilityGranted();
    auto telemetry = controller->environment_.addTelemetryEvent;
    controller.reset();
    auto granted = co_await std::move(asking);
    if (granted) continue;
    // Reported even if the controller went away during the wait; clearing the suggestion below
    // needs it back.
    telemetry("TarvixError", std::string("AXStatusNotGrantedNotification"));
    controller = weak.lock();
    if (!controller) co_return;
    controller->suggestionPanelViewModel_->content().set(std::nullopt);
  }
}

}  // namespace tarvix::widget
