/*
 * Checks the step between message values and JSON text. The encoders are compared with exact
 * strings, the JSON writer with the library's own dump(), and MessageDecoder with the library's
 * parser. Decoding picks the kind from the members present: a method with an id is a request, a
 * method alone a notification, and an id with a result or an error a response. A body that fits
 * none of these must end in a decodingFailed error.
 */
#include "JSONRPC/Message.h"

#include <gtest/gtest.h>

namespace tarvix::jsonrpc {
namespace {

// The comparison is exact, so it also fixes the keys in alphabetical order and the absence of
// spaces. Null params are left out of a request, but a null result is written, since a response
// needs one. Empty error data is left out too.
TEST(Message, EncodesTheThreeKindsCompactly) {
  EXPECT_EQ(encodeRequest(RequestID(7), "getCompletions", JSON{{"doc", {{"version", 0}}}}),
            R"({"id":7,"jsonrpc":"2.0","method":"getCompletions","params":{"doc":{"version":0}}})");
  EXPECT_EQ(encodeRequest(RequestID("a1"), "shutdown", nullptr),
            R"({"id":"a1","jsonrpc":"2.0","method":"shutdown"})");
  EXPECT_EQ(encodeNotification("$/cancelRequest", JSON{{"id", 7}}),
            R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":7}})");
  EXPECT_EQ(encodeResponse(RequestID(3), nullptr), R"({"id":3,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(encodeErrorResponse(RequestID(3), {ErrorCode::methodNotFound, "Method not found: x", {}}),
            R"({"error":{"code":-32601,"message":"Method not found: x"},"id":3,"jsonrpc":"2.0"})");
}

TEST(Message, WrittenJSONMatchesTheReferenceWriter) {
  // The two integers are the ends of the 64-bit ranges. The smallest is written as a subtraction
  // because 9223372036854775808 does not fit a signed long long.
  const std::vector<JSON> values = {
      JSON("plain"),
      JSON("quote \" backslash \\ slash / newline \n tab \t return \r bell \x07 nul-free \x1f"),
      JSON("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"),
      JSON{{"b", {1, -2, 3.5, true, false, nullptr}}, {"a", JSON::object()}, {"c", JSON::array()}},
      JSON(18446744073709551615ull),
      JSON(-9223372036854775807ll - 1),
  };
  for (const auto& value : values) {
    // A fresh string for each value, because appendJSONText adds to what is already there.
    std::string text;
    appendJSONText(text, value);
    EXPECT_EQ(text, value.dump());
  }
}

TEST(Message, IllFormedUTF8IsWrittenWithReplacementCharacters) {
  std::string text;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape. The bad byte becomes EF BF BD, which is U+FFFD in UTF-8.
  appendJSONText(text, JSON(std::string("a\xFF"
                                        "b")));
  EXPECT_EQ(text,
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Message, DecodesEachKind) {
  MessageDecoder decoder;
  auto request =
      decoder.decodeCopy(R"({"jsonrpc":"2.0","id":"x","method":"workspace/configuration","params":[1]})");
  ASSERT_TRUE(std::holds_alternative<Request>(request));
  EXPECT_EQ(std::get<Request>(request).id, RequestID("x"));
  EXPECT_EQ(std::get<Request>(request).params, JSON::array({1}));

  auto notification = decoder.decodeCopy(R"({"jsonrpc":"2.0","method":"GenerateStream"})");
  ASSERT_TRUE(std::holds_alternative<Notification>(notification));
  EXPECT_FALSE(std::get<Notification>(notification).params.has_value());

  auto result = decoder.decodeCopy(R"({"jsonrpc":"2.0","id":4,"result":{"code":0,"data":[{"x":1.5}]}})");
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(std::get<Response>(result).id, RequestID(std::int64_t{4}));
  EXPECT_EQ(std::get<Response>(result).result, JSON::parse(R"({"code":0,"data":[{"x":1.5}]})"));

  auto error = decoder.decodeCopy(
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32800,"message":"cancelled","data":1}})");
  // std::get throws if the message is not a Response, so the kind needs no check of its own here.
  ASSERT_TRUE(std::get<Response>(error).error.has_value());
  EXPECT_EQ(std::get<Response>(error).error->code, ErrorCode::requestCancelled);
  EXPECT_EQ(std::get<Response>(error).error->data, JSON(1));
}

TEST(Message, DecodedValuesEqualWhatTheReferenceParserReads) {
  const std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"n":[0,-1,18446744073709551615,2.5e3],"s":"\u00e9\n\"","d":{"k":null}}})";
  MessageDecoder decoder;
  auto message = decoder.decodeCopy(body);
  // Compared as values, so the order of keys does not matter; the largest unsigned integer must
  // come through without rounding.
  EXPECT_EQ(messageToJSON(message), JSON::parse(body));
}

TEST(Message, BodiesThatAreNoMessageFailToDecode) {
  const std::vector<std::string> bodies = {
      "not json",
      "{\"id\":1,",
      "[1,2]",
      R"({"foo":1})",
      R"({"id":1})",
      R"({"id":1.5,"method":"m"})",
      R"({"id":true,"result":1})",
      R"({"method":7})",
      R"({"id":1,"error":{"message":"no code"}})",
      R"({"id":null,"result":1})",
      "{\"method\":\"a\xFF\"}",
  };
  // One decoder takes all the bodies, so each is also tried after the failures before it.
  MessageDecoder decoder;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    try {
      decoder.decodeCopy(body);
      // ADD_FAILURE lets the loop go on to the remaining bodies, where FAIL would leave the test.
      ADD_FAILURE() << "decoded";
    } catch (const JSONRPCError& error) {
      EXPECT_EQ(error.kind(), JSONRPCError::Kind::decodingFailed);
    }
  }
}

}  // namespace
}  // namespace tarvix::jsonrpc
