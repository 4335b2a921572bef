// The message record: its raw values, the slash table, equality and the effects of writing the
// status and the content.
#include "ChatService/ChatMessage.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Status = ChatMessage::MessageStatus;
using Type = ChatMessage::MessageType;

// Exercises the chat message record in memory, with no service behind it. The helper below builds
// an assistant message of type session without content, so a test names only the id, intId or
// status it cares about. Status and content are written through setStatus, setContent and
// appendContent, which have side effects to check, while role, intId, tokensCount and
// completionHandler are plain fields set directly. A handler has to be in place before setStatus,
// because it runs during that call.
ChatMessage answer(std::string id = "a", std::int64_t intId = 1, Status status = Status::inProgress) {
  return ChatMessage(std::move(id), ChatMessage::Role::assistant, status, Type::session, std::nullopt,
                     std::nullopt, std::nullopt, "chat", intId);
}

TEST(ChatMessageTest, RawValuesAreTheCaseNames) {
  EXPECT_EQ(encodeJSON(Status::canceled), "\"canceled\"");
  EXPECT_EQ(encodeJSON(ChatMessage::Role::assistant), "\"assistant\"");
  EXPECT_EQ(encodeJSON(Type::nl2Code), "\"nl2Code\"");
  EXPECT_EQ(encodeJSON(Type::tarvixPlus), "\"tarvixPlus\"");
  // Lookup is exact: the spelling with two l's gives no value. JSON decoding of an unknown name
  // throws instead, even when only the case of a letter differs.
  EXPECT_EQ(fromRawValue<Status>("cancelled"), std::nullopt);
  EXPECT_THROW(decodeJSON<Type>("\"Explain\""), DecodingError);
}

TEST(ChatMessageTest, TheTypeOfASlash) {
  // Every input has a result: a missing, empty, unknown or wrongly cased slash falls back to
  // nl2Code, the same type that "commentToCode" names.
  const std::vector<std::pair<std::optional<std::string>, Type>> cases = {
      {std::nullopt, Type::nl2Code},
      {"functionComment", Type::docstring},
      {"inlineComment", Type::inlineComment},
      {"explain", Type::explain},
      {"optimize", Type::optimizeFunction},
      {"functionSplit", Type::splitFunction},
      {"autoTest", Type::unitTest},
      {"commentToCode", Type::nl2Code},
      {"Explain", Type::nl2Code},
      {"", Type::nl2Code},
  };
  for (const auto& [slash, type] : cases) {
    EXPECT_EQ(ChatMessage::fromSlash(slash), type) << slash.value_or("(none)");
  }
}

TEST(ChatMessageTest, EqualityComparesIdAndIntIdOnly) {
  auto first = answer("a", 7);
  auto second = answer("a", 7);
  second.setContent("other text");
  second.role = ChatMessage::Role::user;
  EXPECT_EQ(first, second);
  second.intId = 8;
  EXPECT_NE(first, second);
}

TEST(ChatMessageTest, TheCompletionHandlerFiresWhenTheStatusLeavesInProgress) {
  struct Case {
    Status from;
    Status to;
    int calls;
  };
  // The handler depends on both ends of the change: the old status must be inProgress and the new
  // one must not. Writing inProgress over itself is no exit, and a finished message that changes
  // again stays silent.
  const std::vector<Case> cases = {
      {Status::inProgress, Status::canceled, 1}, {Status::inProgress, Status::success, 1},
      {Status::inProgress, Status::failed, 1},   {Status::inProgress, Status::inProgress, 0},
      {Status::success, Status::failed, 0},      {Status::failed, Status::inProgress, 0},
  };
  for (const auto& entry : cases) {
    auto message = answer("a", 1, entry.from);
    int calls = 0;
    std::optional<Status> seen;
    message.completionHandler = [&](const ChatMessage& after) {
      ++calls;
      // Reading the status inside the handler shows that the new value is stored before the
      // handler runs.
      seen = after.status();
    };
    message.setStatus(entry.to);
    EXPECT_EQ(calls, entry.calls) << rawValue(entry.from) << " to " << rawValue(entry.to);
    EXPECT_EQ(seen, entry.calls ? std::optional(entry.to) : std::nullopt);
  }
}

TEST(ChatMessageTest, WritingTheContentClearsTheTokenCount) {
  auto message = answer();
  message.tokensCount = 12;
  message.appendContent("chunk");
  EXPECT_EQ(message.content(), "chunk");
  EXPECT_EQ(message.tokensCount, std::nullopt);
  // A fresh count goes in before each write, since otherwise the check for none would pass on the
  // clearing done by the write before.
  message.tokensCount = 3;
  message.appendContent(" more");
  EXPECT_EQ(message.content(), "chunk more");
  EXPECT_EQ(message.tokensCount, std::nullopt);
  message.tokensCount = 3;
  message.setContent(std::nullopt);
  EXPECT_EQ(message.tokensCount, std::nullopt);
}

TEST(ChatMessageTest, AFunctionCallNeedsBothKeys) {
  const ChatMessage::FunctionCall call{"getCodeAtLine", "{\"line\":3}"};
  EXPECT_EQ(toJSONValue(call), (JSON{{"name", "getCodeAtLine"}, {"arguments", "{\"line\":3}"}}));
  EXPECT_EQ(decodeJSON<ChatMessage::FunctionCall>(encodeJSON(call)), call);
  EXPECT_THROW(decodeJSON<ChatMessage::FunctionCall>(R"({"name": "f"})"), DecodingError);
}

}  // namespace
}  // namespace tarvix
