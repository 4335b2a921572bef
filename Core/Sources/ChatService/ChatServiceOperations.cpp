// The conversation operations: stop, clear, delete, resend, custom commands, accepted code, feedback
// and the prompt and history operations.
#include "ChatService/ChatService.h"
#include "ChatService/ChatServiceSteps.h"
#include "ChatService/CustomCommandTemplateProcessor.h"
#include "Concurrency/ExecutorCheck.h"
#include "Preferences/UserDefaultsStore.h"
#include "Taskweave/TaskweaveActor.h"

namespace tarvix {

namespace {

using Status = ChatMessage::MessageStatus;

// resendMessage compares these names with an entry's stored agent to choose the sending path; a
// name matching neither goes to sendPluginMessage.
constexpr std::string_view kBuiltInAgent = "Tarvix";
constexpr std::string_view kTaskweaveAgent = "Taskweave";

// Read from the preferences at each call rather than cached, so a changed default takes effect the
// next time a prompt is reset.
std::string defaultSystemPrompt() {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::defaultChatSystemPrompt);
}

}  // namespace

// Cancels in a fixed order: agent client, engine, Taskweave. The strong `self` keeps the service
// alive across the suspensions. Errors derived from std::exception are absorbed for the engine and
// Taskweave, while one from the agent client's cancel passes to the caller and ends its remaining
// steps.
Task<void> ChatService::cancelOnEveryBackEnd(Self self) {
  if (const auto client = self->agentClient()) {
    auto cancel = client->cancelOngoingGeneration();
    co_await std::move(cancel);
  }
  std::shared_ptr<EngineLSPChatServiceType> engine;
  {
    // The lock covers only the copy of the pointer and is gone before the co_await below, since a
    // mutex must not stay locked across a suspension. The copy keeps the engine alive while its
    // cancel runs, even if the member is replaced meanwhile.
    std::lock_guard lock(self->engineMutex_);
    engine = self->engineService_;
  }
  if (engine) {
    bool cancelled = true;
    try {
      auto cancel = engine->cancelChat();
      co_await std::move(cancel);
    } catch (const std::exception&) {
      cancelled = false;
    }
    if (!cancelled) co_return;  // a failing engine cancel skips the Taskweave one
  }
  // Swallowing the error here lets the caller go on to clear its receiving flag and wake the
  // stream queue.
  try {
    auto cancel = runOn(TaskweaveActor::executor(), self->taskweave_->cancelConversations());
    co_await std::move(cancel);
  } catch (const std::exception&) {
  }
}

// An empty stream id means no reply is current, so the call changes nothing. The id is emptied
// again at the end, which makes a second stop after a finished one return at once.
Task<void> ChatService::stopReceivingMessage() {
  TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
  if (streamQueue_->currentStreamChatId().empty()) co_return;
  auto self = shared_from_this();
  co_await cancelOnEveryBackEnd(self);
  // Walks from the newest entry backwards and stops at the first one in progress. With success,
  // inProgress, success, the middle entry becomes canceled; with none in progress the history
  // stays as it is.
  auto cancelNewest = [](std::vector<ChatMessage>& history) {
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
      if (entry->status() != Status::inProgress) continue;
      entry->setStatus(Status::canceled);
      return;
    }
  };
  auto edit = chat_steps::editHistory(memory_, std::move(cancelNewest));
  co_await std::move(edit);
  isReceivingMessage.set(false);
  // Empties the stream id, drops the pieces not yet read and wakes the reader. With no current id,
  // appendIfCurrent refuses pieces that arrive late.
  streamQueue_->reset();
}

// The history is emptied before the back ends are cancelled, so the entries are gone even if a
// cancel throws.
Task<void> ChatService::clearHistory() {
  auto self = shared_from_this();
  auto empty = [](std::vector<ChatMessage>& history) { history.clear(); };
  auto edit = chat_steps::editHistory(memory_, std::move(empty));
  co_await std::move(edit);
  co_await cancelOnEveryBackEnd(self);
  isReceivingMessage.set(false);
  streamQueue_->wake();
}

Task<void> ChatService::resetPrompt() {
  systemPrompt.set(defaultSystemPrompt());
  extraSystemPrompt.set(std::string());
  setDefaultScopes();
  co_return;
}

// Removes each entry carrying `id`; an unknown id removes nothing. The id is captured by copy
// because the change is handed on to the memory, which runs it during its own visit.
Task<void> ChatService::deleteMessage(std::string id) {
  auto remove = [id](std::vector<ChatMessage>& history) {
    std::erase_if(history, [&id](const ChatMessage& entry) { return entry.id == id; });
  };
  auto edit = chat_steps::editHistory(memory_, std::move(remove));
  co_await std::move(edit);
}

// Finds the entry in a copy of the history and returns quietly when the id is unknown or the entry
// has no content. The stored agent decides the route, and the entry itself goes along as the
// message; sendTaskweaveMessage, for one, appends that entry instead of building a new one.
Task<void> ChatService::resendMessage(std::string id) {
  auto self = shared_from_this();
  auto history = co_await chat_steps::history(memory_);
  const auto found = std::find_if(history.begin(), history.end(),
                                  [&id](const ChatMessage& entry) { return entry.id == id; });
  if (found == history.end() || !found->content()) co_return;
  const ChatMessage entry = *found;
  const auto& content = *entry.content();
  if (!entry.agent) {
    // runOn puts the sending coroutine on ChatServiceActor whatever executor this one was started
    // on; sendTaskweaveMessage asserts that isolation.
    auto resend = runOn(ChatServiceActor::executor(), send(content, std::nullopt, std::nullopt, true, entry));
    co_await std::move(resend);
  } else if (*entry.agent == kBuiltInAgent) {
    auto resend = runOn(ChatServiceActor::executor(), send(content, entry.agent, entry.slash, false, entry));
    co_await std::move(resend);
  } else if (*entry.agent == kTaskweaveAgent) {
    // An entry stored without a knowledge list or intent flag is sent with an empty list and
    // false.
    auto resend = runOn(ChatServiceActor::executor(),
                        sendTaskweaveMessage(content, *entry.agent, entry.slash,
                                             entry.knowledgeList.value_or(std::vector<KnowledgeList>{}),
                                             entry, entry.intentRecognition.value_or(false)));
    co_await std::move(resend);
  } else {
    auto resend =
        runOn(ChatServiceActor::executor(), sendPluginMessage(content, *entry.agent, entry.slash, {}, entry));
    co_await std::move(resend);
  }
}

// An unknown id or absent content leaves both prompt and history untouched. Otherwise the entry's
// text replaces the extra prompt, and an assistant entry of type session with empty text is added
// to the conversation.
Task<void> ChatService::useMessageAsExtraSystemPrompt(std::string id) {
  auto history = co_await chat_steps::history(memory_);
  const auto found = std::find_if(history.begin(), history.end(),
                                  [&id](const ChatMessage& entry) { return entry.id == id; });
  if (found == history.end() || !found->content()) co_return;
  extraSystemPrompt.set(*found->content());
  ChatMessage session(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::success,
                      ChatMessage::MessageType::session, std::string(), std::nullopt, std::nullopt, "", 0,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto append = [session](std::vector<ChatMessage>& entries) { entries.push_back(session); };
  auto edit = chat_steps::editHistory(memory_, std::move(append));
  co_await std::move(edit);
}

void ChatService::mutateExtraSystemPrompt(std::string text) {
  extraSystemPrompt.set(std::move(text));
}

Task<void> ChatService::mutateHistory(std::function<void(std::vector<ChatMessage>&)> change) {
  co_await chat_steps::editHistory(memory_, std::move(change));
}

// No value restores the stored default, whereas an empty string is kept as an empty prompt.
void ChatService::mutateSystemPrompt(std::optional<std::string> text) {
  systemPrompt.set(text ? std::move(*text) : defaultSystemPrompt());
}

// Acts only on the ChatWithSelection feature. Both prompts are replaced before the send starts, so
// the question goes out under the command's own prompts.
Task<void> ChatService::handleCustomCommand(CustomCommand command) {
  const auto* chat = std::get_if<CustomCommand::Feature::ChatWithSelection>(&command.feature.value());
  if (!chat) co_return;
  auto self = shared_from_this();
  // A command without a system prompt gets the default, so the prompt of a previous command does
  // not carry over.
  mutateSystemPrompt(chat->systemPrompt ? std::optional<std::string>(
                                              CustomCommandTemplateProcessor().process(*chat->systemPrompt))
                                        : std::nullopt);
  // An absent flag counts as true: an extra prompt with no flag is processed and used, while the
  // same prompt with the flag false leaves the extra prompt empty.
  const bool useExtra = chat->useExtraSystemPrompt.value_or(true);
  extraSystemPrompt.set(useExtra && chat->extraSystemPrompt
                            ? CustomCommandTemplateProcessor().process(*chat->extraSystemPrompt)
                            : std::string());
  // The test is on the template before processing. A command without one still changes the
  // prompts, then ends without sending.
  if (!chat->prompt || chat->prompt->empty()) co_return;
  auto prompt = CustomCommandTemplateProcessor().process(*chat->prompt);
  std::optional<std::string> agent = command.agent;
  std::optional<std::string> slash = command.slash;
  auto sent = runOn(ChatServiceActor::executor(), send(std::move(prompt), agent, slash, false, std::nullopt));
  co_await std::move(sent);
}

// The editor is read at the time of the call, so caret and selection are those at acceptance.
// Without an agent client the report is dropped silently.
Task<void> ChatService::notifyChatCodeAccepted(std::string code, std::string answerId) {
  auto suggestion =
      chat_steps::acceptedCodeSuggestion(std::move(code), std::move(answerId), editorInformation());
  const auto client = agentClient();
  if (!client) co_return;
  auto report = client->notifyAccepted(std::move(suggestion), std::nullopt);
  co_await std::move(report);
}

// Feedback given while there is no agent client is dropped without an error; a failing request
// throws to the caller.
Task<void> ChatService::sendFeedback(
    std::string uuid, std::optional<std::string> chatId, std::optional<std::string> isLike,
    std::optional<TarvixLSPSuggestionServiceType::UserFeedback> userFeedback) {
  const auto client = agentClient();
  if (!client) co_return;
  auto request =
      client->modify(std::move(uuid), std::move(chatId), std::move(isLike), std::move(userFeedback));
  co_await std::move(request);
}

}  // namespace tarvix
