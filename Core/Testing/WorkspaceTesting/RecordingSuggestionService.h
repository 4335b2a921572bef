// A suggestion service that records every operation it is asked for and answers get-suggestions
// from a list of scripted answers, each possibly held back until the test releases it.
#pragma once

#include "SuggestionService/SuggestionServiceType.h"

#include <deque>
#include <mutex>

namespace tarvix::testing {

// Calls and scripted answers share one mutex. Each get-suggestions call uses up the oldest script;
// when none is left it answers an empty list at once.
class RecordingSuggestionService final : public SuggestionServiceType {
 public:
  // Fields that an operation has no value for stay empty: `notifyShown` fills `suggestions` with
  // one element, `didOpenDocument` only `url`.
  struct Call {
    std::string operation;
    std::filesystem::path url;
    std::vector<CodeSuggestion> suggestions;
    std::optional<std::string> acceptedContent;
    std::vector<TarvixNeighborSnippet> snippets;
  };

  /// The next get-suggestions answers this (or fails with `failure`), once `release` is set.
  std::shared_ptr<Promise<void>> script(std::vector<CodeSuggestion> answer,
                                        std::exception_ptr failure = nullptr, bool held = false) {
    std::lock_guard lock(mutex_);
    auto gate = std::make_shared<Promise<void>>();
    // Without `held` the gate is open from the start and the answer does not wait. With it, the
    // test must set the returned promise, or the call never finishes.
    if (!held) gate->setValue();
    answers_.push_back({std::move(answer), std::move(failure), gate});
    return gate;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Does not lock, because `calls()` does so and returns a copy to filter.
  std::vector<Call> calls(const std::string& operation) const {
    std::vector<Call> matching;
    for (auto& call : calls()) {
      if (call.operation == operation) matching.push_back(call);
    }
    return matching;
  }

  Task<std::vector<CodeSuggestion>> getSuggestions(std::filesystem::path fileURL, std::string, CursorPosition,
                                                   std::string, std::int64_t, std::int64_t, bool, bool,
                                                   std::vector<TarvixNeighborSnippet> snippets) override {
    // Stays without gate and failure when nothing is scripted, which `answerWhenReleased` turns
    // into an immediate empty list.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any waiting, so a test can see the call while its answer is still held.
      calls_.push_back({"getSuggestions", fileURL, {}, {}, snippets});
      if (!answers_.empty()) {
        // The script is bound to the call here, not on release: with two held scripts the first
        // call gets the first answer even if the second gate opens earlier.
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    return answerWhenReleased(std::move(answer));
  }
  Task<void> notifyAccepted(CodeSuggestion suggestion, std::optional<std::string> accepted) override {
    return record({"notifyAccepted", {}, {std::move(suggestion)}, std::move(accepted)});
  }
  Task<void> notifyShown(CodeSuggestion suggestion) override {
    return record({"notifyShown", {}, {suggestion}});
  }
  Task<void> notifyRejected(std::vector<CodeSuggestion> suggestions) override {
    return record({"notifyRejected", {}, std::move(suggestions)});
  }
  // The document's text is dropped; only the URL can be checked.
  Task<void> didOpenDocument(std::filesystem::path url, std::string) override {
    return record({"didOpenDocument", url});
  }
  Task<void> didChangeDocument(std::filesystem::path url, std::string) override {
    return record({"didChangeDocument", url});
  }
  Task<void> didCloseDocument(std::filesystem::path url) override {
    return record({"didCloseDocument", url});
  }
  Task<void> didSaveDocument(std::filesystem::path url) override { return record({"didSaveDocument", url}); }
  Task<void> didOpenWorkspace(std::filesystem::path url) override {
    return record({"didOpenWorkspace", url});
  }
  Task<void> didCloseWorkspace(std::filesystem::path url) override {
    return record({"didCloseWorkspace", url});
  }
  Task<void> cancelRequest() override { return record({"cancelRequest"}); }
  Task<void> terminate() override { return record({"terminate"}); }

 private:
  struct Answer {
    std::vector<CodeSuggestion> suggestions;
    std::exception_ptr failure;
    std::shared_ptr<Promise<void>> gate;
  };
  // Static and given the answer by value, so the waiting coroutine owns its gate and needs neither
  // the service nor its lock.
  static Task<std::vector<CodeSuggestion>> answerWhenReleased(Answer answer) {
    if (answer.gate) {
      auto released = answer.gate->future();
      co_await released;
    }
    // Comes after the gate, so a held failure is also thrown only on release. A failure wins over
    // suggestions scripted with it.
    if (answer.failure) std::rethrow_exception(answer.failure);
    co_return answer.suggestions;
  }
  // An ordinary function rather than a coroutine, so the call is listed as soon as the operation
  // is called, even if nobody awaits the task.
  Task<void> record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return done();
  }
  static Task<void> done() { co_return; }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
};

}  // namespace tarvix::testing
