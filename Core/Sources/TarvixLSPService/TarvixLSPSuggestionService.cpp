/*
 * Carries out the client's operations in two steps: a public method packs its arguments by value
 * and hands them, with a shared_ptr to the service, to a static coroutine that `onActor` runs on
 * the serial actor. The task handles kept in the service are touched only inside those coroutines,
 * so they need no lock, but their state may change across any `co_await`. Completions and
 * generations go one step further and spawn a second task whose handle is stored, so that a later
 * call can cancel it. The remaining requests await the agent link directly.
 */
#include "TarvixLSPService/TarvixLSPSuggestionService.h"

#include "EditorModel/CodeLanguage.h"
#include "Foundation/FileURL.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"
#include "TarvixLSPService/FileURLs.h"
#include "TarvixLSPService/TelemetryNaming.h"
#include "Telemetry/Tracker.h"

#include <iostream>
#include <limits>

namespace tarvix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owned copies of one `getCompletions` call, so nothing refers back to the caller's frame while
// the tasks are suspended. `sendCompletionRequest` moves `content` and `neighborSnippets` out, but
// still reads the file, the cursor and the left code after the reply.
struct TarvixLSPSuggestionService::CompletionArguments {
  fs::path fileURL;
  std::string content;
  CursorPosition cursorPosition;
  // Not sent to the agent; it is copied into each suggestion of the result.
  std::string cursorLeftCode;
  std::int64_t tabSize = 0;
  std::int64_t indentSize = 0;
  bool usesTabsForIndentation = false;
  bool skipWhitespaceOnlySuggestions = true;
  std::vector<TarvixNeighborSnippet> neighborSnippets;
};

// Owned copies of one `generateStream` call. The optional fields are passed on as they came, so an
// absent value stays distinct from an empty one.
struct TarvixLSPSuggestionService::GenerationArguments {
  GenerationType type = GenerationType::codeExplain;
  std::optional<std::string> requestId;
  std::optional<std::string> query;
  std::optional<std::string> context;
  std::optional<fs::path> fileURL;
  std::optional<std::string> modelKey;
  // Travels inside the request's `CodeLens`, next to the repository identifier, not among the
  // top-level parameters.
  std::optional<std::int64_t> conversationId;
  std::optional<std::vector<GenerationHistory>> history;
};

// Initialization of a function-local static is thread-safe, so the first use may come from any
// thread. Since the object is not destroyed at exit, references to its executor stay valid during
// static destruction too.
TarvixLSPSuggestionActor& TarvixLSPSuggestionActor::shared() {
  static TarvixLSPSuggestionActor* const actor = new TarvixLSPSuggestionActor();  // never released
  return *actor;
}

namespace {

// Counted from the moment the older requests have been cancelled, not from the caller's call.
constexpr auto kMinimumResponseTime = 300ms;

const ExecutorRef& actorExecutor() {
  return TarvixLSPSuggestionActor::shared().executor();
}

// Enters the actor for `body`; the caller resumes on its own executor.
template <class T>
Task<T> onActor(Task<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await runOn(actorExecutor(), std::move(body));
  } else {
    co_return co_await runOn(actorExecutor(), std::move(body));
  }
}

std::string languageId(const fs::path& fileURL) {
  return languageIdentifierFromFileURL(fileURL.string()).rawValue();
}

// Empty text counts as whitespace-only too.
bool isWhitespaceOnly(std::string_view text) {
  return text::trimmingWhitespaceAndNewlines(text).empty();
}

// The agent counts lines and characters from 1. An item without four numbers that can be made
// zero-based cannot be placed, and is dropped.
std::optional<CursorRange> editorRange(const std::vector<std::int64_t>& range) {
  if (range.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    // Subtracting 1 from the smallest 64-bit value would overflow, which is undefined for signed
    // integers, so it is ruled out before the subtraction below.
    if (range[i] == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  }
  return CursorRange({range[0] - 1, range[1] - 1}, {range[2] - 1, range[3] - 1});
}

JSON folderRecord(const fs::path& folder) {
  return JSON{{"uri", folderURLString(folder)}, {"name", lastPathComponent(folder)}};
}

// The document is the project's file and may be anything (a FIFO, a device, a huge file): it is read
// through the one reader of files we do not own, with the bound of a source file.
constexpr std::size_t kMaximumDocumentSize = 64 * 1024 * 1024;

// Returns the bytes unchecked as to encoding; `error` is written only when nothing is returned. A
// file over the bound (67,108,864 bytes) gets the "couldn’t be read" text, and every other failure
// the "couldn’t be opened" text.
std::optional<std::string> readFile(const fs::path& path, std::string& error) {
  auto file = readForeignFile(path, {.maximumSize = kMaximumDocumentSize});
  if (file.isRead()) return std::move(file.bytes);
  const bool tooLarge = file.status == ForeignFile::Status::tooLarge;
  error = "The file “" + path.string() + (tooLarge ? "” couldn’t be read." : "” couldn’t be opened.");
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TarvixLSPSuggestionService> TarvixLSPSuggestionService::make(fs::path projectRootURL) {
  // The constructor is private, so `std::make_shared` could not reach it. If it throws, no service
  // exists and `start()` is not called.
  auto service =
      std::shared_ptr<TarvixLSPSuggestionService>(new TarvixLSPSuggestionService(std::move(projectRootURL)));
  service->start();
  return service;
}

TarvixLSPSuggestionService::TarvixLSPSuggestionService(fs::path projectRootURL)
    : TarvixLSPBaseService(std::move(projectRootURL)) {}

// `shared_from_this()` comes from the base class and yields a base pointer, hence the downcast.
// The operations take the result as a parameter, which keeps the service, and with it the agent
// process, alive until they finish. It throws `std::bad_weak_ptr` if no shared_ptr owns the object
// yet.
TarvixLSPSuggestionService::Self TarvixLSPSuggestionService::self() {
  return std::static_pointer_cast<TarvixLSPSuggestionService>(shared_from_this());
}

// MARK: Configuration and root

Task<void> TarvixLSPSuggestionService::initConfig() {
  return onActor(runInitConfig(self()));
}

Task<void> TarvixLSPSuggestionService::runInitConfig(Self self) {
  // The qualified name bypasses virtual dispatch. A plain `self->initConfig()` would call the
  // override again, which would enter the actor and come back here without end.
  co_await self->TarvixLSPBaseService::initConfig();
}

// One override serves both bases: it implements the interface's pure virtual and forwards to the
// base service. It skips the actor because the root has its own lock, so a request already being
// prepared may see either the old or the new root.
void TarvixLSPSuggestionService::updateProjectRootURL(const fs::path& url) {
  TarvixLSPBaseService::updateProjectRootURL(url);
}

// MARK: Completions

Task<std::vector<CodeSuggestion>> TarvixLSPSuggestionService::getCompletions(
    fs::path fileURL, std::string content, CursorPosition cursorPosition, std::string cursorLeftCode,
    std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
    bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) {
  CompletionArguments arguments{.fileURL = std::move(fileURL),
                                .content = std::move(content),
                                .cursorPosition = cursorPosition,
                                .cursorLeftCode = std::move(cursorLeftCode),
                                .tabSize = tabSize,
                                .indentSize = indentSize,
                                .usesTabsForIndentation = usesTabsForIndentation,
                                .skipWhitespaceOnlySuggestions = skipWhitespaceOnlySuggestions,
                                .neighborSnippets = std::move(neighborSnippets)};
  return onActor(runGetCompletions(self(), std::move(arguments)));
}

// Supersedes the completions before it, then waits for its own task. Say call B arrives while call
// A is awaiting its reply: B cancels A's task, and A's caller gets the error with which that task
// ends.
Task<std::vector<CodeSuggestion>> TarvixLSPSuggestionService::runGetCompletions(
    Self self, CompletionArguments arguments) {
  // There is no suspension point from here to the `push_back` below, so on the serial actor no
  // other call can see the list emptied but the new task not yet registered.
  for (const auto& task : self->ongoingTasks_) task.cancel();
  self->ongoingTasks_.clear();

  // The new task is registered before the agent-side cancellation is awaited, so that a call that
  // arrives meanwhile cancels it too; it sends nothing until that cancellation has finished, so the
  // "$/cancelRequest" of the older requests goes out first.
  auto cancelled = std::make_shared<Promise<void>>();
  auto task = spawn(actorExecutor(), sendCompletionRequest(self, std::move(arguments), cancelled->future()));
  self->ongoingTasks_.push_back(task);

  std::exception_ptr failure;
  // Without a local process there is nothing to cancel at the agent, and the new task is released
  // at once.
  if (const auto& process = self->localProcessServer()) {
    try {
      auto cancelling = process->cancelOngoingCompletionRequests();
      co_await std::move(cancelling);
    } catch (...) {
      // Kept instead of thrown on the spot, because the promise below must be fulfilled on every
      // path; otherwise the spawned task would not be released to go on.
      failure = std::current_exception();
    }
  }
  cancelled->setValue();
  // A failed cancellation is reported to this caller in place of the completions. The task has
  // been released by then and runs on its own.
  if (failure) std::rethrow_exception(failure);
  co_return co_await task;
}

// Sends one completion request and turns the reply into editor suggestions. It checks for
// cancellation after waiting for the older requests and again on both sides of the final delay, so
// a superseded call yields an error, not stale suggestions.
Task<std::vector<CodeSuggestion>> TarvixLSPSuggestionService::sendCompletionRequest(
    Self self, CompletionArguments arguments, Future<void> olderRequestsCancelled) {
  co_await olderRequestsCancelled;
  // A newer call may have cancelled this task while it waited above; in that case no request
  // leaves for the agent.
  co_await checkCancellation();
  const auto clock = Clock::current();
  const auto start = clock->wallNow();

  const std::string filePath = arguments.fileURL.string();
  // `path` and `uri` both carry the plain file path here, whereas the suggestions built below
  // carry the document's URL string. `insertSpaces` is the inverse of the caller's tab flag. The
  // root is read at this point, not when the caller made the call, and loses its trailing slashes
  // before the relative path is formed.
  TarvixDoc doc{.source = std::move(arguments.content),
                .tabSize = arguments.tabSize,
                .indentSize = arguments.indentSize,
                .insertSpaces = !arguments.usesTabsForIndentation,
                .path = filePath,
                .uri = filePath,
                .relativePath = relativePath(filePath, pathWithoutTrailingSlashes(self->projectRootURL())),
                .languageId = languageId(arguments.fileURL),
                .position = arguments.cursorPosition,
                .version = 0};
  const TarvixRequest::GetCompletionsCycling request{std::move(doc), std::move(arguments.neighborSnippets)};
  auto reply = co_await sendTarvixRequest(self->server(), request);

  std::vector<CodeSuggestion> suggestions;
  const std::string documentURL = documentURLString(arguments.fileURL);
  // A reply without data is treated as an empty list, so the caller gets no suggestions instead of
  // an error.
  for (const auto& item : reply.data.value_or(std::vector<TarvixSuggestionsData>{})) {
    if (arguments.skipWhitespaceOnlySuggestions && isWhitespaceOnly(item.completionText)) continue;
    const auto range = editorRange(item.range);
    if (!range) continue;
    // The cursor and the left code are those of the request. They describe the text the agent was
    // asked about, even if the user has typed on since.
    suggestions.push_back(CodeSuggestion{item.completionText, documentURL, arguments.cursorPosition,
                                         item.uuid, *range, arguments.cursorLeftCode});
  }

  // Checked before the delay so that a superseded call ends now and does not sleep first.
  co_await checkCancellation();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow() - start);
  // A reply after 120 ms waits another 180 ms, and one after 450 ms does not wait. An empty result
  // is held back as well. The sleep is awaited, so the actor stays free for other operations.
  if (kMinimumResponseTime - elapsed > 0ms) co_await sleepFor(kMinimumResponseTime - elapsed, clock);
  // Catches a newer call that arrived during the sleep.
  co_await checkCancellation();
  co_return suggestions;
}

// MARK: Reports

Task<void> TarvixLSPSuggestionService::notifyAccepted(CodeSuggestion suggestion,
                                                      std::optional<std::string> acceptedContent) {
  return onActor(runNotifyAccepted(self(), std::move(suggestion), std::move(acceptedContent)));
}

Task<void> TarvixLSPSuggestionService::runNotifyAccepted(Self self, CodeSuggestion suggestion,
                                                         std::optional<std::string> acceptedContent) {
  // Keeps this value when sending throws, so the log line below has a code to name in either case.
  auto code = TarvixAgentStatusCode::UnKnown;
  try {
    const TarvixRequest::NotifyAccepted request{suggestion.uuid, std::move(acceptedContent)};
    auto sending = sendTarvixRequest(self->server(), request);
    code = (co_await std::move(sending)).code;
  } catch (...) {
    // Reported as UnKnown; the event below is recorded all the same.
  }
  Logger::service().info("[notifyAccepted] " + std::string(caseName(code)));
  auto& tracker = Tracker::shared();
  // The line count is that of the whole suggestion text, even when `acceptedContent` holds
  // something else. The suggestion's uuid goes along as in the agent's own report.
  tracker.addEvent(appendingLanguageSuffix("accept_sug", suggestion.fileURL), std::nullopt,
                   std::to_string(lineCount(suggestion.text)), suggestion.uuid);
  tracker.sendEvents();
}

Task<void> TarvixLSPSuggestionService::notifyShown(CodeSuggestion suggestion) {
  return onActor(runNotifyShown(self(), std::move(suggestion)));
}

// Leaves only a log line and, unlike an acceptance, records no tracker event. A suggestion without
// a file is logged with an empty name.
Task<void> TarvixLSPSuggestionService::runNotifyShown(Self self, CodeSuggestion suggestion) {
  auto code = TarvixAgentStatusCode::UnKnown;
  try {
    const TarvixRequest::NotifyShown request{suggestion.uuid};
    auto sending = sendTarvixRequest(self->server(), request);
    code = (co_await std::move(sending)).code;
  } catch (...) {
    // Reported as UnKnown.
  }
  const std::string file = suggestion.fileURL ? lastPathComponent(*suggestion.fileURL) : std::string();
  Logger::service().info("[notifyShown] " + std::string(caseName(code)) + " in " + file);
}

Task<void> TarvixLSPSuggestionService::notifyRejected(std::vector<CodeSuggestion>) {
  // Makes the function a coroutine, so callers can await it like the other operations although it
  // has no work.
  co_return;
}

Task<void> TarvixLSPSuggestionService::terminate() {
  co_return;
}

// MARK: Documents and workspace folders

Task<void> TarvixLSPSuggestionService::notifyOpenTextDocument(fs::path fileURL, std::string content) {
  // The parameters are built on the caller's context, before the actor is entered, so the actor
  // only has to send them. The version is 0 here and in every change notification; it does not
  // count edits.
  JSON params{{"textDocument",
               {{"uri", documentURLString(fileURL)},
                {"languageId", languageId(fileURL)},
                {"version", 0},
                {"text", std::move(content)}}}};
  return onActor(runNotification(self(), "textDocument/didOpen", std::move(params)));
}

Task<void> TarvixLSPSuggestionService::notifyChangeTextDocument(fs::path fileURL, std::string content) {
  // In the language server protocol a change that has text but no range replaces the whole
  // document, so `content` must be the full text and not a fragment.
  JSON params{{"textDocument", {{"uri", documentURLString(fileURL)}, {"version", 0}}},
              {"contentChanges", JSON::array({{{"text", std::move(content)}}})}};
  return onActor(runNotification(self(), "textDocument/didChange", std::move(params)));
}

Task<void> TarvixLSPSuggestionService::notifyCloseTextDocument(fs::path fileURL) {
  JSON params{{"textDocument", {{"uri", documentURLString(fileURL)}}}};
  return onActor(runNotification(self(), "textDocument/didClose", std::move(params)));
}

Task<void> TarvixLSPSuggestionService::notifySaveTextDocument(fs::path fileURL) {
  // The saved text is not included; the agent gets only the document's URL.
  JSON params{{"textDocument", {{"uri", documentURLString(fileURL)}}}};
  return onActor(runNotification(self(), "textDocument/didSave", std::move(params)));
}

Task<void> TarvixLSPSuggestionService::notifyOpenWorkspace(fs::path workspaceURL) {
  return onActor(runWorkspaceNotification(self(), std::move(workspaceURL), true));
}

Task<void> TarvixLSPSuggestionService::notifyCloseWorkspace(fs::path workspaceURL) {
  return onActor(runWorkspaceNotification(self(), std::move(workspaceURL), false));
}

// Errors of the link pass through to the caller of the document notification.
Task<void> TarvixLSPSuggestionService::runNotification(Self self, std::string method, JSON params) {
  co_await self->server()->sendNotification(std::move(method), std::move(params));
}

// Serves both opening and closing: `opened` decides which of the two lists names the folder.
Task<void> TarvixLSPSuggestionService::runWorkspaceNotification(Self self, fs::path workspaceURL,
                                                                bool opened) {
  Logger::service().debug(std::string("notifyDidChangeWorkspaceForder: ") + (opened ? "open " : "close ") +
                          folderRecord(workspaceURL).dump());
  const JSON folders = JSON::array({folderRecord(workspaceURL)});
  // The protocol expects both lists, so the unused one is sent as an empty array. Closing a folder
  // gives an empty `added` and a `removed` with one record.
  const JSON event{{"added", opened ? folders : JSON::array()},
                   {"removed", opened ? JSON::array() : folders}};
  auto sending = self->server()->sendNotification(std::string("workspace/didChangeWorkspaceFolders"),
                                                  JSON{{"event", event}});
  co_await std::move(sending);
}

Task<void> TarvixLSPSuggestionService::cancelRequest() {
  return onActor(runCancelRequest(self()));
}

// Tells the agent only. The handles in `ongoingTasks_` are left alone, so a waiting
// `getCompletions` ends in whatever way its pending request does.
Task<void> TarvixLSPSuggestionService::runCancelRequest(Self self) {
  const auto& process = self->localProcessServer();
  if (!process) co_return;
  try {
    auto cancelling = process->cancelOngoingCompletionRequests();
    co_await std::move(cancelling);
  } catch (...) {
    // Never reported: the agent is either told or gone.
  }
}

// MARK: Generation

Task<GenerationItem> TarvixLSPSuggestionService::generateStream(
    GenerationType type, std::optional<std::string> requestId, std::optional<std::string> query,
    std::optional<std::string> context, std::optional<fs::path> fileURL, std::optional<std::string> modelKey,
    std::optional<std::int64_t> conversationId, std::optional<std::vector<GenerationHistory>> history,
    GenerateStreamHandler generateStreamHandler) {
  GenerationArguments arguments{.type = type,
                                .requestId = std::move(requestId),
                                .query = std::move(query),
                                .context = std::move(context),
                                .fileURL = std::move(fileURL),
                                .modelKey = std::move(modelKey),
                                .conversationId = conversationId,
                                .history = std::move(history)};
  return onActor(runGenerateStream(self(), std::move(arguments), std::move(generateStreamHandler)));
}

// Starts the generation and waits for the agent's reply to the request, not for the streamed text.
// Failures of the task, including cancellation, are thrown to the caller; a reply with a code
// other than `Success` becomes an item that holds the message.
Task<GenerationItem> TarvixLSPSuggestionService::runGenerateStream(Self self, GenerationArguments arguments,
                                                                   GenerateStreamHandler handler) {
  // Copied first because `arguments` is moved into the task below, and the identifier is needed
  // again for the result.
  const auto requestId = arguments.requestId;
  // The task starts on this actor only after the handler below is in place.
  auto task = spawn(actorExecutor(), sendGenerationRequest(self, std::move(arguments)));
  // Replaces the handle of an earlier generation without cancelling it. From here on
  // `cancelOngoingGeneration` reaches only the new one.
  self->ongoingGenerationTask_ = task;
  if (const auto& process = self->localProcessServer()) {
    // The connection holds the handler that is set last, so a second generation takes over the
    // stream callback from the first. When there is no process or no wrapped connection, the
    // handler is dropped.
    if (auto connection = process->wrappedServer()) connection->setGenerateStreamHandler(std::move(handler));
  }
  const auto reply = co_await task;

  GenerationItem item;
  item.chatId = "unknown";
  item.requestId = requestId;
  if (reply.code == TarvixAgentStatusCode::Success) {
    // On success `uuid` holds a fixed word instead of an identifier, and `content` keeps its
    // default, since the text comes through the handler.
    item.uuid = "steaming";
  } else {
    item.uuid = "error";
    // The fallback applies only when the message is absent; an empty message is passed on as it
    // is.
    item.content = reply.message.value_or(std::string(kGenerationDeclinedText));
  }
  co_return item;
}

namespace {

// Shared by the generation and the public lookup. It takes the link by value, so the link outlives
// the request.
Task<TarvixRequest::ComputeRepoId::Response> sendComputeRepoId(std::shared_ptr<jsonrpc::Server> server,
                                                               std::string rootPath) {
  const TarvixRequest::ComputeRepoId request{std::move(rootPath)};
  co_return co_await sendTarvixRequest(std::move(server), request);
}

}  // namespace

// Gathers what the request needs in order: the repository identifier, then the file's text if the
// type calls for it, then sends it. Only the repository lookup may fail without ending the
// generation.
Task<TarvixRequest::GenerationStream::Response> TarvixLSPSuggestionService::sendGenerationRequest(
    Self self, GenerationArguments arguments) {
  // Stays empty when the lookup below fails.
  std::string repoId;
  try {
    auto computing = sendComputeRepoId(self->server(), pathWithoutTrailingSlashes(self->projectRootURL()));
    repoId = (co_await std::move(computing)).data.repoId;
  } catch (const CancellationError&) {
    // Handled ahead of the general case, so that a cancelled generation stops here and is not
    // printed as a failed lookup and then sent.
    throw;
  } catch (const std::exception& error) {
    printRequiredLine(error.what());  // the generation goes on without a repository
  }

  const std::string name = arguments.fileURL ? lastPathComponent(*arguments.fileURL) : std::string();
  std::string fileContent;
  // Only this type sends the file's text. For other types the agent gets the path and name, and
  // the file is not opened.
  if (arguments.type == GenerationType::codeTuning && arguments.fileURL) {
    std::string error;
    const auto bytes = readFile(*arguments.fileURL, error);
    // An unreadable file ends the generation with the message `readFile` composed.
    if (!bytes) throw std::runtime_error(error);
    // JSON strings have to be UTF-8, so a file in another encoding is sent with empty content
    // instead of bytes that could not be serialized.
    if (text::isValidUTF8(*bytes)) fileContent = *bytes;
  }
  std::optional<std::string> path;
  if (arguments.fileURL) path = arguments.fileURL->string();

  const TarvixRequest::GenerationStream request{GenerationParam{
      .requestId = std::move(arguments.requestId),
      .type = arguments.type,
      .query = std::move(arguments.query),
      .context = std::move(arguments.context),
      .path = std::move(path),
      .modelKey = std::move(arguments.modelKey),
      .codelens = CodeLens{std::move(repoId), name, arguments.conversationId, std::move(fileContent)},
      .history = std::move(arguments.history)}};
  auto reply = co_await sendTarvixRequest(self->server(), request);
  // A cancellation that came in while the request was under way discards the reply, even a
  // successful one.
  co_await checkCancellation();
  co_return reply;
}

Task<void> TarvixLSPSuggestionService::cancelOngoingGeneration() {
  return onActor(runCancelOngoingGeneration(self()));
}

Task<void> TarvixLSPSuggestionService::runCancelOngoingGeneration(Self self) {
  // The handle is empty until the first generation. It is kept after the cancel, and the installed
  // stream handler stays in place as well.
  if (self->ongoingGenerationTask_) self->ongoingGenerationTask_.cancel();
  co_return;
}

// MARK: Feedback, repository and index

Task<void> TarvixLSPSuggestionService::modify(std::string uuid, std::optional<std::string> chatId,
                                              std::optional<std::string> isLike,
                                              std::optional<UserFeedback> userFeedback) {
  TarvixRequest::Modify request{std::move(uuid), std::move(chatId), std::move(isLike),
                                std::move(userFeedback)};
  return onActor(runModify(self(), std::move(request)));
}

Task<void> TarvixLSPSuggestionService::runModify(Self self, TarvixRequest::Modify request) {
  // Waits for the reply and ignores its contents; a failed request is thrown to the caller.
  co_await sendTarvixRequest(self->server(), request);
}

Task<std::string> TarvixLSPSuggestionService::computeRepoId() {
  return onActor(runComputeRepoId(self()));
}

Task<std::string> TarvixLSPSuggestionService::runComputeRepoId(Self self) {
  // Trailing slashes are removed so that "/work/app/" and "/work/app" ask about the same root. In
  // contrast to the lookup within a generation, an error here reaches the caller.
  auto reply = co_await sendComputeRepoId(self->server(), pathWithoutTrailingSlashes(self->projectRootURL()));
  co_return reply.data.repoId;
}

Task<bool> TarvixLSPSuggestionService::recreateWorkspaceIndex(std::string rootPath) {
  return onActor(runRecreateWorkspaceIndex(self(), std::move(rootPath)));
}

Task<bool> TarvixLSPSuggestionService::runRecreateWorkspaceIndex(Self self, std::string rootPath) {
  // The path goes out exactly as given, with no slashes trimmed, and need not be the project root
  // this service holds.
  const TarvixRequest::RecreateWorkspaceIndex request{std::move(rootPath)};
  auto reply = co_await sendTarvixRequest(self->server(), request);
  co_return reply.data;
}

Task<WorkspaceIndexProgress> TarvixLSPSuggestionService::getWorkspaceIndexProgress(std::string rootPath) {
  return onActor(runGetWorkspaceIndexProgress(self(), std::move(rootPath)));
}

// Asks once and returns the progress at that moment; a caller that wants to follow the indexing
// has to call again. The path is passed on unchanged, as for the recreation above.
Task<WorkspaceIndexProgress> TarvixLSPSuggestionService::runGetWorkspaceIndexProgress(Self self,
                                                                                      std::string rootPath) {
  const TarvixRequest::GetWorkspaceIndexProgress request{std::move(rootPath)};
  auto reply = co_await sendTarvixRequest(self->server(), request);
  co_return reply.data;
}

}  // namespace tarvix
