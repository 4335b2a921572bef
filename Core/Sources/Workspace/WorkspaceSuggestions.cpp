// A workspace's suggestion operations: request (with neighbour snippets), shown, next and previous,
// reject and accept, and the suggestion notices they send.
#include "Workspace/Workspace.h"

#include "Concurrency/ExecutorCheck.h"
#include "Preferences/UserDefaultsStore.h"
#include "Workspace/NeighborSourceContext.h"
#include "Workspace/ServiceActor.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>
#include <map>

namespace tarvix::service {

namespace {

// Every timestamp stored in this file comes through here, so whichever clock Clock::current()
// returns governs them all.
Clock::WallTime now() {
  return Clock::current()->wallNow();
}

// The separator goes between pieces, never after the last: "a" and "b" with "\n" give "a\nb". With
// the default empty separator the pieces run together unchanged, so line breaks must already be in
// them.
std::string joined(const std::vector<std::string>& lines, std::string_view separator = {}) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += separator;
    text += lines[index];
  }
  return text;
}

// The first `limit` pieces of the text split at "\n", joined with "\n"; the whole text without a limit.
std::string acceptedText(const std::string& text, std::optional<std::int64_t> limit) {
  if (!limit) return text;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Text that ends in "\n" yields a last empty piece ("a\n" gives "a" and ""), so joining all the
  // pieces restores the text exactly. Empty text gives one empty piece.
  for (;;) {
    const auto end = text.find('\n', start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A negative limit becomes 0 before the cast, which would otherwise wrap to a huge unsigned
  // value. The outer minimum keeps resize from adding empty pieces. With "a\nb\nc", a limit of 2
  // gives "a\nb", 9 gives the whole text and 0 gives an empty string.
  pieces.resize(
      std::min<std::size_t>(pieces.size(), static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0))));
  return joined(pieces, "\n");
}

// Both parameters are taken by value so that the coroutine frame owns them: the job can still be
// running when the request that spawned it has dropped its own copies.
Task<void> updateNeighborContext(std::shared_ptr<ActiveDocumentNeighborSourceContext> context,
                                 EditorInformation information) {
  context->update(information);
  co_return;
}

// The context an earlier request computed for this file and caret line, or none. The refresh for
// this place runs as a job of its own after the request has suspended: a request never waits for it.
std::optional<NeighborSourceContext> neighborSourceContextIfCurrent(const EditorInformation& information) {
  auto context = ActiveDocumentNeighborSourceContext::shared();
  spawn(ServiceActor::executor(), updateNeighborContext(context, information));
  if (context->relativePath() != information.relativePath) return std::nullopt;
  // Without editor content a matching file is enough. With it the caret line must match too, while
  // the column is ignored, so moving along one line keeps the context usable.
  if (information.editorContent &&
      information.editorContent->cursorPosition.line != context->curserPosition().line)
    return std::nullopt;
  return context->neighborSourceContext();
}

Task<std::optional<EditorInformation>> focusedEditorInformation() {
  auto read = XcodeInspector::shared()->getFocusedEditorContent();
  auto information = co_await std::move(read);
  co_return information;
}

}  // namespace

// Snippets are optional extras: with the preference off, no focused editor or no current context,
// the result is an empty list and the request goes on without them. The place examined is the
// focused editor's, not the file passed to requestSuggestions.
Task<std::vector<TarvixNeighborSnippet>> Workspace::neighborSnippets() {
  std::vector<TarvixNeighborSnippet> snippets;
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::suggestionEnabledNeighborSnippets))
    co_return snippets;
  const auto information = co_await focusedEditorInformation();
  if (!information) co_return snippets;
  const auto context = neighborSourceContextIfCurrent(*information);
  if (!context) co_return snippets;
  // One snippet per file, in the order the files first appear; signatures of one file run together.
  std::map<std::string, std::size_t> byFile;
  // Entries (A, s1), (B, s2), (A, s3) give two snippets: A with "s1s3" and B with "s2".
  for (const auto& entry : context->context) {
    auto found = byFile.find(entry.occurrenceFilePath);
    if (found != byFile.end()) {
      snippets[found->second].content += entry.signature;
      continue;
    }
    // The size before push_back is the index the new snippet will get, so this line must come
    // first. Indices stay valid when the vector reallocates, which pointers to its elements would
    // not.
    byFile.emplace(entry.occurrenceFilePath, snippets.size());
    snippets.push_back(TarvixNeighborSnippet::make(entry.signature, entry.occurrenceFilePath));
  }
  co_return snippets;
}

// This is not a coroutine itself: its body runs during the call, so the snapshot and generation
// are in place before the caller awaits anything. The disabled error is likewise thrown by the
// call, not delivered through the task.
Task<std::vector<CodeSuggestion>> Workspace::requestSuggestions(FileURL fileURL, EditorContent editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  lastSuggestionUpdateTime = now();
  auto filespace = openFilespace(fileURL);
  filespace->takeEditorSettings(editor);
  filespace->suggestionSourceSnapshot = Filespace::Snapshot::of(editor);
  // Raising the generation disowns any request still running for this file: if run 5 is waiting
  // when this becomes 6, run 5 ends in CancellationError. It happens before the service check, so
  // even a refused request has this effect.
  const auto generation = ++filespace->requestGeneration;
  auto service = suggestionService();
  if (!service) throw SuggestionFeatureDisabledError();
  return runRequest(std::move(filespace), generation, std::move(service), std::move(editor));
}

Task<std::vector<CodeSuggestion>> Workspace::runRequest(std::shared_ptr<Filespace> filespace,
                                                        std::uint64_t generation,
                                                        std::shared_ptr<SuggestionServiceType> service,
                                                        EditorContent editor) {
  const auto snapshot = filespace->suggestionSourceSnapshot;
  // Still this request's: no newer request and no reset replaced the snapshot meanwhile.
  const auto stillOwn = [&] {
    // The generation catches a newer request made for an identical buffer, which the snapshot
    // alone would miss. The snapshot catches a reset that leaves the generation as it was.
    return filespace->requestGeneration == generation && filespace->suggestionSourceSnapshot == snapshot;
  };

  std::vector<CodeSuggestion> suggestions;
  // The exception is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the switch to ServiceActor has to come before the cleanup.
  std::exception_ptr failure;
  try {
    auto gathering = neighborSnippets();
    auto snippets = co_await std::move(gathering);
    auto request = service->getSuggestions(filespace->fileURL(), joined(editor.lines), editor.cursorPosition,
                                           editor.cursorLeftCode(), editor.tabSize, editor.indentSize,
                                           editor.usesTabsForIndentation, true, std::move(snippets));
    suggestions = co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // The filespace is touched on ServiceActor only.
  if (!ServiceActor::isIsolated()) co_await switchTo(ServiceActor::executor());

  if (failure) {
    // Suggestions made for an earlier buffer must not stay under the new snapshot, where they could be
    // accepted at a stale place: the list and the snapshot go together.
    if (stillOwn()) filespace->clearSuggestions(true);
    // The error is rethrown even when a newer request has taken over, so a superseded request that
    // failed reports its own failure rather than CancellationError.
    std::rethrow_exception(failure);
  }
  // A late result is dropped before anything is written, leaving the newer request's state alone.
  if (!stillOwn()) throw CancellationError();
  filespace->setSuggestions(suggestions, 0);
  filespace->lastSuggestionUpdateTime = now();
  co_return suggestions;
}

void Workspace::markSuggestionShown(const FileURL& fileURL, const std::optional<EditorContent>& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  auto found = filespace(fileURL);
  if (!found) return;
  const auto* current = found->currentSuggestion();
  if (!current) return;
  if (editor) found->takeEditorSettings(*editor);
  // A copy, because the pointer refers to the filespace's own data while the notice needs a value
  // that doesn't depend on it.
  const CodeSuggestion shown = *current;
  notify([shown](SuggestionServiceType& service) { return service.notifyShown(shown); });
}

void Workspace::showNextSuggestion(const FileURL& fileURL) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  lastSuggestionUpdateTime = now();
  auto found = filespace(fileURL);
  if (!found) return;
  const auto count = static_cast<std::int64_t>(found->suggestions().size());
  if (count <= 1) return;
  // Wraps at the end: with three suggestions, index 2 steps to 3 and becomes 0.
  auto index = found->suggestionIndex() + 1;
  if (index >= count) index = 0;
  found->setSuggestionIndex(index);
}

void Workspace::showPreviousSuggestion(const FileURL& fileURL) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  lastSuggestionUpdateTime = now();
  auto found = filespace(fileURL);
  if (!found) return;
  const auto count = static_cast<std::int64_t>(found->suggestions().size());
  if (count <= 1) return;
  // Wraps at the start: with three suggestions, index 0 steps to -1 and becomes 2. This relies on
  // signed arithmetic.
  auto index = found->suggestionIndex() - 1;
  if (index < 0) index = count - 1;
  found->setSuggestionIndex(index);
}

void Workspace::discardSuggestions(const FileURL& fileURL, const std::optional<EditorContent>& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  lastSuggestionUpdateTime = now();
  auto found = filespace(fileURL);
  if (found && editor) found->takeEditorSettings(*editor);
  // The list is copied before it is cleared below. A file without a filespace still sends the
  // notice, with an empty list.
  std::vector<CodeSuggestion> rejected = found ? found->suggestions() : std::vector<CodeSuggestion>{};
  notify([rejected](SuggestionServiceType& service) { return service.notifyRejected(rejected); });
  if (found) found->clearSuggestions(false);
}

namespace {
// Sends the two notices in sequence: the rejection starts only once the acceptance has completed,
// and is not sent if that throws. The values live in this coroutine's frame rather than in the
// calling lambda, but the service is a bare pointer and must outlive the task.
Task<void> reportAccepted(SuggestionServiceType* service, CodeSuggestion suggestion,
                          std::optional<std::string> accepted, std::vector<CodeSuggestion> others) {
  co_await service->notifyAccepted(std::move(suggestion), std::move(accepted));
  co_await service->notifyRejected(std::move(others));
}
}  // namespace

// A pending chat suggestion wins over the current one in the list. The line limit affects only the
// text reported to the service: the returned suggestion keeps its full text, so the caller has to
// apply the limit itself.
std::optional<CodeSuggestion> Workspace::takeAcceptedSuggestion(const FileURL& fileURL,
                                                                const std::optional<EditorContent>& editor,
                                                                std::optional<std::int64_t> lineLimit) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  lastSuggestionUpdateTime = now();
  auto found = filespace(fileURL);
  if (!found) return std::nullopt;

  // The exchange empties the slot as it reads it, so the same chat suggestion can't be accepted
  // twice. This path ignores the editor settings and the line limit, and leaves the suggestion
  // list in place.
  if (auto chat = std::exchange(found->chatSuggestion, std::nullopt)) {
    const CodeSuggestion accepted = *chat;
    notify([accepted](SuggestionServiceType& service) {
      return service.notifyAccepted(accepted, std::nullopt);
    });
    return chat;
  }
  const auto* current = found->currentSuggestion();
  if (!current) return std::nullopt;

  if (editor) found->takeEditorSettings(*editor);
  // Copied while the pointer is valid, since the list is cleared before the function returns it.
  const CodeSuggestion suggestion = *current;
  std::vector<CodeSuggestion> others = found->suggestions();
  // Removes only the accepted entry: with A, B, C and index 1, the service hears that A and C were
  // rejected.
  others.erase(others.begin() + found->suggestionIndex());
  const auto text = acceptedText(suggestion.text, lineLimit);
  notify([suggestion, text, others](SuggestionServiceType& service) {
    return reportAccepted(&service, suggestion, text, others);
  });
  found->clearSuggestions(true);
  found->chatSuggestion = std::nullopt;
  return suggestion;
}

}  // namespace tarvix::service
