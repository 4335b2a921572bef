// The road of a question that a plug-in of the chat engine answers: the question and an empty answer
// go into the conversation, the engine link gets the query, and its update, finish and fail
// notices are queued for the stream worker, which applies them in order. A query that got no answer
// or an engine that stopped ends the answer failed, with what happened; a lost engine is dropped and
// the next question starts a new one. When the answer leaves
// progress it reports itself to the engine as generated code, and the engine's id becomes its id.
#include "ChatService/ChatService.h"
#include "ChatService/ChatServiceSteps.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"

namespace tarvix {

namespace {

using Status = ChatMessage::MessageStatus;
using Type = ChatMessage::MessageType;

// Without an editor only the empty line content is set. With an editor but no content, the path,
// file name and language are still filled in and the code fields stay unset.
CodeContextInfo codeContextOf(const std::optional<EditorInformation>& editor) {
  CodeContextInfo context;
  context.activeFileLineContent = "";
  if (!editor) return context;
  if (editor->editorContent) {
    context.selectedCode = chat_steps::trimmed(editor->editorContent->selectedContent(), true);
    context.activeFileContent = editor->editorContent->content;
  }
  const auto path = chat_steps::pathOfURL(editor->documentURL);
  context.activeFilePath = path;
  context.activeFileName = std::filesystem::path(path).filename().string();
  context.activeFileLanguage = chat_steps::languageName(*editor);
  return context;
}

// A queued step has to return a task even when the service is already gone; this is the one that
// does no work.
Task<void> nothing() {
  co_return;
}

}  // namespace

/// What the report step keeps from the moment of sending.
struct ChatService::PluginReport {
  std::string question;
  std::optional<std::string> documentPath;
  std::string agent;
  std::optional<std::string> slash;
};

std::shared_ptr<EngineLSPChatServiceType> ChatService::getEngineService() {
  // The lock covers both the check and the making, so two callers at once cannot each make an
  // engine. If no editor is focused this throws and stores nothing, and the next call tries again.
  // Once made, the link stays with the project root of that moment until it is dropped, whichever
  // project is focused later.
  std::lock_guard lock(engineMutex_);
  if (engineService_) return engineService_;
  const auto editor = editorInformation();
  if (!editor) throw EngineError::notReady();
  auto engine = options_.makeEngineService(chat_steps::pathOfURL(editor->projectRootURL), weak_from_this());
  engineService_ = engine;
  return engine;
}

Task<std::optional<std::vector<JSON>>> ChatService::fetchEngineWebViewInitData() {
  // The local pointer keeps the engine alive across the await, even if the service drops its link
  // meanwhile. Without a link or a focused editor, the error goes to the caller.
  auto engine = getEngineService();
  auto data = engine->fetchWebviewInitData();
  auto result = co_await std::move(data);
  co_return result;
}

Task<void> ChatService::sendPluginMessage(std::string content, std::string agent,
                                          std::optional<std::string> slash,
                                          std::vector<KnowledgeList> knowledgeList,
                                          std::optional<ChatMessage> message) {
  TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
  if (isReceivingMessage.get()) throw CancellationError();
  auto self = shared_from_this();
  const auto editor = editorInformation();
  // The context is built before the first await, so it describes the editor as it was when the
  // question was sent.
  auto context = codeContextOf(editor);

  auto history = co_await chat_steps::history(memory_);
  const auto numbering = chat_steps::numbering(history);
  ChatMessage user =
      message ? *message
              : ChatMessage(chat_steps::newUUIDString(), ChatMessage::Role::user, Status::success,
                            Type::tarvixPlus, content, std::nullopt, std::nullopt, "", numbering.last + 1,
                            std::nullopt, std::nullopt, agent, slash, knowledgeList);
  co_await chat_steps::appendMessage(memory_, user);

  isReceivingMessage.set(true);
  const auto replyId = chat_steps::newUUIDString();
  streamQueue_->beginReply(replyId);
  // Counted from the numbering read before the question was appended: with last at 4 the question
  // is 5 and the reply 6. The engine gets this number with the query, and its notices name the
  // answer by it.
  const std::int64_t replyIntId = numbering.last + 2;
  // The report is made only after the answer ends, when another file may be focused, so the
  // question, path, agent and slash are kept from now.
  auto report = std::make_shared<PluginReport>(PluginReport{
      content, editor ? std::optional<std::string>(chat_steps::pathOfURL(editor->documentURL)) : std::nullopt,
      agent, slash});
  ChatMessage reply(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::inProgress,
                    Type::tarvixPlus, std::string(), std::nullopt, std::nullopt, replyId, replyIntId,
                    user.intId, std::nullopt, agent, slash, std::nullopt);
  Weak weak = self;
  // The handler is a plain callback that cannot await, so it starts the report as a task of its
  // own on the actor. It holds the service weakly, because the message carrying it lives in the
  // service's own memory and a strong pointer would form a cycle.
  reply.completionHandler = [weak, report](const ChatMessage& finished) {
    if (weak.expired()) return;
    spawn(ChatServiceActor::executor(), reportGeneratedCode(weak, report, finished));
  };
  // The answer has to be in the conversation before the query is sent, since an early notice looks
  // it up by number.
  co_await chat_steps::appendMessage(memory_, std::move(reply));

  std::exception_ptr failure;
  std::string description;
  try {
    auto engine = getEngineService();
    engine->sendChatQuery(agent, slash.value_or(""), content, replyIntId, std::move(context), knowledgeList);
  } catch (const std::exception& error) {
    failure = std::current_exception();
    description = error.what();
  }
  if (failure) {
    // The answer fails with the error unless a stop ended the reply first.
    if (streamQueue_->currentStreamChatId() == replyId) {
      // The error text fills the answer only if it is still empty; text that is already there
      // stays. The error is thrown on to the caller in either case.
      auto change = [description](ChatMessage& entry) {
        if (entry.content().value_or("").empty()) entry.setContent(description);
        entry.setStatus(Status::failed);
      };
      co_await chat_steps::updateMessage(memory_, replyIntId, std::move(change));
      endReply();
    }
    std::rethrow_exception(failure);
  }
  chat_steps::addTelemetryEvent("chatTarvixPlus", agent);
  // Notices that came in since the query was sent are waiting in the queue, and the worker applies
  // them from here on in arrival order.
  startStreamWorker();
}

// MARK: The engine's notices

void ChatService::queueEngineStep(std::function<Task<void>(Self)> step) {
  Weak weak = weak_from_this();
  streamQueue_->appendIfCurrent(ChatStreamTask{[weak, step = std::move(step)] {
                                                 auto self = weak.lock();
                                                 return self ? step(std::move(self)) : nothing();
                                               },
                                               {}});
}

void ChatService::onChatUpdate(EngineService&, const EngineChatMessage& message) {
  queueEngineStep([message](Self self) { return applyEngineUpdate(std::move(self), message); });
}

void ChatService::onChatFinish(EngineService&, std::optional<std::int64_t> messageId) {
  queueEngineStep([messageId](Self self) {
    return applyEngineEnd(std::move(self), messageId, std::string(), Status::success);
  });
}

void ChatService::onChatFail(EngineService&, const EngineChatFail& fail) {
  // A failure without a chunk passes an empty text, so the answer keeps what it has and only its
  // status changes.
  std::string chunk = fail.chunk ? fail.chunk->content : std::string();
  queueEngineStep([messageId = fail.messageId, chunk](Self self) {
    return applyEngineEnd(std::move(self), messageId, chunk, Status::failed);
  });
}

void ChatService::onEngineFailure(EngineService& service, const EngineFailure& failure) {
  if (failure.engineLost) {
    std::shared_ptr<EngineLSPChatServiceType> dropped;
    {
      std::lock_guard lock(engineMutex_);
      // Only the engine that failed: a newer one already made for the next question stays.
      if (engineService_.get() == static_cast<EngineLSPChatServiceType*>(&service))
        dropped.swap(engineService_);
    }
    // Released on the actor, never inside the engine's own callback.
    if (dropped) ChatServiceActor::executor()->post([dropped] {});
  }
  // A failure that names no message may still have dropped the engine above, but it ends no
  // answer.
  if (!failure.messageId) return;
  queueEngineStep([messageId = *failure.messageId, description = failure.description](Self self) {
    return applyEngineFailure(std::move(self), messageId, description);
  });
}

bool ChatService::onPermissionRequest(EngineService&, const EnginePermission& permission) {
  Logger::service().info("Refused the permission request of the chat engine plug-in " +
                         permission.data.payload.pluginName);
  return false;
}

void ChatService::onEngineError(EngineService&, const EngineError& error) {
  printRequiredLine(error.kind() == EngineError::Kind::jsonParserError ? error.message()
                                                                       : error.errorDescription());
}

// True only for a message that exists and carries another reply's id. After a stop the current id
// is cleared, so late notices for the stopped answer are turned away here. An unknown number gives
// false, and the step goes on.
Task<bool> ChatService::isOfAnotherReply(Self self, std::int64_t intId) {
  auto history = co_await chat_steps::history(self->memory_);
  const auto* entry = chat_steps::firstWithIntId(history, intId);
  co_return entry && entry->chatId != self->streamQueue_->currentStreamChatId();
}

Task<void> ChatService::applyEngineUpdate(Self self, EngineChatMessage message) {
  TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
  const bool another = co_await isOfAnotherReply(self, message.messageId);
  if (another) co_return;
  const auto& content = message.chunk.content;
  // Content that is neither a list nor a text is ignored before the message is touched, so the
  // answer keeps its last readable state.
  if (!content.is_array() && !content.is_string()) co_return;
  // An update replaces what is shown, where the agent's stream appends: "He" followed by "Hello"
  // leaves "Hello". Setting one form clears the other, so after an update the message holds either
  // sections or text, not both.
  auto change = [content](ChatMessage& entry) {
    if (content.is_array()) {
      entry.contentChunk = content.get<std::vector<JSON>>();
      entry.setContent(std::nullopt);
    } else {
      entry.setContent(content.get<std::string>());
      entry.contentChunk.reset();
    }
    entry.setStatus(Status::inProgress);
  };
  co_await chat_steps::updateMessage(self->memory_, message.messageId, std::move(change));
}

Task<void> ChatService::applyEngineEnd(Self self, std::optional<std::int64_t> messageId,
                                       std::optional<std::string> chunk, Status status) {
  TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
  // An end that names no message still ends the receiving state, so the next question is taken,
  // but no entry gets a new status.
  if (!messageId) {
    self->endReply();
    co_return;
  }
  const bool another = co_await isOfAnotherReply(self, *messageId);
  if (another) co_return;
  // Writing a final status is what takes the answer out of progress and so sets off its report as
  // generated code. The receiving state is cleared after it.
  co_await chat_steps::appendContent(self->memory_, *messageId, std::move(chunk), status);
  self->endReply();
}

// The text so far stays; the error follows it, and the answer is marked failed.
Task<void> ChatService::applyEngineFailure(Self self, std::int64_t messageId, std::string description) {
  TARVIX_CHECK_ON_ACTOR(ChatServiceActor);
  const bool another = co_await isOfAnotherReply(self, messageId);
  if (another) co_return;
  // With "Hi" shown so far and the description "stopped", the answer becomes "Hi", an empty line
  // and "stopped". An answer that holds sections has no text, so its text becomes the description
  // alone and the sections stay.
  auto change = [description](ChatMessage& entry) {
    const auto content = entry.content().value_or("");
    entry.setContent(content.empty() ? description : content + "\n\n" + description);
    entry.setStatus(Status::failed);
  };
  co_await chat_steps::updateMessage(self->memory_, messageId, std::move(change));
  self->endReply();
}

Task<void> ChatService::reportGeneratedCode(Weak weak, std::shared_ptr<PluginReport> report,
                                            ChatMessage message) {
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<std::string> id;
  // Fetching the engine belongs inside the try as well: if the link was dropped it makes a new
  // one, and it throws when no editor is focused. The chat goes on without the report in that
  // case.
  try {
    auto engine = self->getEngineService();
    auto request = engine->reportGeneratedCode(report->question, message.content(), report->documentPath,
                                               report->agent, report->slash);
    id = co_await std::move(request);
  } catch (const std::exception&) {
    co_return;  // a report that fails changes nothing
  }
  if (!id) co_return;
  // From here the message goes by the engine's id, which is why it is looked up by number.
  // Clearing the handler keeps a later status change from sending a second report; without an id
  // from the engine, both stay as they were.
  auto change = [id](ChatMessage& entry) {
    entry.id = *id;
    entry.completionHandler = nullptr;
  };
  auto update = chat_steps::updateMessage(self->memory_, message.intId, std::move(change));
  co_await std::move(update);
}

}  // namespace tarvix
