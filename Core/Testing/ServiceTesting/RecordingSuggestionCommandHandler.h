// For tests: a stand-in for the suggestion command handler that records each operation with its editor
// record (and command id) and answers what it was told to, so that a test sees what the XPC server and
// the service's editor actions hand on.
#pragma once

#include "Service/SuggestionCommandHandler.h"

#include <mutex>
#include <vector>

namespace tarvix {

class RecordingSuggestionCommandHandler final : public SuggestionCommandHandler {
 public:
  struct Call {
    std::string operation;
    EditorContent editor;
    std::string id;
  };
  /// What every handler made by `factory` shares: the calls, and the answers to give.
  struct Log {
    std::vector<Call> calls() const;
    std::vector<std::string> operations() const;
    /// Waits, on the main executor, until `count` calls were recorded.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void setAcceptAnswer(std::optional<UpdatedContent> answer);
    /// The accept operation fails with this instead (a failed workspace lookup, say).
    void setAcceptFailure(std::exception_ptr failure);

    mutable std::mutex mutex;
    std::vector<Call> recorded;
    std::optional<UpdatedContent> acceptAnswer;
    std::exception_ptr acceptFailure;
  };

  explicit RecordingSuggestionCommandHandler(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  static SuggestionCommandHandlerFactory factory(std::shared_ptr<Log> log);

  Task<void> presentSuggestions(EditorContent editor) override;
  Task<void> presentNextSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> presentPreviousSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> acceptSuggestion(EditorContent editor) override;
  Task<void> rejectSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> presentRealtimeSuggestions(EditorContent editor) override;
  Task<void> chatWithSelection(EditorContent editor) override;
  Task<void> promptToCode(EditorContent editor) override;
  Task<void> customCommand(std::string id, EditorContent editor) override;

 private:
  void record(std::string operation, EditorContent editor, std::string id = {});
  std::shared_ptr<Log> log_;
};

}  // namespace tarvix
