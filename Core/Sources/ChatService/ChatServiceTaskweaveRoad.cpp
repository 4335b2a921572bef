// The road of a question that the Taskweave agent answers: the question and an empty answer go into
// the conversation, the agent service starts a conversation for them, and every change it reports
// replaces the answer's status, text and panel sections. The reports are applied in the order in
// which the agent made them, through one queue per chat service.
#include "ChatService/ChatService.h"
#include "ChatService/ChatServiceSteps.h"
#include "Foundation/RequiredOutput.h"
#include "Taskweave/Service.h"
#include "Taskweave/TaskweaveActor.h"

#include <cassert>

namespace tarvix {

namespace {

using Status = ChatMessage::MessageStatus;
using Type = ChatMessage::MessageType;

constexpr std::string_view kInProgress = "inProgress";

// No editor content gives no value, while a blank selection gives an empty string; makeCodeBlock
// turns both into no code block.
std::optional<std::string> taskweaveSelectedCode(const std::optional<EditorInformation>& editor) {
  if (!editor || !editor->editorContent) return std::nullopt;
  return chat_steps::trimmed(editor->editorContent->selectedContent(), true);
}

// Searches from the back. It has to be called before the new answer is appended, or it would
// return that answer's own number.
std::optional<std::int64_t> newestAssistantIntId(const std::vector<ChatMessage>& history) {
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (entry->role == ChatMessage::Role::assistant) return entry->intId;
  }
  return std::nullopt;
}

}  // namespace

// Must run on ChatServiceActor, and throws CancellationError before changing anything if a reply
// is already being received. The answer's text does not come back through this call: it arrives
// through didUpdateConversation and the update queue. A failed start is first written into the
// answer and then rethrown.
Task<void> ChatService::sendTaskweaveMessage(std::string content, std::string agent,
                                             std::optional<std::string> slash,
                                             std::vector<KnowledgeList> knowledgeList,
                                             std::optional<ChatMessage> message, bool intentRecognition) {
  assert(ChatServiceActor::isIsolated());
  if (isReceivingMessage.get()) throw CancellationError();
  auto self = shared_from_this();
  // The editor is read before the first suspension, so the code block holds the selection at the
  // moment of asking, not one made while the memory is visited.
  const auto editor = editorInformation();
  std::optional<std::string> language;
  if (editor) language = chat_steps::languageName(*editor);
  const auto codeBlock = chat_steps::makeCodeBlock(taskweaveSelectedCode(editor), language);

  auto history = co_await chat_steps::history(memory_);
  const auto numbering = chat_steps::numbering(history);
  // A given message, as on a resend, is appended with its stored id, number and text; only its
  // intent flag is replaced by the argument.
  ChatMessage user =
      message ? *message
              : ChatMessage(chat_steps::newUUIDString(), ChatMessage::Role::user, Status::success,
                            Type::thirdParty, content, std::nullopt, std::nullopt, "", numbering.last + 1,
                            std::nullopt, numbering.conversationId, agent, slash, knowledgeList);
  user.intentRecognition = intentRecognition;
  co_await chat_steps::appendMessage(memory_, user);
  isReceivingMessage.set(true);

  std::string repoId;
  if (const auto client = agentClient()) {
    // The repository id is optional: if computing it fails, the error is printed and the question
    // goes on with an empty id.
    try {
      auto request = client->computeRepoId();
      repoId = co_await std::move(request);
    } catch (const std::exception& error) {
      printRequiredLine(error.what());
    }
  }

  // Read again because the history may have changed during the awaits since the first read.
  auto current = co_await chat_steps::history(memory_);
  const auto previousMessageId = newestAssistantIntId(current);
  const auto replyId = chat_steps::newUUIDString();
  // The id is made current before the agent starts, because applyTaskweaveUpdate compares the
  // answer's chatId with it. This also clears pieces left in the queue by an earlier reply.
  streamQueue_->beginReply(replyId);
  // The question takes last + 1 and the answer last + 2. The agent is given this number, and its
  // reports come back with it as messageId.
  const std::int64_t replyIntId = numbering.last + 2;
  ChatMessage reply(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::inProgress,
                    Type::thirdParty, std::string(), std::nullopt, std::nullopt, replyId, replyIntId,
                    user.intId, numbering.conversationId, agent, slash, std::nullopt);
  co_await chat_steps::appendMessage(memory_, std::move(reply));

  std::shared_ptr<Taskweave::Conversation> conversation;
  std::exception_ptr failure;
  // co_await is not allowed inside a catch handler, so the exception is stored here and dealt with
  // after the block.
  try {
    auto start = runOn(TaskweaveActor::executor(),
                       taskweave_->startConversation(content, slash.value_or(""), agent, codeBlock, repoId,
                                                     replyIntId, previousMessageId, numbering.conversationId,
                                                     knowledgeList, intentRecognition));
    conversation = co_await std::move(start);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The answer fails behind the reports the conversation made before it gave up.
    std::string description = "Unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      description = error.what();
    } catch (...) {
    }
    // The promise lets this coroutine wait until the queue has reached the failure. If two reports
    // are still queued, both are applied first and the failure third, so neither can overwrite the
    // failed status afterwards.
    auto applied = std::make_shared<Promise<void>>();
    auto done = applied->future();
    taskweaveUpdates_.send(TaskweaveUpdate{replyIntId, "failed", description, std::nullopt, std::nullopt,
                                           replyId, std::move(applied)});
    // If the update is discarded unapplied, its promise breaks and the wait ends; the agent's
    // original error is still the one rethrown.
    try {
      co_await done;
    } catch (const BrokenPromiseError&) {
    }
    std::rethrow_exception(failure);
  }

  // The agent's conversation id is stored on the answer. While that answer is the last entry,
  // numbering hands the id to the next question, which thereby continues the same conversation.
  if (conversation && conversation->conversationId) {
    const auto conversationId = conversation->conversationId;
    auto change = [conversationId](ChatMessage& entry) { entry.conversationId = conversationId; };
    auto update = chat_steps::updateMessage(memory_, replyIntId, std::move(change));
    co_await std::move(update);
  }
  chat_steps::addTelemetryEvent("chatTaskweave", content);
}

// Only queues the report and leaves the memory alone, so the order of the calls is the order of
// the changes. What arrives as `error` becomes the update's text and so the answer's content. The
// two empty fields at the end mark an ordinary report rather than a failed start.
void ChatService::didUpdateConversation(std::int64_t messageId, const std::string& status,
                                        const std::string& error,
                                        const std::optional<std::vector<JSON>>& sections,
                                        const std::optional<std::string>& adoptUuid,
                                        const std::shared_ptr<TaskweaveService>&) {
  taskweaveUpdates_.send(
      TaskweaveUpdate{messageId, status, error, sections, adoptUuid, std::nullopt, nullptr});
}

// Holds the service weakly while waiting, so this loop does not keep it alive, and ends when the
// channel closes or the service is gone. Awaiting each update before taking the next keeps two
// changes from overlapping.
Task<void> ChatService::applyTaskweaveUpdates(Weak weak, ChannelReceiver<TaskweaveUpdate> updates) {
  while (true) {
    auto next = co_await updates.next();
    if (!next) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await applyTaskweaveUpdate(std::move(self), std::move(*next));
  }
}

Task<void> ChatService::applyTaskweaveUpdate(Self self, TaskweaveUpdate update) {
  if (update.failedReplyId) {
    // A failure is written only while its reply is still the current one; after a stop or a newer
    // reply the entry stays as it is.
    if (self->streamQueue_->currentStreamChatId() == *update.failedReplyId) {
      auto change = [description = update.text](ChatMessage& message) {
        // Text already received is kept: a partial answer stays and is marked failed, and the
        // error description fills only an empty one.
        if (message.content().value_or("").empty()) message.setContent(description);
        message.setStatus(Status::failed);
      };
      auto fail = chat_steps::updateMessage(self->memory_, update.messageId, std::move(change));
      co_await std::move(fail);
      self->endReply();
    }
    // Fulfilled even when the failure was not written, because sendTaskweaveMessage is waiting for
    // it and would otherwise hang.
    update.applied->setValue();
    co_return;
  }
  auto history = co_await chat_steps::history(self->memory_);
  const auto* entry = chat_steps::firstWithIntId(history, update.messageId);
  const auto current = self->streamQueue_->currentStreamChatId();
  // Example: an entry with chatId A is skipped while B is current, so a late report cannot end the
  // newer reply below.
  if (entry && !current.empty() && entry->chatId != current) co_return;  // an earlier reply's

  // A status string that matches no MessageStatus counts as failed.
  const auto status = fromRawValue<Status>(std::string_view(update.status)).value_or(Status::failed);
  auto change = [status, text = update.text, sections = update.sections,
                 adoptUuid = update.adoptUuid](ChatMessage& message) {
    message.setStatus(status);
    // Each report replaces the whole text and the sections, so one without sections removes those
    // shown before.
    message.setContent(text);
    message.dynamicSections = sections;
    // The entry's id may change here; later reports still find it, since they look it up by intId.
    if (adoptUuid) message.id = *adoptUuid;
  };
  co_await chat_steps::updateMessage(self->memory_, update.messageId, std::move(change));
  // Compares the raw string, so an unknown status ends the reply as well. The flag check avoids
  // ending a reply that was already stopped.
  if (update.status != kInProgress && self->isReceivingMessage.get()) self->endReply();
}

}  // namespace tarvix
