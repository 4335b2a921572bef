/*
 * Turns edits and caret moves in the focused source editor into calls on the `SuggestionTriggers`
 * it was given. A focus change replaces one observation task, whose two loops pass text and
 * selection notifications through separate throttles. A text change cancels earlier work, starts a
 * delayed trigger and then reports the buffer to a workspace; a selection change leads only to the
 * stale check. Fields are read and written by small static coroutines sent to the controller's
 * executor, and workspace state is reached the same way through ServiceActor. Code that waits for
 * notifications holds the controller weakly, while work that must finish holds it strongly.
 */
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"

#include "AXExtension/AXExtension.h"
#include "Debounce/ThrottleRunner.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>
#include <cmath>

namespace tarvix::service {

namespace {

using Kind = SourceEditor::AXNotificationKind;

// A failure is logged and goes no further, so one service that cannot cancel does not disturb
// `cancelRequests`, which awaits these tasks one after another.
Task<void> askToCancel(std::shared_ptr<SuggestionServiceType> service) {
  try {
    co_await service->cancelRequest();
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
}

// Must run on ServiceActor, where the registry is read. The returned list shares ownership of the
// services, so they can be asked after leaving the actor.
Task<std::vector<std::shared_ptr<SuggestionServiceType>>> collectSuggestionServices() {
  std::vector<std::shared_ptr<Workspace>> workspaces;
  for (const auto& [url, workspace] : Workspace::registry()) {
    // A workspace may stand under two keys; its service is asked once.
    if (std::find(workspaces.begin(), workspaces.end(), workspace) == workspaces.end())
      workspaces.push_back(workspace);
  }
  std::vector<std::shared_ptr<SuggestionServiceType>> services;
  for (const auto& workspace : workspaces) services.push_back(workspace->suggestionService());
  co_return services;
}

Task<void> noteEdited(Workspace::Found found, std::string text) {
  found.first->noteFileEdited(found.second, std::move(text));
  co_return;
}

/// The next notification of `kind`; none when the stream ended or the task was cancelled.
Task<std::optional<SourceEditor::AXNotification>> nextOfKind(
    ChannelReceiver<SourceEditor::AXNotification>* stream, Kind kind) {
  // Notifications of other kinds are consumed and dropped, so a stream must not be shared between
  // loops that wait for different kinds.
  while (true) {
    std::optional<SourceEditor::AXNotification> notification;
    try {
      notification = co_await stream->next();
    } catch (const CancellationError&) {
      // Cancellation is reported like the end of the stream, so the caller has a single way to
      // finish.
      co_return std::nullopt;
    }
    if (!notification || notification->kind == kind) co_return notification;
  }
}

}  // namespace

// Maps the setting to a pause between 150 ms and one hour: 0.05 gives 150 ms, 0.5 gives 500 ms and
// 7200 gives one hour. NaN has to be replaced first, because it compares false with both limits
// and would reach the integer cast.
Clock::Duration FocusedEditorSuggestionController::debounceDuration(double seconds) {
  // Not a number: the setting's default.
  if (std::isnan(seconds)) seconds = UserDefaultPreferenceKeys().realtimeSuggestionDebounce().defaultValue;
  if (seconds <= 0.15) return shortestDebounce;
  const double longest = std::chrono::duration<double>(longestDebounce).count();
  // Checked before the cast, since an infinite or huge value does not fit the integer tick count.
  if (seconds >= longest) return longestDebounce;
  // The product is taken directly as ticks, which relies on `Clock::Duration` counting
  // nanoseconds: 0.5 becomes 500,000,000.
  return Clock::Duration(static_cast<Clock::Duration::rep>(seconds * 1'000'000'000.0));
}

std::shared_ptr<FocusedEditorSuggestionController> FocusedEditorSuggestionController::make(
    Environment environment) {
  // Filled in here so that later code can call `inspector` unchecked. `triggers` gets no default
  // and is tested before each use.
  if (!environment.inspector) environment.inspector = [] { return XcodeInspector::shared(); };
  return std::shared_ptr<FocusedEditorSuggestionController>(
      new FocusedEditorSuggestionController(std::move(environment)));
}

FocusedEditorSuggestionController::FocusedEditorSuggestionController(Environment environment)
    : environment_(std::move(environment)),
      throttledEventTrigger_(ThrottleRunner::make(0.2)),
      throttledCleaner_(ThrottleRunner::make(0.1)) {}

// The observation holds the controller only weakly, so it can still be waiting for a notification
// at this point and has to be cancelled. A pending trigger, in contrast, owns the controller until
// it ends.
FocusedEditorSuggestionController::~FocusedEditorSuggestionController() {
  cancellable_.clear();
  inflightPrefetchTask_.cancel();
  editorObservationTask_.cancel();
}

void FocusedEditorSuggestionController::start() {
  spawn(executor(), followFocusedEditor(weak_from_this()));
}

// MARK: Following the focused editor

Task<void> FocusedEditorSuggestionController::followFocusedEditor(
    std::weak_ptr<FocusedEditorSuggestionController> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  // A repeated `start` drops the earlier subscription, so a focus change is not handled twice.
  for (auto& subscription : self->cancellable_) subscription.reset();
  auto inspector = self->environment_.inspector();
  // The controller stores this subscription, so a strong capture in the callback would keep the
  // controller alive through itself.
  self->cancellable_.push_back(inspector->focusedEditor().subscribe(
      self->executor(), [weak](const std::shared_ptr<SourceEditor>& editor) {
        // None (focus left the editor) keeps the last editor observed.
        auto controller = weak.lock();
        if (!controller || !editor) return;
        spawn(controller->executor(), attachEditor(weak, editor));
      }));
}

Task<void> FocusedEditorSuggestionController::attachEditor(
    std::weak_ptr<FocusedEditorSuggestionController> weak, std::shared_ptr<SourceEditor> editor) {
  auto self = weak.lock();
  if (!self) co_return;
  self->sourceEditor_ = editor;
  // The previous editor's observation is cancelled before its handle is replaced; otherwise its
  // loops could go on reporting changes of an editor that is no longer followed.
  self->editorObservationTask_.cancel();
  self->editorObservationTask_ = spawn(sharedPool(), observe(weak, std::move(editor)));
}

Task<void> FocusedEditorSuggestionController::observe(std::weak_ptr<FocusedEditorSuggestionController> weak,
                                                      std::shared_ptr<SourceEditor> editor) {
  std::shared_ptr<SuggestionTriggers> triggers;
  // The lock ends with this statement, so the stale check below is awaited without keeping the
  // controller alive.
  if (auto self = weak.lock()) triggers = self->environment_.triggers;
  if (!triggers) co_return;
  co_await triggers->discardStaleSuggestion(editor);
  triggers.reset();

  auto& context = co_await currentContext();
  // Each loop gets its own stream because `nextOfKind` discards what it does not look for; with
  // one stream the loops would swallow each other's notifications.
  auto texts = editor->axNotifications()->makeStream();
  auto selections = editor->axNotifications()->makeStream();
  // Both loops are children of this task: cancelling it ends them.
  auto text =
      spawn(sharedPool(), throttleEach(weak, editor, std::move(texts), Kind::valueChanged), context.token);
  auto selection =
      spawn(sharedPool(), throttleEach(weak, editor, std::move(selections), Kind::selectedTextChanged),
            context.token);
  co_await text;
  co_await selection;
}

// Text changes go through the 0.2 s throttle to the value-change step, selection changes through
// the 0.1 s one to the stale check.
Task<void> FocusedEditorSuggestionController::throttleEach(
    std::weak_ptr<FocusedEditorSuggestionController> weak, std::shared_ptr<SourceEditor> editor,
    ChannelReceiver<SourceEditor::AXNotification> stream, Kind kind) {
  const bool text = kind == Kind::valueChanged;
  while (true) {
    auto notification = co_await nextOfKind(&stream, kind);
    if (!notification) co_return;
    // Locked only after a notification has arrived, so an idle loop does not keep the controller
    // alive.
    auto self = weak.lock();
    const bool cancelled = co_await isCancelled();
    if (!self || cancelled) co_return;
    auto runner = text ? self->throttledEventTrigger_ : self->throttledCleaner_;
    // Released before the throttle is awaited; `runner` is held separately and the step captures
    // the controller weakly.
    self.reset();
    ThrottleRunner::Block step = [weak, editor, text] {
      return text ? valueChanged(weak, editor) : selectionChanged(weak, editor);
    };
    auto throttling = runner->throttle(std::move(step));
    co_await std::move(throttling);
  }
}

Task<void> FocusedEditorSuggestionController::selectionChanged(
    std::weak_ptr<FocusedEditorSuggestionController> weak, std::shared_ptr<SourceEditor> editor) {
  std::shared_ptr<SuggestionTriggers> triggers;
  if (auto self = weak.lock()) triggers = self->environment_.triggers;
  if (!triggers) co_return;
  co_await triggers->discardStaleSuggestion(std::move(editor));
}

// MARK: A text change

Task<void> FocusedEditorSuggestionController::valueChanged(
    std::weak_ptr<FocusedEditorSuggestionController> weak, std::shared_ptr<SourceEditor> editor) {
  auto self = weak.lock();
  if (!self) co_return;
  // Has to come before `startTrigger`, because it cancels whatever `inflightPrefetchTask_` holds
  // and would otherwise stop the new trigger. The debounce pause therefore begins only once the
  // services have been asked to cancel.
  co_await self->cancelInFlightWork();
  co_await runOn(self->executor(), startTrigger(self));
  // Does not wait for the pause, as `startTrigger` merely spawns the trigger.
  co_await self->reportEditedFile(editor->element());
}

Task<void> FocusedEditorSuggestionController::startTrigger(
    std::shared_ptr<FocusedEditorSuggestionController> self) {
  self->inflightPrefetchTask_ = spawn(ServiceActor::executor(), debouncedTrigger(self));
  co_return;
}

Task<void> FocusedEditorSuggestionController::debouncedTrigger(
    std::shared_ptr<FocusedEditorSuggestionController> self) {
  // Read anew for each trigger, so a changed setting applies from the next text change.
  const auto pause =
      debounceDuration(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::realtimeSuggestionDebounce));
  auto sleeping = sleepFor(pause);
  try {
    co_await sleeping;
  } catch (const CancellationError&) {
    // The check below ends the trigger.
  }
  const bool cancelled = co_await isCancelled();
  if (cancelled) co_return;
  // Tested after the pause, so switching suggestions off while it runs still prevents the trigger.
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::realtimeSuggestionToggle)) co_return;
  // Takes the editor observed now, not the one whose text changed: if focus moved to another
  // editor during the pause, the trigger goes to that one. The field belongs to the controller's
  // executor, hence the hop from ServiceActor.
  auto editor = co_await runOn(self->executor(), readSourceEditor(self));
  if (!self->environment_.triggers) co_return;
  co_await self->environment_.triggers->triggerSuggestions(std::move(editor));
}

Task<std::shared_ptr<SourceEditor>> FocusedEditorSuggestionController::sourceEditor() {
  co_return co_await runOn(executor(), readSourceEditor(shared_from_this()));
}

Task<std::shared_ptr<SourceEditor>> FocusedEditorSuggestionController::readSourceEditor(
    std::shared_ptr<FocusedEditorSuggestionController> self) {
  co_return self->sourceEditor_;
}

// MARK: Cancelling and reporting

Task<void> FocusedEditorSuggestionController::cancelInFlightWork() {
  // Passes ownership into a static coroutine, whose frame then keeps the controller alive across
  // its suspensions; a member coroutine would hold only `this`.
  return cancelRequests(shared_from_this());
}

Task<void> FocusedEditorSuggestionController::cancelTrigger(
    std::shared_ptr<FocusedEditorSuggestionController> self) {
  self->inflightPrefetchTask_.cancel();
  co_return;
}

Task<void> FocusedEditorSuggestionController::cancelRequests(
    std::shared_ptr<FocusedEditorSuggestionController> self) {
  // The trigger is stopped first; otherwise its pause could run out while the services are being
  // asked, and new requests would follow the cancellation.
  co_await runOn(self->executor(), cancelTrigger(self));
  auto services = co_await runOn(ServiceActor::executor(), collectSuggestionServices());
  std::vector<TaskHandle<void>> asked;
  asked.reserve(services.size());
  // All the requests are spawned before the first is awaited, so a slow service delays the return
  // but not the asking of the others.
  for (auto& service : services) asked.push_back(spawn(sharedPool(), askToCancel(std::move(service))));
  for (auto& handle : asked) co_await handle;
}

Task<void> FocusedEditorSuggestionController::reportEditedFile(AXUIElement element) {
  return report(shared_from_this(), std::move(element));
}

Task<void> FocusedEditorSuggestionController::report(std::shared_ptr<FocusedEditorSuggestionController> self,
                                                     AXUIElement element) {
  auto inspector = self->environment_.inspector();
  auto url = co_await inspector->safe().read(&XcodeInspector::activeDocumentURL);
  if (!url) co_return;
  std::optional<Workspace::Found> found;
  auto finding = Workspace::findOrCreate(*url);
  try {
    found = co_await std::move(finding);
  } catch (const CancellationError&) {
    // Cancellation is passed on to the caller instead of being taken for a document without a
    // workspace.
    throw;
  } catch (const std::exception&) {
    co_return;  // no workspace for the document: nothing to report
  }
  // The text is read before entering ServiceActor, so the blocking Accessibility call does not
  // hold up the actor.
  auto text = ax::value(element);
  co_await runOn(ServiceActor::executor(), noteEdited(std::move(*found), std::move(text)));
}

}  // namespace tarvix::service
