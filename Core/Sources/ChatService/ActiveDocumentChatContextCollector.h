// `ActiveDocumentChatContextCollector`: the chat's one context collector. On every collection it
// refreshes its copy of the active document's context from Xcode's focused editor; for the scopes
// "code"/"c" it describes the file and the focused code with its scopes and line annotations and
// offers functions that move the focus, for "file"/"f" the file alone.
//
// One per process (in `sharedChatContextCollectors()`), so its stored context outlives chat panels.
// The stored context is behind a mutex that no await ever holds: a collection or a function call
// is a few exclusive accesses, each a copy in or out or one move in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ActiveDocumentContext/ActiveDocumentContext.h"
#include "ChatService/ChatContextCollector.h"

namespace tarvix {

/// "CursorRange(start: {4, 0}, end: {9, 12})".
std::string rangeText(const CursorRange& range);

class ActiveDocumentChatContextCollector final
    : public ChatContextCollector,
      public std::enable_shared_from_this<ActiveDocumentChatContextCollector> {
 public:
  /// What a function asks of the stored context: refuse (fail without touching it), stay where it
  /// is, or move the focus to the code containing `range`.
  struct FocusMove {
    bool refused = false;
    std::optional<CursorRange> range;
  };

  static std::shared_ptr<ActiveDocumentChatContextCollector> make();

  /// No context without a focused editor (the stored one stays); otherwise the stored context is
  /// refreshed whatever the scopes, and "code"/"c" or "file"/"f" give the prompt (and functions).
  std::optional<ChatContext> collectContext(const std::vector<ChatMessage>& history,
                                            const std::set<std::string>& scopes,
                                            const std::string& content) override;

  /// A copy of the stored context.
  std::optional<ActiveDocumentContext> activeDocumentContext() const;
  /// Moves the stored context's focus as `target` decides, in place; then the focused code's range,
  /// or none when there is no stored context, the move was refused or no focused context is left.
  std::optional<CursorRange> moveFocus(const std::function<FocusMove(const ActiveDocumentContext&)>& target);

  /// The system-prompt text describing the context.
  static std::string contextPrompt(const ActiveDocumentContext& context);

 private:
  ActiveDocumentChatContextCollector() = default;

  mutable std::mutex mutex_;
  std::optional<ActiveDocumentContext> activeDocumentContext_;
};

/// The result of the three focus functions: the range now shown.
struct FocusRangeResult final : ChatGPTFunctionResult {
  explicit FocusRangeResult(CursorRange range) : range(range) {}
  CursorRange range;
  /// "Editing Document Context is updated to display code at <range text>."
  std::string readableText() const override;
};

/// The error of the three focus functions; its text is their failure text.
class FocusFunctionError : public std::runtime_error {
 public:
  explicit FocusFunctionError(const std::string& description) : std::runtime_error(description) {}
  std::optional<std::string> errorDescription() const { return what(); }
};

/// No arguments: any JSON object.
struct NoFunctionArguments {
  static NoFunctionArguments fromJSON(const JSONDecoder& decoder);
};

/// The shared shape of the focus functions: a start report, the move, then "Looking at <range>."
/// or the failure text (reported, then thrown as `FocusFunctionError`). By default a function takes
/// no arguments and reports "Finding the focused code.." before and at the start.
template <class Arguments>
class FocusFunction : public TypedChatGPTFunction<Arguments, FocusRangeResult> {
 public:
  using Result = FocusRangeResult;
  using E = FocusFunctionError;

  explicit FocusFunction(std::weak_ptr<ActiveDocumentChatContextCollector> contextCollector)
      : contextCollector_(std::move(contextCollector)) {}

  JSONSchemaValue parametersSchema() const override;
  Task<void> prepareToInvoke() override;
  void setReportProgress(ChatGPTFunction::ReportProgress reportProgress) override {
    reportProgress_ = std::move(reportProgress);
  }
  const std::weak_ptr<ActiveDocumentChatContextCollector>& contextCollector() const {
    return contextCollector_;
  }
  Task<Result> call(Arguments arguments) override;

 protected:
  Task<void> report(std::string text) const;
  virtual std::string startText(const Arguments& arguments) const;
  virtual ActiveDocumentChatContextCollector::FocusMove target(
      const Arguments& arguments, const ActiveDocumentContext& context) const = 0;
  virtual std::string successText(const CursorRange& range) const;
  virtual std::string failureText() const { return "Failed to move to focused code."; }

 private:
  static Task<Result> run(const FocusFunction* self, Arguments arguments);

  ChatGPTFunction::ReportProgress reportProgress_ = &ChatGPTFunction::noProgress;
  std::weak_ptr<ActiveDocumentChatContextCollector> contextCollector_;
};

/// "expandFocusRange": the focus widens to the focused context's whole enclosing scope.
class ExpandFocusRangeFunction final : public FocusFunction<NoFunctionArguments> {
 public:
  using Arguments = NoFunctionArguments;
  using FocusFunction::FocusFunction;
  std::string name() const override { return "expandFocusRange"; }
  std::string description() const override;

 private:
  ActiveDocumentChatContextCollector::FocusMove target(const Arguments&,
                                                       const ActiveDocumentContext& context) const override;
  std::string failureText() const override { return "Failed to expand focused code."; }
};

/// "moveToFocusedCode": the focus goes back to the selection.
class MoveToFocusedCodeFunction final : public FocusFunction<NoFunctionArguments> {
 public:
  using Arguments = NoFunctionArguments;
  using FocusFunction::FocusFunction;
  std::string name() const override { return "moveToFocusedCode"; }
  std::string description() const override;

 private:
  ActiveDocumentChatContextCollector::FocusMove target(const Arguments&,
                                                       const ActiveDocumentContext& context) const override;
};

struct MoveToCodeAroundLineArguments {
  /// Zero-based; required and integral.
  std::int64_t line = 0;
  static MoveToCodeAroundLineArguments fromJSON(const JSONDecoder& decoder);
};

/// "getCodeAtLine": the focus moves to the code around a line of the document; a line outside the
/// document is refused and leaves the stored context as it was.
class MoveToCodeAroundLineFunction final : public FocusFunction<MoveToCodeAroundLineArguments> {
 public:
  using Arguments = MoveToCodeAroundLineArguments;
  using FocusFunction::FocusFunction;
  std::string name() const override { return "getCodeAtLine"; }
  std::string description() const override;
  JSONSchemaValue parametersSchema() const override;
  Task<void> prepareToInvoke() override;

 private:
  std::string startText(const Arguments& arguments) const override;
  ActiveDocumentChatContextCollector::FocusMove target(const Arguments& arguments,
                                                       const ActiveDocumentContext& context) const override;
  std::string successText(const CursorRange& range) const override;
};

}  // namespace tarvix
