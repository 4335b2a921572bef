/*
 * Stands in for the suggestion command handler: each command is stored with its editor content and
 * id, and a task with a prepared result is returned. The record is made during the call itself,
 * before the task is awaited. Handlers from one factory share a `Log`, through which a test sets
 * the outcome of accepting a suggestion beforehand and reads or awaits the calls afterwards.
 */
#include "ServiceTesting/RecordingSuggestionCommandHandler.h"

#include "Logger/Logger.h"

namespace tarvix {

namespace {
constexpr std::size_t kKeptCalls = 1000;

Task<void> nothing() {
  co_return;
}
// A failure takes precedence over the content. As this is a coroutine, the exception reaches
// whoever awaits the task, not the code that called the command.
Task<std::optional<UpdatedContent>> answer(std::optional<UpdatedContent> content,
                                           std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
  co_return content;
}
}  // namespace

std::vector<RecordingSuggestionCommandHandler::Call> RecordingSuggestionCommandHandler::Log::calls() const {
  std::lock_guard lock(mutex);
  return recorded;
}

// Works on the copy from `calls()`, so the lock is not held while the names are gathered.
std::vector<std::string> RecordingSuggestionCommandHandler::Log::operations() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.operation);
  return names;
}

// Counts all calls kept since the log was made, not those since this wait began. `count` must not
// exceed 1000, since `record` keeps no more than that.
bool RecordingSuggestionCommandHandler::Log::waitForCalls(std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  return MainExecutor::shared()->runUntil([&] { return calls().size() >= count; }, timeout);
}

void RecordingSuggestionCommandHandler::Log::setAcceptAnswer(std::optional<UpdatedContent> answer) {
  std::lock_guard lock(mutex);
  acceptAnswer = std::move(answer);
}

// Stays in force for later accepts and hides any answer set; a null pointer clears it.
void RecordingSuggestionCommandHandler::Log::setAcceptFailure(std::exception_ptr failure) {
  std::lock_guard lock(mutex);
  acceptFailure = std::move(failure);
}

SuggestionCommandHandlerFactory RecordingSuggestionCommandHandler::factory(std::shared_ptr<Log> log) {
  return [log] { return std::make_shared<RecordingSuggestionCommandHandler>(log); };
}

// `id` is moved in last and is given by `customCommand` alone. The lock is released on return,
// which `acceptSuggestion` relies on to take it again.
void RecordingSuggestionCommandHandler::record(std::string operation, EditorContent editor, std::string id) {
  Logger::service().debug("Command handler stand-in: " + operation);
  std::lock_guard lock(log_->mutex);
  // A long test or benchmark run keeps the latest calls only.
  if (log_->recorded.size() >= kKeptCalls) log_->recorded.erase(log_->recorded.begin());
  log_->recorded.push_back({std::move(operation), std::move(editor), std::move(id)});
}

Task<void> RecordingSuggestionCommandHandler::presentSuggestions(EditorContent editor) {
  record("presentSuggestions", std::move(editor));
  return nothing();
}
Task<void> RecordingSuggestionCommandHandler::presentNextSuggestion(EditorContent editor) {
  record("presentNextSuggestion", std::move(editor));
  return nothing();
}
Task<std::optional<UpdatedContent>> RecordingSuggestionCommandHandler::presentPreviousSuggestion(
    EditorContent editor) {
  record("presentPreviousSuggestion", std::move(editor));
  return answer(std::nullopt, nullptr);
}
Task<std::optional<UpdatedContent>> RecordingSuggestionCommandHandler::acceptSuggestion(
    EditorContent editor) {
  record("acceptSuggestion", std::move(editor));
  std::lock_guard lock(log_->mutex);
  // Both values are copied into the task while the lock is held, so a later `setAcceptAnswer` or
  // `setAcceptFailure` affects the next accept and not this one.
  return answer(log_->acceptAnswer, log_->acceptFailure);
}
Task<void> RecordingSuggestionCommandHandler::rejectSuggestion(EditorContent editor) {
  record("rejectSuggestion", std::move(editor));
  return nothing();
}
Task<std::optional<UpdatedContent>> RecordingSuggestionCommandHandler::presentRealtimeSuggestions(
    EditorContent editor) {
  record("presentRealtimeSuggestions", std::move(editor));
  return answer(std::nullopt, nullptr);
}
Task<void> RecordingSuggestionCommandHandler::chatWithSelection(EditorContent editor) {
  record("chatWithSelection", std::move(editor));
  return nothing();
}
Task<void> RecordingSuggestionCommandHandler::promptToCode(EditorContent editor) {
  record("promptToCode", std::move(editor));
  return nothing();
}
Task<void> RecordingSuggestionCommandHandler::customCommand(std::string id, EditorContent editor) {
  record("customCommand", std::move(editor), std::move(id));
  return nothing();
}

}  // namespace tarvix
