// The road of a question that the completion agent's generation stream answers: the question and
// an empty reply go into the conversation, one generation request carries the reply's id, and the
// agent's "GenerateStream" notifications fill the reply in arrival order through the stream queue.
//
// A reply that cannot go on fails itself, so that the next question is taken: the agent's refusal,
// no agent client, an error item, unreadable data, a request that throws.
#include "ChatService/ChatErrors.h"
#include "ChatService/ChatService.h"
#include "ChatService/ChatServiceSteps.h"
#include "ChatService/GenerationChunk.h"
#include "Foundation/RequiredOutput.h"
#include "Preferences/UserDefaultsStore.h"

#include <cassert>

namespace tarvix {

namespace {

using Status = ChatMessage::MessageStatus;
using Type = ChatMessage::MessageType;

constexpr std::string_view kBuiltInAgent = "Tarvix";
constexpr std::string_view kSelectionNotice = "请先选中一段代码，再试一次";
constexpr std::string_view kNoAgentText = "服务未启动。";

// Message types with no case of their own, session among them, are sent as commentToCode, so an
// ordinary question and an unlisted slash type travel as the same kind of request.
GenerationType generationTypeOf(Type type) {
  switch (type) {
    case Type::docstring:
      return GenerationType::codeToComment;
    case Type::explain:
      return GenerationType::codeExplain;
    case Type::splitFunction:
      return GenerationType::codeSplit;
    case Type::optimizeFunction:
      return GenerationType::codeTuning;
    case Type::inlineComment:
      return GenerationType::codeToInLineComment;
    default:
      return GenerationType::commentToCode;
  }
}

// The history goes out in conversation order with only two roles: whatever is not the assistant's
// is sent as the user's. A message without text, such as an engine answer that holds structured
// sections in place of text, still takes its place as an empty entry.
std::vector<GenerationHistory> sendingWindow(const std::vector<ChatMessage>& messages) {
  std::vector<GenerationHistory> window;
  window.reserve(messages.size());
  for (const auto& message : messages) {
    window.push_back({message.role == ChatMessage::Role::assistant ? GenerationHistoryRole::assistant
                                                                   : GenerationHistoryRole::user,
                      message.content().value_or("")});
  }
  return window;
}

// The code the question is about: "" for a caret, the selected whole lines otherwise; none without
// editor content.
std::optional<std::string> selectedCodeOf(const std::optional<EditorInformation>& editor) {
  if (!editor || !editor->editorContent) return std::nullopt;
  const auto& content = *editor->editorContent;
  if (content.isSelectedEmpty()) return std::string();
  return chat_steps::trimmed(content.selectedContent(), false);
}

// The type of a stored exception can only be inspected by throwing it again. A link error is one
// that chatErrorText has a text for; anything not derived from std::exception counts as not a link
// error.
bool isLinkError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return chatErrorText(thrown).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace

Task<void> ChatService::send(std::string content, std::optional<std::string> agent,
                             std::optional<std::string> slash, bool continueConversation,
                             std::optional<ChatMessage> message) {
  assert(ChatServiceActor::isIsolated());
  if (isReceivingMessage.get()) throw CancellationError();
  auto self = shared_from_this();
  // The editor is read once, before the first await, so the code, path and language all come from
  // the same moment even if the focus moves while the memory is awaited.
  const auto editor = editorInformation();
  std::optional<std::string> documentPath;
  std::optional<std::string> documentURL;
  if (editor) {
    documentURL = editor->documentURL;
    documentPath = chat_steps::pathOfURL(editor->documentURL);
  }
  const auto selectedCode = selectedCodeOf(editor);

  // The window is taken before the question is appended, so the question reaches the agent as the
  // query and not a second time as history.
  auto window = co_await chat_steps::prepareForSending(memory_);
  auto view = co_await chat_steps::historyView(memory_);
  const auto numbering = chat_steps::numbering(*view);
  view.reset();  // before the edits below, which would otherwise copy the conversation

  const bool builtIn = agent && *agent == kBuiltInAgent;
  // A slash command chooses the type only for the built-in agent. With another agent, or none, the
  // type is session and the generation type therefore commentToCode.
  const Type type = builtIn ? ChatMessage::fromSlash(slash) : Type::session;
  std::optional<std::string> language;
  if (editor) language = chat_steps::languageName(*editor);
  const auto codeBlock = chat_steps::makeCodeBlock(selectedCode, language);

  // A supplied message goes in unchanged, with its own number, code and agent. Otherwise the
  // question takes the number after the last one: with last at 4 it becomes 5 and the reply below
  // becomes 6.
  ChatMessage user = message
                         ? *message
                         : ChatMessage(chat_steps::newUUIDString(), ChatMessage::Role::user, Status::success,
                                       type, content, codeBlock, std::nullopt, "", numbering.last + 1,
                                       std::nullopt, numbering.conversationId, agent, slash, std::nullopt);
  co_await chat_steps::appendMessage(memory_, user);

  isReceivingMessage.set(true);
  // A question that does not continue the conversation is sent with the extra system prompt in
  // front and, further down, with no history. One that continues it is sent bare, with the window.
  const std::string query = continueConversation ? content : extraSystemPrompt.get() + content;
  const auto replyId = chat_steps::newUUIDString();
  // The reply id must be current before the request goes out: it is the request's id, and the
  // stream queue takes pieces by comparing their request id with the current one.
  streamQueue_->beginReply(replyId);
  const std::int64_t replyIntId = numbering.last + 2;

  // The built-in agent needs code to work on. Without it the notice takes the number meant for the
  // reply, already marked success, and no request is made.
  if (builtIn && !user.code) {
    ChatMessage notice(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::success, type,
                       std::string(kSelectionNotice), std::nullopt, std::nullopt, "", replyIntId, user.intId,
                       std::nullopt, agent, slash, std::nullopt);
    co_await chat_steps::appendMessage(memory_, std::move(notice));
    isReceivingMessage.set(false);
    co_return;
  }

  // The empty reply is appended before the request, so the first piece finds a message with this
  // number to write into. Its number is fixed here because its id is replaced by the agent's while
  // the text streams in.
  ChatMessage reply(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::inProgress, type,
                    std::string(), std::nullopt, std::nullopt, replyId, replyIntId, user.intId,
                    numbering.conversationId, agent, slash, std::nullopt);
  co_await chat_steps::appendMessage(memory_, std::move(reply));

  const auto client = agentClient();
  if (!client) {
    chat_steps::addTelemetryEvent("chatStream", std::string(rawValue(type)));
    auto fail = failReply(self, replyIntId, std::string(kNoAgentText), Status::failed);
    co_await std::move(fail);
    co_return;
  }

  // Code attached to a supplied message wins over the current selection, so a question asked again
  // keeps the code it was about. Otherwise this is the selection, empty for a caret and absent
  // without editor content.
  const auto context = message && message->code ? message->code : selectedCode;
  std::optional<std::filesystem::path> fileURL;
  if (documentPath) fileURL = std::filesystem::path(*documentPath);
  std::optional<std::vector<GenerationHistory>> sentHistory;
  if (continueConversation) sentHistory = sendingWindow(window);
  const auto modelKey = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatModelIdKey);
  Weak weak = self;
  // The callback holds the service weakly, so an agent that keeps it does not keep a closed chat
  // alive. It carries the reply's number because that is how the pieces find their message.
  auto handler = [weak, replyIntId](const GenerationNotificationItem& item) {
    receiveGenerationChunk(weak, item, replyIntId);
  };

  std::optional<GenerationItem> result;
  std::exception_ptr failure;
  try {
    auto request =
        client->generateStream(generationTypeOf(type), replyId, query, context, fileURL, modelKey,
                               numbering.conversationId, std::move(sentHistory), std::move(handler));
    result = co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // When another id, or none, is current, this reply has already been ended elsewhere. Its
    // message and the receiving state are then left alone, since they may belong to a newer
    // question.
    if (streamQueue_->currentStreamChatId() != replyId) std::rethrow_exception(failure);
    if (isLinkError(failure)) {
      // The link failed: a failure message of its own says so; the reply ends failed as it stands.
      ChatMessage notice(chat_steps::newUUIDString(), ChatMessage::Role::assistant, Status::failed,
                         Type::session, chatFailureText(failure), std::nullopt, std::nullopt, "", 0,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      co_await chat_steps::appendMessage(memory_, std::move(notice));
      auto fail = failReply(self, replyIntId, std::string(), Status::failed);
      co_await std::move(fail);
      co_return;
    }
    // A cancellation ends the reply canceled with no text added; another error ends it failed with
    // its text. Both go on to the caller, unlike a link error, which is only shown in the
    // conversation.
    const bool cancelled = isCancellation(failure);
    std::string text;
    if (!cancelled) text = chatFailureText(failure);
    auto fail = failReply(self, replyIntId, std::move(text), cancelled ? Status::canceled : Status::failed);
    co_await std::move(fail);
    std::rethrow_exception(failure);
  }

  chat_steps::addTelemetryEvent("chatStream", std::string(rawValue(type)));
  // The uuid "error" is how a result says that the request was refused. Its content becomes the
  // answer's text, and no worker is started for it.
  if (result->uuid == "error") {
    auto fail = failReply(self, replyIntId, result->content, Status::failed);
    co_await std::move(fail);
    auto shown = reportShown(self, *result, documentURL);
    co_await std::move(shown);
    co_return;
  }
  // Pieces that arrive while the request is still awaited wait in the queue, and the worker
  // started here applies them in order.
  startStreamWorker();
  auto shown = reportShown(self, *result, documentURL);
  co_await std::move(shown);
}

// The final text and status are written before the receiving state is cleared, so whoever sees
// that state end finds the message finished. It serves successful and canceled ends too, with an
// empty text that leaves the answer as it stands.
Task<void> ChatService::failReply(Self self, std::int64_t assistantIntId, std::string text, Status status) {
  co_await chat_steps::appendContent(self->memory_, assistantIntId, std::move(text), status);
  self->endReply();
}

Task<void> ChatService::reportShown(Self self, GenerationItem item, std::optional<std::string> documentURL) {
  const auto client = self->agentClient();
  if (!client) co_return;
  // Shown as it came, with no editor position: at line 0, the range line 1 to line 1.
  auto suggestion = chat_steps::acceptedCodeSuggestion(item.content, item.uuid, std::nullopt);
  suggestion.fileURL = documentURL;
  auto report = client->notifyShown(std::move(suggestion));
  co_await std::move(report);
}

// This runs on the agent's thread, so it only queues the piece; the conversation is changed later,
// when the worker runs the closure on the actor.
void ChatService::receiveGenerationChunk(const Weak& weak, const GenerationNotificationItem& item,
                                         std::int64_t assistantIntId) {
  auto self = weak.lock();
  if (!self) return;
  // A piece of another request (a stopped one's late data or end) never reaches this reply.
  ChatStreamTask piece{
      [weak, item, assistantIntId] { return applyGenerationChunk(weak, item, assistantIntId); },
      {},
      std::nullopt};
  // A data piece also carries its raw data beside the closure, so that the step of an earlier
  // piece can take it from the queue and fold it in. Ends and errors carry none and are applied by
  // themselves.
  if (item.status == GenerationNotificationStatus::data && item.data) {
    piece.generationData = GenerationDataPiece{assistantIntId, *item.data};
  }
  self->streamQueue_->appendIfCurrent(std::move(piece), item.requestId);
}

Task<void> ChatService::applyGenerationChunk(Weak weak, GenerationNotificationItem item,
                                             std::int64_t assistantIntId) {
  assert(ChatServiceActor::isIsolated());
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<Status> end;
  switch (item.status) {
    case GenerationNotificationStatus::done:
      end = Status::success;
      break;
    case GenerationNotificationStatus::error:
      end = Status::failed;
      break;
    case GenerationNotificationStatus::cancelled:
      // The queue compared the ids when the piece arrived, but the current reply may have changed
      // since. A cancel notice without an id, or with an older one, must not end the reply now in
      // progress.
      if (!item.requestId || *item.requestId != self->streamQueue_->currentStreamChatId()) co_return;
      end = Status::canceled;
      break;
    case GenerationNotificationStatus::data:
      break;
  }
  if (end) {
    auto ended = failReply(self, assistantIntId, std::string(), *end);
    co_await std::move(ended);
    co_return;
  }
  if (!item.data) co_return;
  // The data pieces queued right behind this one for the same answer go into the same change, as
  // applying them one by one would leave it; a piece that is not text ends the run.
  GenerationChunkText folded;
  std::optional<GenerationChunk> stop;
  // Returns false once a piece is not text, keeping that piece in stop. Texts are joined, while
  // the id and conversation id come from the last piece that counts: "Hel" with id a, an empty
  // text with id b, then "lo" with id c give "Hello" with id c.
  auto fold = [&folded, &stop](std::string_view data) {
    auto chunk = decodeGenerationData(data);
    auto* text = std::get_if<GenerationChunkText>(&chunk);
    if (!text) {
      stop = std::move(chunk);
      return false;
    }
    if (text->text.empty() || text->uuid.empty()) return true;  // changes nothing
    folded.text += text->text;
    folded.uuid = std::move(text->uuid);
    folded.conversationId = text->conversationId;
    return true;
  };
  // Later pieces are taken from the queue only if this one is text. Those taken behind a piece
  // that ends the run are dropped, as the reply fails at that point anyway.
  if (fold(*item.data)) {
    for (const auto& data : self->streamQueue_->takeGenerationDataRun(assistantIntId)) {
      if (!fold(data)) break;
    }
  }
  // Text gathered before a bad piece is written first, so the failure handled below ends an answer
  // that still shows what had arrived.
  if (!folded.uuid.empty()) {
    auto change = [folded = std::move(folded)](ChatMessage& message) {
      message.id = folded.uuid;
      message.setStatus(Status::inProgress);
      message.appendContent(folded.text);
      message.conversationId = folded.conversationId;
    };
    auto update = chat_steps::updateMessage(self->memory_, assistantIntId, std::move(change));
    co_await std::move(update);
  }
  if (!stop) co_return;
  auto chunk = std::move(*stop);
  if (auto* error = std::get_if<GenerationChunkError>(&chunk)) {
    std::string message = error->message.value_or("");
    auto fail = failReply(self, assistantIntId, std::move(message), Status::failed);
    co_await std::move(fail);
    co_return;
  }
  // Only an undecodable piece can be left here, since text never becomes stop and an error has
  // returned above. Its description is printed and not shown in the chat.
  const auto& undecodable = std::get<GenerationChunkUndecodable>(chunk);
  if (!undecodable.description.empty()) printRequiredLine(undecodable.description);
  auto fail = failReply(self, assistantIntId, std::string(), Status::failed);
  co_await std::move(fail);
}

}  // namespace tarvix
