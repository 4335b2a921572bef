/*
 * Carries out suggestion actions on the document focused in Xcode: trigger, stale check,
 * dismissal, custom command and acceptance. An action finds the document's filespace or reads the
 * editor, does its suggestion work on the service actor, and uses the presenter to discard a
 * suggestion or show an error. Trigger and stale check compare the current lines and cursor with
 * the filespace's stored snapshot and clear a suggestion that no longer fits. Acceptance tries
 * Xcode's menu command unless a setting skips it, then writes through Accessibility. The static
 * coroutines take `self` as a shared pointer, which keeps the object alive across suspensions.
 */
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"

#include "AXExtension/AXExtension.h"
#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"
#include "EditorModel/TextLines.h"
#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"
#include "Toast/ToastController.h"
#include "Toast/ToastDependencies.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/SuggestionPresenter.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeRestart/XcodeRestart.h"

namespace tarvix::service {

namespace {

std::vector<EditorContent::Selection> editorSelections(const std::vector<CursorRange>& ranges) {
  std::vector<EditorContent::Selection> selections;
  selections.reserve(ranges.size());
  for (const auto& range : ranges) selections.push_back({range.start, range.end});
  return selections;
}

// Builds its snapshot with the same Snapshot::of() and compares whole snapshots, so what counts as
// a change is decided in one place. Only lines and cursor are filled in; the editor's other fields
// keep their defaults.
bool snapshotFits(const Filespace& filespace, const std::vector<std::string>& lines, CursorPosition cursor) {
  EditorContent editor;
  editor.lines = lines;
  editor.cursorPosition = cursor;
  return Filespace::Snapshot::of(editor) == filespace.suggestionSourceSnapshot;
}

// The filespace's suggestions and what the presenter shows are separate states; clearing one alone
// would leave a visible suggestion that cannot be accepted, or the reverse.
void clearAndDiscard(const std::shared_ptr<Filespace>& filespace) {
  filespace->clearSuggestions(true);
  PresentInWindowSuggestionPresenter().discardSuggestion(filespace->fileURL());
}

// Null means there is no document or no workspace for it, and callers treat the two alike.
Task<std::shared_ptr<Filespace>> filespaceOf(std::optional<FileURL> url) {
  if (!url) co_return nullptr;
  auto finding = Workspace::findOrCreate(std::move(*url));
  try {
    auto found = co_await std::move(finding);
    co_return found.second;
  } catch (const CancellationError&) {
    // Passed on so that a cancelled action stops, instead of looking like a document without a
    // workspace. This handler has to stay ahead of the general one.
    throw;
  } catch (const std::exception&) {
    co_return nullptr;  // no workspace for the document: the action ends quietly
  }
}

// Spawned without anyone awaiting it, so an error has to be logged here or it would reach nobody.
Task<void> presentRequested(std::shared_ptr<SuggestionCommandHandler> handler, EditorContent editor) {
  try {
    co_await handler->presentSuggestions(std::move(editor));
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
}

// Lets runOn() place the call to acceptSuggestion() itself on the service actor. The handler is
// held by value, so it lives until the call ends.
Task<std::optional<UpdatedContent>> acceptOnServiceActor(std::shared_ptr<SuggestionCommandHandler> handler,
                                                         EditorContent editor) {
  co_return co_await handler->acceptSuggestion(std::move(editor));
}

// Wraps the synchronous clearing in a task, the form runOn() takes.
Task<void> clearOnServiceActor(std::shared_ptr<Filespace> filespace) {
  clearAndDiscard(filespace);
  co_return;
}

// Without reportFailure the result is dropped, which suits a write that merely puts the old value
// back.
void setScrollValue(const AXUIElement& scrollBar, double value, bool reportFailure) {
  const auto result = scrollBar.setAttributeValue("AXValue", value);
  if (reportFailure && result != AXError::success) {
    printRequiredLine("scrollPosition_setError: " + make_error_code(result).message());
  }
}

void sayScrollBarNotFound() {
  printRequiredLine("scrollPosition_notfound");
}

}  // namespace

// Scales the value so that value times height, the distance scrolled, stays the same: 0.5 at
// height 1000 is 500, and at height 1250 it becomes 0.4, again 500. An unknown or equal height
// leaves the value alone.
double restoredScrollValue(double oldValue, std::optional<double> oldHeight,
                           std::optional<double> newHeight) {
  if (!oldHeight || !newHeight || *oldHeight == *newHeight) return oldValue;
  // A text area that has no height shows nothing to keep in view: leave the scroll value as it was.
  if (*newHeight == 0) return oldValue;
  return oldValue * *oldHeight / *newHeight;
}

// Fills only the unset members. They are functions rather than instances, so the shared objects
// are fetched at each use and not when this object is made.
std::shared_ptr<FocusedEditorSuggestionActions> FocusedEditorSuggestionActions::make(
    Environment environment) {
  if (!environment.inspector) environment.inspector = [] { return XcodeInspector::shared(); };
  if (!environment.applications) environment.applications = [] { return ActiveApplicationMonitor::shared(); };
  if (!environment.toasts) environment.toasts = [] { return ToastControllerDependencyKey::liveValue(); };
  if (!environment.handlers) environment.handlers = [] { return suggestionCommandHandlerFactory()(); };
  if (!environment.openExtensionSettings)
    environment.openExtensionSettings = [] { openXcodeExtensionsPreferences(); };
  if (!environment.restartXcode) environment.restartXcode = [] { tarvix::restartXcode(); };
  return std::shared_ptr<FocusedEditorSuggestionActions>(
      new FocusedEditorSuggestionActions(std::move(environment)));
}

FocusedEditorSuggestionActions::FocusedEditorSuggestionActions(Environment environment)
    : environment_(std::move(environment)) {}

// MARK: Snapshots

Task<std::shared_ptr<Filespace>> FocusedEditorSuggestionActions::activeFilespace() {
  co_return co_await runOn(ServiceActor::executor(), findActiveFilespace(shared_from_this()));
}

// Asks the model for liveDocumentURL(), where publishedActiveFilespace() takes its
// activeDocumentURL. Trigger and editor reading go this way; the stale check and dismissal go the
// other.
Task<std::shared_ptr<Filespace>> FocusedEditorSuggestionActions::findActiveFilespace(
    std::shared_ptr<FocusedEditorSuggestionActions> self) {
  auto inspector = self->environment_.inspector();
  auto reading = inspector->safe().read([](XcodeInspector& model) { return model.liveDocumentURL(); });
  auto url = co_await std::move(reading);
  co_return co_await filespaceOf(std::move(url));
}

Task<std::shared_ptr<Filespace>> FocusedEditorSuggestionActions::publishedActiveFilespace(
    std::shared_ptr<FocusedEditorSuggestionActions> self) {
  auto inspector = self->environment_.inspector();
  auto url = co_await inspector->safe().read(&XcodeInspector::activeDocumentURL);
  co_return co_await filespaceOf(std::move(url));
}

Task<std::optional<EditorContent>> FocusedEditorSuggestionActions::editorContent(
    std::shared_ptr<SourceEditor> sourceEditor) {
  co_return co_await runOn(ServiceActor::executor(),
                           readEditorContent(shared_from_this(), std::move(sourceEditor)));
}

// Expected to run on the service actor: both callers start it through runOn().
Task<std::optional<EditorContent>> FocusedEditorSuggestionActions::readEditorContent(
    std::shared_ptr<FocusedEditorSuggestionActions> self, std::shared_ptr<SourceEditor> sourceEditor) {
  auto filespace = co_await findActiveFilespace(self);
  co_return co_await recordOf(self, std::move(filespace), std::move(sourceEditor));
}

// Takes a filespace the caller already has, so no second lookup is needed. A null source editor
// falls back to the inspector's focused one; no filespace, no editor or a cancelled task gives
// none.
Task<std::optional<EditorContent>> FocusedEditorSuggestionActions::recordOf(
    std::shared_ptr<FocusedEditorSuggestionActions> self, std::shared_ptr<Filespace> filespace,
    std::shared_ptr<SourceEditor> sourceEditor) {
  if (!filespace) co_return std::nullopt;
  auto editor = sourceEditor ? sourceEditor : self->environment_.inspector()->focusedEditor().get();
  if (!editor) co_return std::nullopt;
  // Asked before the editor is read, so a cancelled request does not spend time fetching the whole
  // text.
  const bool cancelled = co_await isCancelled();
  if (cancelled) co_return std::nullopt;
  auto content = editor->getLatestEvaluatedContent();
  EditorContent record;
  record.content = std::move(content.content);
  record.lines = std::move(content.lines);
  record.uti = filespace->uti.value_or("");
  record.cursorPosition = content.cursorPosition;
  record.selections = editorSelections(content.selections);
  // A filespace whose indentation is not known yet gives a width of 4 and spaces, so the record is
  // usable from the first request.
  record.tabSize = filespace->tabSize.value_or(4);
  record.indentSize = filespace->indentSize.value_or(4);
  record.usesTabsForIndentation = filespace->usesTabsForIndentation.value_or(false);
  co_return record;
}

// Falls back to the latest Xcode when none is active, for instance while another application is in
// front. The focused element must be a source editor, so a focused search field gives none.
std::optional<AXUIElement> FocusedEditorSuggestionActions::focusedSourceEditorElement() const {
  const auto applications = environment_.applications();
  auto xcode = applications->activeXcode();
  if (!xcode) xcode = applications->latestXcode();
  if (!xcode) return std::nullopt;
  auto focused = ax::focusedElement(AXUIElementCreateApplication(xcode->processIdentifier()));
  if (!focused || !ax::isSourceEditor(*focused)) return std::nullopt;
  return focused;
}

// None when there is no focused source editor or its selection cannot be read; acceptance relies
// on having both text and cursor.
std::optional<FocusedEditorSuggestionActions::AccessibilitySnapshot>
FocusedEditorSuggestionActions::readFocusedSourceEditor() const {
  const auto element = focusedSourceEditorElement();
  if (!element) return std::nullopt;
  const auto selected = ax::selectedTextRange(*element);
  if (!selected) return std::nullopt;
  AccessibilitySnapshot snapshot;
  snapshot.text = ax::value(*element);
  // Split from the text just read, because the next step turns character offsets into line
  // positions and both must describe the same text.
  snapshot.lines = breakLines(snapshot.text);
  const auto range =
      SourceEditor::convertRangeToCursorRange({selected->lowerBound, selected->upperBound}, snapshot.lines);
  snapshot.selections = {range};
  // The cursor is the start of the selection; with nothing selected, start and end coincide.
  snapshot.cursorPosition = range.start;
  return snapshot;
}

// MARK: Trigger, stale check, dismiss

Task<void> FocusedEditorSuggestionActions::triggerSuggestions(std::shared_ptr<SourceEditor> sourceEditor) {
  co_await runOn(ServiceActor::executor(), trigger(shared_from_this(), std::move(sourceEditor)));
}

// Ends in one of three ways: a suggestion that still fits is kept, a stale one is cleared, and a
// new request is made when the cursor is not in mid-line.
Task<void> FocusedEditorSuggestionActions::trigger(std::shared_ptr<FocusedEditorSuggestionActions> self,
                                                   std::shared_ptr<SourceEditor> sourceEditor) {
  auto filespace = co_await findActiveFilespace(self);
  // The lookup may have suspended for a while, so cancellation is asked about after it and not
  // before.
  const bool cancelled = co_await isCancelled();
  if (!filespace || cancelled) co_return;
  // The filespace found above gives the record its settings: the document and workspace are read
  // from Xcode once per trigger.
  auto editor = co_await recordOf(self, filespace, std::move(sourceEditor));
  if (!editor) co_return;
  if (filespace->currentSuggestion()) {
    // Returning here spares a request for text and cursor that the current suggestion already
    // answers.
    if (snapshotFits(*filespace, editor->lines, editor->cursorPosition)) co_return;
    clearAndDiscard(filespace);
  }
  // Placed after the clearing on purpose: moving the cursor into the middle of a line still
  // removes the old suggestion, but asks for no new one.
  if (editor->isCursorMidLine()) co_return;
  // Not awaited: triggerSuggestions() finishes once the request is started, and cancelling the
  // trigger afterwards is not what ends it.
  spawn(ServiceActor::executor(), presentRequested(self->environment_.handlers(), std::move(*editor)));
}

Task<void> FocusedEditorSuggestionActions::discardStaleSuggestion(
    std::shared_ptr<SourceEditor> sourceEditor) {
  co_await runOn(ServiceActor::executor(), discardStale(shared_from_this(), std::move(sourceEditor)));
}

// Only ever removes a suggestion and requests none. Unlike recordOf(), it does not replace a null
// source editor with the focused one but does nothing.
Task<void> FocusedEditorSuggestionActions::discardStale(std::shared_ptr<FocusedEditorSuggestionActions> self,
                                                        std::shared_ptr<SourceEditor> sourceEditor) {
  auto filespace = co_await publishedActiveFilespace(self);
  if (!filespace || !filespace->currentSuggestion() || !sourceEditor) co_return;
  const auto content = sourceEditor->getLatestEvaluatedContent();
  if (snapshotFits(*filespace, content.lines, content.cursorPosition)) co_return;
  clearAndDiscard(filespace);
}

Task<void> FocusedEditorSuggestionActions::dismissSuggestion() {
  return dismiss(shared_from_this());
}

Task<void> FocusedEditorSuggestionActions::dismiss(std::shared_ptr<FocusedEditorSuggestionActions> self) {
  auto filespace = co_await publishedActiveFilespace(self);
  if (!filespace) co_return;
  // Only the clearing moves to the service actor, where trigger and stale check also change the
  // filespace's suggestions; the lookup before it runs where the caller awaits.
  co_await runOn(ServiceActor::executor(), clearOnServiceActor(std::move(filespace)));
}

// MARK: Custom commands

void FocusedEditorSuggestionActions::setRealtimeSuggestionController(
    std::weak_ptr<FocusedEditorSuggestionController> controller) {
  // runCommand() may read the pointer from another thread at the same time, and a weak_ptr does
  // not allow that without a lock.
  std::lock_guard lock(controllerMutex_);
  controller_ = std::move(controller);
}

Task<void> FocusedEditorSuggestionActions::runCustomCommand(CustomCommand command) {
  return runCommand(shared_from_this(), std::move(command));
}

Task<void> FocusedEditorSuggestionActions::runCommand(std::shared_ptr<FocusedEditorSuggestionActions> self,
                                                      CustomCommand command) {
  std::shared_ptr<FocusedEditorSuggestionController> controller;
  {
    // The block ends before the next co_await: a coroutine can resume on another thread, and a
    // mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(self->controllerMutex_);
    controller = self->controller_.lock();
  }
  std::shared_ptr<SourceEditor> observed;
  // Prefers the editor the controller follows; without a controller `observed` stays null and the
  // focused editor is read.
  if (controller) observed = co_await controller->sourceEditor();
  auto reading = runOn(ServiceActor::executor(), readEditorContent(self, std::move(observed)));
  auto editor = co_await std::move(reading);
  auto handler = self->environment_.handlers();
  std::exception_ptr failure;
  // A command runs even when no editor could be read, then with empty content, so commands that
  // need no document still work.
  auto running =
      runOn(ServiceActor::executor(),
            handler->customCommand(command.id(), editor ? std::move(*editor) : emptyEditorContent()));
  try {
    co_await std::move(running);
  } catch (const std::exception&) {
    // Carries the error out of the handler, so that it is presented after the catch block has
    // ended.
    failure = std::current_exception();
  }
  if (failure) PresentInWindowSuggestionPresenter().presentError(failure);
}

// MARK: Accept

Task<void> FocusedEditorSuggestionActions::acceptSuggestionInActiveEditor() {
  return accept(shared_from_this());
}

// With the Accessibility setting on, the menu is not tried at all. Otherwise the second way runs
// only if the first returned false, so a suggestion is not accepted twice.
Task<void> FocusedEditorSuggestionActions::accept(std::shared_ptr<FocusedEditorSuggestionActions> self) {
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::acceptSuggestionWithAccessibilityAPI)) {
    auto pressing = acceptThroughMenu(self);
    const bool pressed = co_await std::move(pressing);
    if (pressed) co_return;
  }
  co_await acceptThroughAccessibility(self);
}

// Whether the menu item was pressed; true also when there is no Xcode to press it in, since then
// there is nothing for the Accessibility way to write into either.
Task<bool> FocusedEditorSuggestionActions::acceptThroughMenu(
    std::shared_ptr<FocusedEditorSuggestionActions> self) {
  auto inspector = self->environment_.inspector();
  auto xcode = co_await inspector->safe().read(&XcodeInspector::latestActiveXcode);
  if (!xcode) co_return true;
  std::optional<std::string> cantRunReason;
  auto pressing = xcode->triggerExtensionCommand(acceptCommandName, true);
  try {
    co_await std::move(pressing);
    co_return true;
  } catch (const CancellationError&) {
    // Rethrown so that a cancelled acceptance does not go on to write through Accessibility.
    throw;
  } catch (const AppInstanceInspector::CantRunCommand& error) {
    cantRunReason = error.reason();
  } catch (const std::exception&) {
    // Only the extension's own failures have a notice; the Accessibility way follows all the same.
  }
  // The notice only informs the user; false is returned either way and the Accessibility way
  // follows.
  if (cantRunReason) self->noteMenuFailure(*cantRunReason);
  co_return false;
}

// Reasons other than a missing or a disabled extension raise no notice. The two kinds keep
// separate dates, so a recent notice of one does not silence the other.
void FocusedEditorSuggestionActions::noteMenuFailure(const std::string& reason) {
  const auto now = Clock::current()->wallNow();
  const bool noBundle = reason.find("No bundle found") != std::string::npos;
  // The missing bundle takes precedence: a reason containing both texts counts as that kind.
  if (!noBundle && reason.find("found but disabled") == std::string::npos) return;
  {
    // Test and update happen under one lock, so of two failures at the same moment only one shows
    // a toast. The toast itself is raised after the lock is released.
    std::lock_guard lock(noticeMutex_);
    auto& last = noBundle ? lastNoBundleNoticeDate_ : lastDisabledNoticeDate_;
    // A gap of exactly noticeInterval is still silent; the next notice needs a longer one.
    if (now - last <= noticeInterval) return;
    last = now;
  }
  auto toasts = environment_.toasts();
  if (noBundle) {
    toasts->toastPersistent("Tarvix 扩展未授权", "请在 Xcode 扩展设置中授予 Tarvix 扩展权限。",
                            ToastLevel::warning, std::nullopt,
                            ToastButton{"扩展授权", environment_.openExtensionSettings});
  } else {
    toasts->toastPersistent("Tarvix 扩展不可用", "重启 Xcode 以重新激活 Xcode/Editor/Tarvix 扩展。",
                            ToastLevel::warning, std::nullopt,
                            ToastButton{"重启Xcode", environment_.restartXcode});
  }
}

// Reads text and cursor, lets the handler compute the accepted content on the service actor, then
// writes it back.
Task<void> FocusedEditorSuggestionActions::acceptThroughAccessibility(
    std::shared_ptr<FocusedEditorSuggestionActions> self) {
  // No focused source editor ends quietly, while one whose content cannot be read shows an error
  // below. The result is later written to this same element.
  const auto element = self->focusedSourceEditorElement();
  if (!element) co_return;
  const PresentInWindowSuggestionPresenter presenter;
  auto snapshot = self->readFocusedSourceEditor();
  if (!snapshot) {
    presenter.presentErrorMessage("Unable to get file content.");
    co_return;
  }
  // No filespace is consulted here, so type, selections and indentation keep the defaults of
  // EditorContent.
  EditorContent editor;
  editor.content = std::move(snapshot->text);
  editor.lines = std::move(snapshot->lines);
  editor.cursorPosition = snapshot->cursorPosition;

  std::optional<UpdatedContent> result;
  std::exception_ptr failure;
  auto accepting =
      runOn(ServiceActor::executor(), acceptOnServiceActor(self->environment_.handlers(), editor));
  try {
    result = co_await std::move(accepting);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    presenter.presentError(failure);
    co_return;
  }
  // The handler had nothing to accept; the editor's text, selection and scroll position stay
  // untouched.
  if (!result) co_return;
  self->writeEditorContent(*result, *element);
}

// Selection, scroll value and height are read first, because replacing the whole text can change
// all three. After the write the selection is set before the scroll value, so that the scroll
// position has the last word.
void FocusedEditorSuggestionActions::writeEditorContent(const UpdatedContent& content,
                                                        const AXUIElement& element) const {
  const auto oldSelection = ax::selectedTextRange(element);
  // A function because it is needed twice: the bar is looked up afresh after the write and not
  // assumed to be the same element.
  const auto scrollBarOf = [&element]() -> std::optional<AXUIElement> {
    const auto parent = ax::parent(element);
    return parent ? ax::verticalScrollBar(*parent) : std::nullopt;
  };
  const auto height = [&element]() -> std::optional<double> {
    const auto size = ax::size(element);
    return size ? std::optional<double>(size->height) : std::nullopt;
  };
  const auto oldScrollBar = scrollBarOf();
  const auto oldScrollValue =
      oldScrollBar ? ax::readValue<double>(*oldScrollBar, "AXValue") : std::optional<double>();
  const auto oldHeight = height();

  if (element.setAttributeValue("AXValue", content.content) != AXError::success) {
    PresentInWindowSuggestionPresenter().presentErrorMessage("Fail to set editor content.");
  }

  std::optional<CFRange> selection;
  if (content.newSelection) {
    // Converted with the lines of the new text, since the offsets are applied to the editor after
    // that text has been written.
    const auto [location, length] =
        SourceEditor::convertCursorRangeToRange(*content.newSelection, breakLines(content.content));
    selection = CFRange{location, length};
  } else if (oldSelection) {
    // Without a new selection the caret returns to where the old one began: an old range from 120
    // to 135 becomes location 120, length 0.
    selection = CFRange{oldSelection->lowerBound, 0};
  }
  if (selection) (void)element.setAttributeValue("AXSelectedTextRange", AXValue(*selection));

  if (!oldScrollBar) {
    sayScrollBarNotFound();
    return;
  }
  // A bar was found but its value could not be read, so there is nothing to restore.
  if (!oldScrollValue) return;
  const auto scrollBar = scrollBarOf();
  if (!scrollBar) {
    sayScrollBarNotFound();
    return;
  }
  const auto newHeight = height();
  // Repeats the first test of restoredScrollValue(): with equal or unknown heights the old value
  // is merely put back and a failure is not printed. With 1000 before and 1250 after, a failed
  // write is reported.
  const bool sameView = !oldHeight || !newHeight || *oldHeight == *newHeight;
  setScrollValue(*scrollBar, restoredScrollValue(*oldScrollValue, oldHeight, newHeight), !sameView);
}

}  // namespace tarvix::service
