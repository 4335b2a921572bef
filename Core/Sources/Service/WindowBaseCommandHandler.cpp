#include "Service/WindowBaseCommandHandler.h"

#include "Concurrency/ExecutorCheck.h"
#include "JSONRPC/Errors.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/NSErrorMapping.h"
#include "Service/Service.h"
#include "SuggestionInjector/SuggestionInjector.h"
#include "TarvixLSPService/TelemetryNaming.h"
#include "Telemetry/Tracker.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspector/XcodeInspectorActor.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace tarvix {

namespace {

using service::Filespace;
using service::FileURL;
using service::Workspace;
using Presenter = PresentInWindowSuggestionPresenter;

// The lines each filespace's suggestions were requested for, beside the snapshot the workspace keeps
// (which holds only their hash): accept compares the lines a suggestion's range covers with them.
// Touched only on ServiceActor; entries of filespaces that are gone are dropped on the next write.
struct SourceLines {
  std::weak_ptr<Filespace> filespace;
  Filespace::Snapshot snapshot;
  std::vector<std::string> lines;
};
std::map<const Filespace*, SourceLines>& sourceLinesTable() {
  static std::map<const Filespace*, SourceLines> table;
  return table;
}

void rememberSourceLines(const std::shared_ptr<Filespace>& filespace, const EditorContent& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  auto& table = sourceLinesTable();
  std::erase_if(table, [](const auto& entry) { return entry.second.filespace.expired(); });
  table[filespace.get()] = {filespace, Filespace::Snapshot::of(editor), editor.lines};
}

// The lines from the range's first to its last line; a line past the end of the buffer is absent.
std::vector<std::optional<std::string>> coveredLines(const std::vector<std::string>& lines,
                                                     const CursorRange& range) {
  std::vector<std::optional<std::string>> covered;
  const auto first = std::max<std::int64_t>(range.start.line, 0);
  const auto last = std::max<std::int64_t>(range.end.line, first);
  for (auto line = first; line <= last; ++line) {
    if (line < static_cast<std::int64_t>(lines.size()))
      covered.emplace_back(lines[static_cast<std::size_t>(line)]);
    else
      covered.emplace_back(std::nullopt);
  }
  return covered;
}

// Whether the editor's lines still hold what the suggestion's range was computed on. Edits elsewhere
// in the buffer do not matter; without the request's lines only an unchanged buffer passes.
bool stillFits(const Filespace& filespace, const CodeSuggestion& suggestion, const EditorContent& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto& table = sourceLinesTable();
  const auto found = table.find(&filespace);
  if (found == table.end() || found->second.snapshot != filespace.suggestionSourceSnapshot)
    return Filespace::Snapshot::of(editor).linesHash == filespace.suggestionSourceSnapshot.linesHash;
  return coveredLines(found->second.lines, suggestion.range) == coveredLines(editor.lines, suggestion.range);
}

Task<std::optional<FileURL>> readLiveDocumentURL() {
  co_return XcodeInspector::shared()->liveDocumentURL();
}

// The document URL, read afresh on the Xcode inspector's actor.
Task<std::optional<FileURL>> documentURL() {
  auto read = runOn(XcodeInspectorActor::executor(), readLiveDocumentURL());
  auto url = co_await std::move(read);
  co_return url;
}

using DocumentBody = std::function<Task<std::optional<UpdatedContent>>(FileURL)>;

// Indicator on, `body` with the document URL when there is one, indicator off on every path; a failure
// of `body` reaches the caller after the indicator went off.
Task<std::optional<UpdatedContent>> whileProcessing(Presenter presenter, DocumentBody body) {
  presenter.markAsProcessing(true);
  std::optional<UpdatedContent> content;
  std::exception_ptr failure;
  try {
    const auto url = co_await documentURL();
    if (url) {
      auto running = body(*url);
      content = co_await std::move(running);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  presenter.markAsProcessing(false);
  if (failure) std::rethrow_exception(failure);
  co_return content;
}

std::string withLanguageSuffix(std::string_view name, const FileURL& url) {
  return appendingLanguageSuffix(name, url.string());
}

void logPresentFailure(const Presenter& presenter, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const jsonrpc::JSONRPCError&) {
    // The agent's link reports its own trouble; the user is not bothered with it.
    Logger::service().error("_presentSuggestions-error: " + nsErrorFrom(failure).localizedDescription());
  } catch (const std::exception& error) {
    presenter.presentError(failure);
    Logger::service().error(std::string("_presentSuggestions-catchedError: ") + error.what());
  } catch (...) {
    presenter.presentError(failure);
    Logger::service().error("_presentSuggestions-catchedError: An unknown error occurred.");
  }
}

// The start cut to whole seconds and the elapsed time cut to whole milliseconds, both counted on the
// clock's own integral ticks so that no rounding of a fractional second moves them.
void recordSuggestionEvents(const std::vector<CodeSuggestion>& suggestions, const FileURL& url,
                            Clock::WallTime t0, Clock::WallTime t1) {
  using namespace std::chrono;
  std::size_t lines = 0;
  for (const auto& suggestion : suggestions) lines += lineCount(suggestion.text);
  const std::string first = suggestions.empty() ? std::string() : suggestions.front().uuid;
  const std::string reserve = std::to_string(lines);
  auto& tracker = Tracker::shared();
  tracker.addEvent(withLanguageSuffix("req_sug_resp", url), "0", reserve, first);
  tracker.addDurationEvent(withLanguageSuffix("req_sug_duration", url),
                           duration_cast<seconds>(t0.time_since_epoch()).count(),
                           duration_cast<milliseconds>(t1 - t0).count(), reserve, first);
}

// Everything after the indicator went on; the caller turns it off.
Task<void> requestAndPresent(Presenter presenter, FileURL url, EditorContent editor) {
  auto finding = Workspace::findOrCreate(url);
  auto found = co_await std::move(finding);
  auto [workspace, filespace] = found;
  co_await checkCancellation();
  if (Filespace::Snapshot::of(editor) == filespace->suggestionSourceSnapshot) co_return;

  const auto t0 = Clock::current()->wallNow();
  auto requesting = workspace->requestSuggestions(url, editor);
  const auto suggestions = co_await std::move(requesting);
  rememberSourceLines(filespace, editor);
  co_await checkCancellation();
  const auto t1 = Clock::current()->wallNow();

  if (!filespace->currentSuggestion()) {
    presenter.discardSuggestion(url);
    co_return;
  }
  presenter.presentSuggestion(url);
  workspace->markSuggestionShown(url, editor);
  recordSuggestionEvents(suggestions, url, t0, t1);
}

Task<std::optional<UpdatedContent>> presentAtDocument(Presenter presenter, FileURL url,
                                                      EditorContent editor) {
  auto presenting = requestAndPresent(presenter, std::move(url), std::move(editor));
  co_await std::move(presenting);
  co_return std::nullopt;
}

Task<void> presentSuggestionsJob(Presenter presenter, EditorContent editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  std::exception_ptr failure;
  try {
    auto presenting = whileProcessing(presenter, [presenter, editor](FileURL url) {
      return presentAtDocument(presenter, std::move(url), editor);
    });
    co_await std::move(presenting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logPresentFailure(presenter, failure);
}

// Next or previous: the index moves through the workspace, then the widget follows.
Task<std::optional<UpdatedContent>> moveAtDocument(Presenter presenter, FileURL url, bool forward) {
  auto finding = Workspace::findOrCreate(url);
  auto found = co_await std::move(finding);
  auto [workspace, filespace] = found;
  if (forward)
    workspace->showNextSuggestion(url);
  else
    workspace->showPreviousSuggestion(url);
  if (filespace->currentSuggestion())
    presenter.presentSuggestion(url);
  else
    presenter.discardSuggestion(url);
  co_return std::nullopt;
}

Task<void> presentNextJob(Presenter presenter) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto url = co_await documentURL();
  if (!url) co_return;
  Tracker::shared().addEvent(withLanguageSuffix("next_sug", *url));
  presenter.markAsProcessing(true);
  std::exception_ptr failure;
  try {
    auto moving = moveAtDocument(presenter, *url, true);
    co_await std::move(moving);
  } catch (...) {
    failure = std::current_exception();
  }
  presenter.markAsProcessing(false);
  if (failure) presenter.presentError(failure);
}

// The move of previous, in a job of its own: it reads the document again.
Task<void> previousJob(Presenter presenter) {
  std::exception_ptr failure;
  try {
    auto moving = whileProcessing(
        presenter, [presenter](FileURL url) { return moveAtDocument(presenter, std::move(url), false); });
    co_await std::move(moving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) presenter.presentError(failure);
}

Task<std::optional<UpdatedContent>> presentPreviousJob(Presenter presenter) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto url = co_await documentURL();
  if (!url) co_return std::nullopt;
  Tracker::shared().addEvent(withLanguageSuffix("pre_sug", *url));
  // Answered before the index moves: the move runs as a job of its own.
  spawn(ServiceActor::executor(), previousJob(presenter));
  co_return std::nullopt;
}

UpdatedContent splice(const CodeSuggestion& suggestion, EditorContent editor,
                      std::optional<std::size_t> lineLimit) {
  auto lines = std::move(editor.lines);
  auto cursor = editor.cursorPosition;
  SuggestionInjector::ExtraInfo extra;
  SuggestionInjector().acceptSuggestion(suggestion, lines, cursor, extra, lineLimit);
  UpdatedContent content;
  for (const auto& line : lines) content.content += line;
  content.newSelection = CursorRange{cursor, cursor};
  content.modifications = std::move(extra.modifications);
  return content;
}

// Everything after the indicator went on and the URL was read; the caller turns it off.
Task<std::optional<UpdatedContent>> takeAndSplice(Presenter presenter, FileURL url, EditorContent editor) {
  auto finding = Workspace::findOrCreate(url);
  auto found = co_await std::move(finding);
  auto [workspace, filespace] = found;
  const bool expanded = ExpandableSuggestionService::shared().isSuggestionExpanded().get();
  const std::optional<std::size_t> lineLimit = expanded ? std::nullopt : std::optional<std::size_t>(1);

  const auto* current = filespace->currentSuggestion();
  if (!filespace->chatSuggestion && current && !stillFits(*filespace, *current, editor)) {
    // The suggestion was made for other lines than these: it no longer fits, as after a stale check.
    filespace->clearSuggestions(true);
    presenter.discardSuggestion(url);
    co_return std::nullopt;
  }
  const auto suggestion = workspace->takeAcceptedSuggestion(
      url, editor, lineLimit ? std::optional<std::int64_t>(1) : std::nullopt);
  if (!suggestion) co_return std::nullopt;
  auto content = splice(*suggestion, std::move(editor), lineLimit);
  presenter.discardSuggestion(url);
  co_return content;
}

Task<std::optional<UpdatedContent>> acceptJob(Presenter presenter, EditorContent editor) {
  return whileProcessing(presenter, [presenter, editor](FileURL url) {
    return takeAndSplice(presenter, std::move(url), editor);
  });
}

Task<std::optional<UpdatedContent>> discardAtDocument(Presenter presenter, FileURL url,
                                                      EditorContent editor) {
  auto finding = Workspace::findOrCreate(url);
  auto found = co_await std::move(finding);
  found.first->discardSuggestions(url, editor);
  presenter.discardSuggestion(url);
  co_return std::nullopt;
}

Task<void> rejectJob(Presenter presenter, EditorContent editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  std::exception_ptr failure;
  try {
    auto rejecting = whileProcessing(presenter, [presenter, editor](FileURL url) {
      return discardAtDocument(presenter, std::move(url), editor);
    });
    co_await std::move(rejecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) presenter.presentError(failure);
}

Task<std::optional<UpdatedContent>> realtimeJob(EditorContent editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto url = co_await documentURL();
  if (!url) co_return std::nullopt;
  auto finding = Workspace::findOrCreate(*url);
  auto found = co_await std::move(finding);
  found.second->recordEditorSettings(editor);
  co_return std::nullopt;
}

Task<std::optional<UpdatedContent>> nothingMore(FileURL) {
  co_return std::nullopt;
}

// The document is read and nothing else happens.
Task<void> promptToCodeJob(Presenter presenter) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  auto reading = whileProcessing(presenter, nothingMore);
  co_await std::move(reading);
}

std::optional<CustomCommand> storedCommand(const std::string& id) {
  const auto commands = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::customCommands);
  const auto found =
      std::find_if(commands.begin(), commands.end(), [&id](const CustomCommand& c) { return c.id() == id; });
  if (found == commands.end()) return std::nullopt;
  return *found;
}

Task<void> runCustomCommand(std::string id, EditorContent editor) {
  const auto command = storedCommand(id);
  if (!command) throw CommandNotFoundError();
  const auto url = co_await documentURL();
  if (!url) co_return;
  auto finding = Workspace::findOrCreate(*url);
  auto found = co_await std::move(finding);
  found.second->recordEditorSettings(editor);
  if (std::holds_alternative<CustomCommand::Feature::ChatWithSelection>(command->feature.value()))
    Service::shared()->guiController()->handleCustomCommandInChat(*command);
}

Task<void> customCommandJob(Presenter presenter, std::string id, EditorContent editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  std::exception_ptr failure;
  try {
    auto running = runCustomCommand(std::move(id), std::move(editor));
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) presenter.presentError(failure);
}

Task<void> openChatPanel() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  Service::shared()->guiController()->openChatPanel();
  co_return;
}

}  // namespace

SuggestionCommandHandlerFactory WindowBaseCommandHandler::factory() {
  return [] { return std::make_shared<WindowBaseCommandHandler>(); };
}

// The operations run free coroutines with their own copies, so that no job depends on the handler
// object outliving it.

Task<void> WindowBaseCommandHandler::presentSuggestions(EditorContent editor) {
  return presentSuggestionsJob(presenter, std::move(editor));
}

Task<void> WindowBaseCommandHandler::presentNextSuggestion(EditorContent) {
  return presentNextJob(presenter);
}

Task<std::optional<UpdatedContent>> WindowBaseCommandHandler::presentPreviousSuggestion(EditorContent) {
  return presentPreviousJob(presenter);
}

Task<std::optional<UpdatedContent>> WindowBaseCommandHandler::acceptSuggestion(EditorContent editor) {
  return acceptJob(presenter, std::move(editor));
}

Task<void> WindowBaseCommandHandler::rejectSuggestion(EditorContent editor) {
  return rejectJob(presenter, std::move(editor));
}

Task<std::optional<UpdatedContent>> WindowBaseCommandHandler::presentRealtimeSuggestions(
    EditorContent editor) {
  return realtimeJob(std::move(editor));
}

Task<void> WindowBaseCommandHandler::chatWithSelection(EditorContent) {
  return openChatPanel();
}

Task<void> WindowBaseCommandHandler::promptToCode(EditorContent) {
  return promptToCodeJob(presenter);
}

Task<void> WindowBaseCommandHandler::customCommand(std::string id, EditorContent editor) {
  return customCommandJob(presenter, std::move(id), std::move(editor));
}

}  // namespace tarvix
