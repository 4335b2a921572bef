/*
 * Turns clicks in the suggestion widget into tasks and supplies the suggestion the widget shows
 * for a file. make builds the controller and queues setUp, which hangs the data source and
 * callbacks on the widget; a click then spawns a task, directly or through start and perform,
 * which can hand the focus back to Xcode. Code applied from a chat message takes a longer path: it
 * is stored as chatSuggestion in the workspace table, accepted with the shared expansion flag set,
 * and folded again later. Tasks share one immutable actions object and do not need the controller
 * alive.
 */
#include "Service/WidgetGUIController.h"

#include "AppActivator/AppActivator.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/SuggestionCommandHandler.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {

namespace {

using Actions = std::shared_ptr<const GUIControllerActions>;
using Operation = std::function<Task<void>()>;

// A click in the widget made the service the active application; Xcode gets the focus back after it.
constexpr double kReturnDelay = 0.2;

// An empty action means no focus change. Failures are logged here because callers run this as
// their last step and have nothing left to undo.
void returnToXcode(const GUIControllerActions& actions) {
  if (!actions.activatePreviousActiveXcode) return;
  try {
    actions.activatePreviousActiveXcode(kReturnDelay);
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
}

// The operation's own failures were reported where they happened; its outcome is dropped here.
Task<void> perform(Actions actions, Operation operation, bool thenReturnToXcode) {
  try {
    if (operation) {
      auto running = operation();
      co_await std::move(running);
    }
  } catch (const CancellationError&) {
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
  // Placed after the try block, so the focus also goes back when the operation was cancelled or
  // threw a std::exception.
  if (thenReturnToXcode) returnToXcode(*actions);
}

// Everything is moved into the coroutine's own parameters, so the caller may return, and its
// captures may die, before the task runs.
void start(const ExecutorRef& executor, Actions actions, Operation operation, bool thenReturnToXcode) {
  spawn(executor, perform(std::move(actions), std::move(operation), thenReturnToXcode));
}

// Adapts handler operations of differing result types to Task<void>. The handler parameter lives
// in the coroutine frame and so keeps the handler alive until the operation ends.
template <class T>
Task<void> discardResult(std::shared_ptr<SuggestionCommandHandler> handler,
                         Task<T> (SuggestionCommandHandler::*operation)(EditorContent)) {
  auto running = ((*handler).*operation)(emptyEditorContent());
  // A void result cannot be stored in a variable, hence the separate branch.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    auto result = co_await std::move(running);
    (void)result;
  }
}

template <class T>
Operation handlerOperation(Task<T> (SuggestionCommandHandler::*operation)(EditorContent)) {
  // The factory is looked up when the operation runs, not when the button is wired, so a factory
  // set in between is the one used.
  return [operation] { return discardResult(suggestionCommandHandlerFactory()(), operation); };
}

Operation accepting(const Actions& actions) {
  return [actions] { return actions->acceptSuggestionInActiveEditor(); };
}

// Reject returns the focus to Xcode without waiting for the rejection.
Task<void> rejectAndReturn(Actions actions) {
  // Passes false because the next statement returns the focus itself; true would do it a second
  // time once the rejection ended.
  start(ServiceActor::executor(), actions, handlerOperation(&SuggestionCommandHandler::rejectSuggestion),
        false);
  returnToXcode(*actions);
  co_return;
}

// Must run on ServiceActor, as it walks the workspace table. Unlike find, it does not stop at the
// first match: each workspace with a filespace for the file gets the suggestion, and if there is
// none nothing is stored.
Task<void> storeChatSuggestion(std::filesystem::path fileURL, CodeSuggestion suggestion) {
  for (const auto& [key, workspace] : service::Workspace::registry()) {
    if (workspace->filespaces().empty()) continue;
    if (auto filespace = workspace->filespace(fileURL)) filespace->chatSuggestion = suggestion;
  }
  co_return;
}

Task<void> collapseLater() {
  co_await sleepFor(WidgetGUIController::collapseDelay);
  // The flag is read after the wait, so a suggestion folded in the meantime causes no second
  // write.
  auto& expanded = ExpandableSuggestionService::shared().isSuggestionExpanded();
  if (expanded.get()) expanded.set(false);
}

// Strips line breaks at both ends but keeps spaces and tabs, so the first line's indentation
// survives: "\n\n  a\n" has first 2 and last 4 and gives "  a". Text of line breaks only gives an
// empty string.
std::string trimmingNewlines(std::string text) {
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

namespace {

Task<void> stopThenRunInChat(std::shared_ptr<ChatPanelService> chat, CustomCommand command) {
  // The stop has to finish first; if it throws, the command is not handed over.
  co_await chat->stopReceivingMessage();
  co_await chat->handleCustomCommand(std::move(command));
}

}  // namespace

GUIControllerActions GUIControllerActions::defaults() {
  GUIControllerActions actions;
  actions.runCommandInChat = stopThenRunInChat;
  actions.editorInformation = [] { return XcodeInspector::shared()->getFocusedEditorContent(); };
  // The qualification is needed: inside this member function the bare name would find the field of
  // the same name instead of the free function.
  actions.activatePreviousActiveXcode = [](double delay) { tarvix::activatePreviousActiveXcode(delay); };
  return actions;
}

// MARK: The data source

Task<std::shared_ptr<SuggestionProvider>> WidgetDataSource::suggestionForFile(std::filesystem::path fileURL) {
  // find is static and gets its own share of the actions, so its work and the provider's buttons
  // do not rely on this object.
  auto finding = find(actions_, std::move(fileURL));
  co_return co_await runOn(ServiceActor::executor(), std::move(finding));
}

Task<std::shared_ptr<SuggestionProvider>> WidgetDataSource::find(Actions actions,
                                                                 std::filesystem::path fileURL) {
  for (const auto& [key, workspace] : service::Workspace::registry()) {
    if (workspace->filespaces().empty()) continue;
    const auto filespace = workspace->filespace(fileURL);
    const auto* suggestion = filespace ? filespace->currentSuggestion() : nullptr;
    if (!suggestion) continue;
    const auto actor = ServiceActor::executor();
    // The buttons capture no filespace, so they act on whatever is current when clicked. Previous
    // and next leave the focus alone; accept returns it once the accept has ended.
    co_return std::make_shared<SuggestionProvider>(
        suggestion->text, suggestion->cursorLeftCode, filespace->language(),
        static_cast<int>(suggestion->position.line), static_cast<int>(filespace->suggestions().size()),
        static_cast<int>(filespace->suggestionIndex()),
        [actions, actor] {
          start(actor, actions, handlerOperation(&SuggestionCommandHandler::presentPreviousSuggestion),
                false);
        },
        [actions, actor] {
          start(actor, actions, handlerOperation(&SuggestionCommandHandler::presentNextSuggestion), false);
        },
        [actions, actor] { spawn(actor, rejectAndReturn(actions)); },
        [actions, actor] { start(actor, actions, accepting(actions), true); });
  }
  co_return nullptr;
}

// MARK: The controller

std::shared_ptr<WidgetGUIController> WidgetGUIController::make(
    std::shared_ptr<widget::WidgetWindowsController> widget, GUIControllerActions actions) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto controller = std::shared_ptr<WidgetGUIController>(new WidgetGUIController(
      std::move(widget), std::make_shared<const GUIControllerActions>(std::move(actions))));
  // The task receives a weak pointer: if the caller drops the controller before the task runs,
  // nothing is installed.
  spawn(MainExecutor::shared(), setUp(controller));
  return controller;
}

Task<void> WidgetGUIController::setUp(std::weak_ptr<WidgetGUIController> weak) {
  auto controller = weak.lock();
  if (!controller) co_return;
  auto& widget = *controller->widget_;
  // The callbacks capture the actions rather than the controller. The controller owns the widget,
  // so capturing it strongly would form a cycle.
  const Actions actions = controller->actions_;
  widget.dataSource = std::make_shared<WidgetDataSource>(actions);
  widget.onTriggerSuggestionClicked = [actions] {
    start(
        ServiceActor::executor(), actions, [actions] { return actions->triggerSuggestions(); }, true);
  };
  widget.onAcceptSuggestionClicked = [actions] {
    start(ServiceActor::executor(), actions, accepting(actions), true);
  };
  widget.onCustomCommandClicked = [actions](const CustomCommand& command) {
    start(
        MainExecutor::shared(), actions, [actions, command] { return actions->runCustomCommand(command); },
        false);
  };
  widget.onChatMessageCopied = [actions](std::filesystem::path fileURL, std::string messageIdentifier,
                                         std::string code, CopyButtonType kind) {
    spawn(MainExecutor::shared(),
          applyChatCode(actions, std::move(fileURL), std::move(messageIdentifier), std::move(code), kind));
  };
  // Every start of the service begins with the built-in custom commands.
  sharedUserDefaults()->removeObject(UserDefaultPreferenceKeys().customCommands().key);
}

void WidgetGUIController::openChatPanel() {
  // Captures the widget rather than this, so the posted call stays valid if the controller is
  // destroyed first.
  MainExecutor::shared()->post([widget = widget_] { widget->openChatPanel(); });
}

void WidgetGUIController::handleCustomCommandInChat(CustomCommand command) {
  spawn(MainExecutor::shared(), runInChat(widget_, actions_, std::move(command)));
}

Task<void> WidgetGUIController::runInChat(std::shared_ptr<widget::WidgetWindowsController> widget,
                                          Actions actions, CustomCommand command) {
  // The panel opens before the chat is looked up, so it shows even when there is no chat to run
  // the command.
  widget->openChatPanel();
  auto chat = widget->chatService();
  if (!chat) co_return;
  if (!actions->runCommandInChat) {
    Logger::service().error("The chat cannot run the custom command \"" + command.name + "\".");
    co_return;
  }
  try {
    auto running = actions->runCommandInChat(std::move(chat), std::move(command));
    co_await std::move(running);
  } catch (const std::exception&) {
    // The chat shows its own failures.
  }
}

CodeSuggestion WidgetGUIController::chatSuggestion(const std::optional<EditorInformation>& editor,
                                                   std::string code, std::string messageIdentifier,
                                                   CopyButtonType kind) {
  const auto* content = editor && editor->editorContent ? &*editor->editorContent : nullptr;
  const bool toTop = kind == CopyButtonType::applyToTop;
  CodeSuggestion suggestion;
  // Only applyToTop with editor content joins and trims: code "a" over selected "b\n" gives
  // "a\nb". Otherwise the code is taken unchanged, outer line breaks included.
  suggestion.text =
      toTop && content ? trimmingNewlines(code + "\n" + content->selectedContent()) : std::move(code);
  suggestion.range = CursorRange::withPairs({1, 0}, {1, 0});
  if (content && !content->selections.empty()) {
    const auto& selection = content->selections.front();
    // Only the first selection counts, widened to the start of its first line. A selection from
    // {3, 4} to {5, 7} gives {3, 0} to {5, 7} for apply and {3, 0} to {5, 0} for applyToTop.
    suggestion.range = CursorRange::withPairs({selection.start.line, 0},
                                              {selection.end.line, toTop ? 0 : selection.end.character});
  }
  if (editor) suggestion.fileURL = editor->documentURL;
  suggestion.position = content ? content->cursorPosition : CursorPosition{0, 0};
  suggestion.uuid = std::move(messageIdentifier);
  suggestion.cursorLeftCode = "";
  return suggestion;
}

Task<void> WidgetGUIController::applyChatCode(Actions actions, std::filesystem::path fileURL,
                                              std::string messageIdentifier, std::string code,
                                              CopyButtonType kind) {
  // Stays empty when reading fails or is not provided; the code is then still applied, with the
  // fallback range and position of chatSuggestion.
  std::optional<EditorInformation> editor;
  try {
    if (actions->editorInformation) {
      auto reading = actions->editorInformation();
      editor = co_await std::move(reading);
    }
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
  auto suggestion = chatSuggestion(editor, std::move(code), std::move(messageIdentifier), kind);
  auto storing = storeChatSuggestion(std::move(fileURL), std::move(suggestion));
  // Awaited so that the suggestion is in the table before the accept below starts.
  co_await runOn(ServiceActor::executor(), std::move(storing));
  // The whole code goes in, not its first line.
  auto& expanded = ExpandableSuggestionService::shared().isSuggestionExpanded();
  // WindowBaseCommandHandler reads this flag to choose its line limit, one line when unset and
  // none when set, so it must be set before the accept.
  if (!expanded.get()) expanded.set(true);
  auto accepting = perform(
      actions, [actions] { return actions->acceptSuggestionInActiveEditor(); }, false);
  co_await std::move(accepting);
  // Spawned instead of awaited, so the collapse delay does not hold up the return to Xcode.
  spawn(MainExecutor::shared(), collapseLater());
  returnToXcode(*actions);
}

}  // namespace tarvix
