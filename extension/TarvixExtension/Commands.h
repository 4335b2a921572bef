// The extension's editor-menu commands. Each takes the buffer the editor hands it, turns it into an
// `EditorContent` and sends it to the service; only Accept waits for the answer and writes it into
// the buffer, within a limit of 7 seconds. The others complete at once and drop the answer and any
// failure: the user sees their outcome in the service's own windows.
//
// The titles and identifiers are a contract: the service presses "采纳推荐" in the editor's menu and
// the host app writes key bindings for the identifiers ("Tarvix." and the class name).
#pragma once

#include "Concurrency/Concurrency.h"
#include "XPCClient/AsyncXPCService.h"
#include "XcodeKit/SourceEditorCommand.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix::extension {

/// The module's name, the first part of every command's class name.
inline constexpr char kModuleName[] = "Tarvix";
inline constexpr double kAcceptTimeLimitSeconds = 7.0;

/// What the commands run with: the client (`getService()` in the program) and the executor of their
/// jobs (the shared pool in the program).
struct CommandEnvironment {
  std::function<AsyncXPCService()> service = [] { return getService(); };
  ExecutorRef executor = sharedPool();
};

class CommandType {
 public:
  virtual ~CommandType() = default;
  /// The module name and the class name joined by a point.
  virtual std::string commandClassName() const { return std::string(kModuleName) + "." + className(); }
  virtual std::string identifier() const { return commandClassName(); }
  /// The title in the editor's menu.
  virtual std::string name() const = 0;

 protected:
  virtual std::string className() const = 0;
};

using EditorRequest = Task<std::optional<UpdatedContent>> (AsyncXPCService::*)(const EditorContent&) const;

/// Completes at once with no error, then sends its request from a job of its own.
class FireAndForgetCommand : public XCSourceEditorCommand, public CommandType {
 public:
  void perform(std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
               XCSourceEditorCompletionHandler completionHandler) override;

 protected:
  FireAndForgetCommand(CommandEnvironment environment, EditorRequest request)
      : environment_(std::move(environment)), request_(request) {}

 private:
  CommandEnvironment environment_;
  EditorRequest request_;
};

#define TARVIX_FIRE_AND_FORGET_COMMAND(Class, title, request)                        \
  class Class final : public FireAndForgetCommand {                                  \
   public:                                                                           \
    explicit Class(CommandEnvironment environment = {})                              \
        : FireAndForgetCommand(std::move(environment), &AsyncXPCService::request) {} \
    std::string name() const override { return title; }                              \
                                                                                     \
   protected:                                                                        \
    std::string className() const override { return #Class; }                        \
  };

TARVIX_FIRE_AND_FORGET_COMMAND(GetSuggestionsCommand, "获取推荐", getSuggestedCode)
TARVIX_FIRE_AND_FORGET_COMMAND(RejectSuggestionCommand, "不予采纳", getSuggestionRejectedCode)
TARVIX_FIRE_AND_FORGET_COMMAND(NextSuggestionCommand, "下一条", getNextSuggestedCode)
TARVIX_FIRE_AND_FORGET_COMMAND(PreviousSuggestionCommand, "上一条", getPreviousSuggestedCode)
TARVIX_FIRE_AND_FORGET_COMMAND(ChatWithSelectionCommand, "打开聊天", chatWithSelection)
TARVIX_FIRE_AND_FORGET_COMMAND(PromptToCodeCommand, "自然语言生成代码", promptToCode)

#undef TARVIX_FIRE_AND_FORGET_COMMAND

/// Sends the accept request and applies the answer within the time limit; completes once, when the
/// answer was applied (or was none), or with the error: the limit's, the service's, the connection's,
/// or that of an answer that does not fit the buffer. A failed Accept leaves the buffer unchanged.
class AcceptSuggestionCommand final : public XCSourceEditorCommand, public CommandType {
 public:
  explicit AcceptSuggestionCommand(CommandEnvironment environment = {})
      : environment_(std::move(environment)) {}
  void perform(std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
               XCSourceEditorCompletionHandler completionHandler) override;
  std::string name() const override { return "采纳推荐"; }

 protected:
  std::string className() const override { return "AcceptSuggestionCommand"; }

 private:
  CommandEnvironment environment_;
};

/// The command of a class name ("Tarvix.AcceptSuggestionCommand"), null for an unknown one.
std::shared_ptr<XCSourceEditorCommand> makeCommand(const std::string& commandClassName,
                                                   const CommandEnvironment& environment = {});

}  // namespace tarvix::extension
