// The commands' jobs: the fire-and-forget request, and Accept's operation under its time limit.
#include "TarvixExtension/Commands.h"

#include "TarvixExtension/EditorBufferExchange.h"

namespace tarvix::extension {

namespace {

Task<void> sendAndDrop(CommandEnvironment environment, EditorRequest request,
                       std::shared_ptr<XCSourceEditorCommandInvocation> invocation) {
  try {
    auto service = environment.service();
    // Read now, after the editor got its completion: the buffer is still the one it handed over.
    auto content = editorContent(*invocation);
    requireEncodable(content);
    auto sending = (service.*request)(content);
    auto answer = co_await std::move(sending);
    (void)answer;
  } catch (...) {
    // A missing service, a broken connection or an error answer only ends the job.
  }
}

Task<void> acceptOperation(CommandEnvironment environment,
                           std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
                           std::shared_ptr<InvocationCompletion> completion) {
  auto service = environment.service();
  auto content = editorContent(*invocation);
  requireEncodable(content);
  auto asking = service.getSuggestionAcceptedCode(content);
  auto answer = co_await std::move(asking);
  if (answer) checkUpdatedContent(invocation->buffer(), *answer);
  // The answer may land just as the limit passes: whoever claims first completes, and a buffer is
  // only written by the one that will report success.
  if (!completion->claim()) co_return;
  if (answer) applyUpdatedContent(*invocation, *answer);
  completion->complete(std::nullopt);
}

Task<void> accept(CommandEnvironment environment, std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
                  std::shared_ptr<InvocationCompletion> completion) {
  auto operation = acceptOperation(std::move(environment), std::move(invocation), completion);
  auto limited = completeWithinLimit(kAcceptTimeLimitSeconds, std::move(operation), std::move(completion));
  co_await std::move(limited);
}

}  // namespace

void FireAndForgetCommand::perform(std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
                                   XCSourceEditorCompletionHandler completionHandler) {
  completionHandler(std::nullopt);
  spawn(environment_.executor, sendAndDrop(environment_, request_, std::move(invocation)));
}

void AcceptSuggestionCommand::perform(std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
                                      XCSourceEditorCompletionHandler completionHandler) {
  auto completion = std::make_shared<InvocationCompletion>(std::move(completionHandler));
  spawn(environment_.executor, accept(environment_, std::move(invocation), std::move(completion)));
}

std::shared_ptr<XCSourceEditorCommand> makeCommand(const std::string& commandClassName,
                                                   const CommandEnvironment& environment) {
  const std::vector<std::shared_ptr<XCSourceEditorCommand>> all{
      std::make_shared<GetSuggestionsCommand>(environment),
      std::make_shared<AcceptSuggestionCommand>(environment),
      std::make_shared<RejectSuggestionCommand>(environment),
      std::make_shared<NextSuggestionCommand>(environment),
      std::make_shared<PreviousSuggestionCommand>(environment),
      std::make_shared<ChatWithSelectionCommand>(environment),
      std::make_shared<PromptToCodeCommand>(environment)};
  for (const auto& command : all) {
    if (dynamic_cast<const CommandType&>(*command).commandClassName() == commandClassName) return command;
  }
  return nullptr;
}

}  // namespace tarvix::extension
