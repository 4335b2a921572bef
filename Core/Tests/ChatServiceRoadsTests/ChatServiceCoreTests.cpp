// The pieces of the chat service that stand alone: reading a "GenerateStream" notification's data,
// the chat error texts of the link's errors, and the stream queue's worker wake-ups.
#include "ChatService/ChatErrors.h"
#include "ChatService/ChatStreamQueue.h"
#include "ChatService/GenerationChunk.h"
#include "CommonTesting/Eventually.h"
#include "JSONCoding/JSONCoding.h"
#include "JSONRPC/Errors.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using jsonrpc::JSONRPCError;

// Builds the JSON object of one chunk item. Without a conversation the "conversationId" key is
// left out rather than written as null, so the cases that pass none expect an empty conversationId
// back.
std::string item(const std::string& uuid, const std::string& content,
                 std::optional<std::int64_t> conversation = {}) {
  JSON json{{"uuid", uuid}, {"content", content}};
  if (conversation) json["conversationId"] = *conversation;
  return json.dump();
}

// Decodes each raw data string and compares only the fields that belong to the expected kind. The
// fields of the other kinds stay empty in the table and are not looked at.
TEST(GenerationChunkTest, TheDataOfANotification) {
  struct Case {
    const char* name;
    std::string data;
    std::string expectedKind;  // text, error, undecodable
    std::string text;
    std::string uuid;
    std::optional<std::int64_t> conversationId;
    std::optional<std::string> status;
    std::optional<std::string> message;
  };
  // The cases fix when each reading applies. If all lines decode as text items their contents are
  // joined ("a" + "b" = "ab") and the last item's ids win (u2, 2). One line that is no text item,
  // such as ": ping" or "x", turns the whole data into an error item read after the last "data:",
  // even when that item holds content. If nothing decodable follows the last "data:", the result
  // is undecodable.
  const std::vector<Case> cases = {
      {"two lines: both contents, the second's ids",
       "data:" + item("u1", "a", 1) + "\ndata:" + item("u2", "b", 2),
       "text",
       "ab",
       "u2",
       2,
       {},
       {}},
      {"the text after the last data:", "event data:data:" + item("u", "x"), "text", "x", "u", {}, {}, {}},
      {"a line without data: is taken whole", item("u", "whole") + "\n\n", "text", "whole", "u", {}, {}, {}},
      {"empty contents", "data:" + item("u", ""), "text", "", "u", {}, {}, {}},
      {"a comment line: the whole data as an error item",
       ": ping\ndata:{\"status\":\"BAD_REQUEST\",\"message\":\"no\"}",
       "error",
       "",
       "",
       {},
       "BAD_REQUEST",
       "no"},
      {"an item read as an error item has neither", "x\ndata:" + item("u", "c"), "error", "", "", {}, {}, {}},
      {"a trailing data: is undecodable",
       "data:" + item("u", "a") + "\ndata:",
       "undecodable",
       "",
       "",
       {},
       {},
       {}},
      {"no data: at all and no JSON", "nonsense", "undecodable", "", "", {}, {}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto chunk = decodeGenerationData(test.data);
    if (test.expectedKind == "text") {
      const auto* text = std::get_if<GenerationChunkText>(&chunk);
      // get_if gives null for another alternative, so this must stop the test before the pointer
      // is read. It also ends the loop: later cases do not run after a wrong kind.
      ASSERT_TRUE(text);
      EXPECT_EQ(text->text, test.text);
      EXPECT_EQ(text->uuid, test.uuid);
      EXPECT_EQ(text->conversationId, test.conversationId);
    } else if (test.expectedKind == "error") {
      const auto* error = std::get_if<GenerationChunkError>(&chunk);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->status, test.status);
      EXPECT_EQ(error->message, test.message);
    } else {
      EXPECT_TRUE(std::holds_alternative<GenerationChunkUndecodable>(chunk));
    }
  }
}

TEST(ChatErrorsTest, TheTextsOfTheLinkErrors) {
  struct Case {
    JSONRPCError error;
    std::string text;
  };
  // What reaches the user is narrower than the error: the server error's extra JSON is not shown,
  // the timeout names neither the method nor the 5 seconds, and the unavailable server's own
  // message gives way to a fixed text.
  const std::vector<Case> cases = {
      {JSONRPCError::serverError(1004, "busy", JSON{{"hidden", true}}), "服务异常: (1004) busy"},
      {JSONRPCError::timedOut("generateStream", std::chrono::seconds(5)), "Timeout"},
      {JSONRPCError::serverUnavailable("The agent exited."), "服务未启动。"},
      {JSONRPCError::decodingFailed("bad frame"), "无法解码请求: bad frame"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(chatErrorText(test.error), test.text);
    // The same text must come out when the error arrives as a captured exception, so the typed
    // error has to be recovered from the pointer.
    EXPECT_EQ(chatFailureText(std::make_exception_ptr(test.error)), test.text);
  }
  // An error that is not the link's has no chat text of its own; chatFailureText then falls back
  // to the exception's what().
  EXPECT_FALSE(chatErrorText(std::runtime_error("other")));
  EXPECT_EQ(chatFailureText(std::make_exception_ptr(std::runtime_error("other"))), "other");
}

// Plays the stream worker: it takes and runs pieces, and ends after `wakes` empty results from
// next(). The log it returns shows the order of pieces and wake-ups. The queue is taken by value
// so that the coroutine keeps it alive while suspended.
Task<std::vector<std::string>> drain(std::shared_ptr<ChatStreamQueue> queue, int wakes) {
  std::vector<std::string> seen;
  while (wakes > 0) {
    auto piece = co_await queue->next();
    if (!piece) {
      seen.push_back("woken");
      --wakes;
      continue;
    }
    // `piece` stays in scope until the awaited task is done, so the callable that made the task
    // outlives it.
    auto run = piece->task();
    co_await std::move(run);
    seen.push_back("piece");
  }
  co_return seen;
}

Task<void> nothing() {
  co_return;
}

TEST(ChatStreamQueueTest, PiecesOfTheCurrentReplyOnlyAndAWorkerThatWaitsInsteadOfSpinning) {
  auto queue = std::make_shared<ChatStreamQueue>();
  const ChatStreamTask piece{[] { return nothing(); }, {}};
  EXPECT_FALSE(queue->appendIfCurrent(piece)) << "no reply: dropped";
  queue->beginReply("r1");
  // A piece without a request id is taken for whichever reply is current; one with an id must
  // match "r1".
  EXPECT_TRUE(queue->appendIfCurrent(piece));
  EXPECT_TRUE(queue->appendIfCurrent(piece, std::string("r1")));
  EXPECT_FALSE(queue->appendIfCurrent(piece, std::string("r0"))) << "another request's piece";
  EXPECT_EQ(queue->count(), 2u);

  auto worker = spawn(makeStrand(), drain(queue, 1));
  // The count falls to 0 when the second piece is taken, while the worker asks for more. It must
  // then be suspended in next(), because an empty result would have used up its single wake and
  // finished it.
  ASSERT_TRUE(testing::eventually([&] { return queue->count() == 0; }));
  EXPECT_FALSE(worker.isDone()) << "an empty queue is awaited";
  EXPECT_TRUE(queue->appendIfCurrent(piece));
  ASSERT_TRUE(testing::eventually([&] { return queue->count() == 0; }));
  EXPECT_FALSE(worker.isDone());
  // Ending the reply is what wakes the waiting worker without a piece; with wakes = 1 that ends
  // drain, so the wait below can return.
  queue->endReply();
  EXPECT_EQ(queue->currentStreamChatId(), "");
  EXPECT_FALSE(queue->appendIfCurrent(piece)) << "the reply ended";
  // Two pieces queued before the worker started, one added while it waited, then the wake-up from
  // endReply.
  EXPECT_EQ(worker.wait(), (std::vector<std::string>{"piece", "piece", "piece", "woken"}));
}

}  // namespace
}  // namespace tarvix
