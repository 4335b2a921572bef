// The engine's records: what decodes, what fails, what is written, and the chat query's params.
#include "TarvixEngine/EngineRecords.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// One short call for the record types, which also lets the table's lambdas share a signature
// although their results differ.
template <class Record>
Record decode(const char* text) {
  return decodeJSON<Record>(text);
}

TEST(EngineRecordsTest, AnEmptyObjectIsAFailureAndAFinishWithNothingSet) {
  const auto fail = decode<EngineChatFail>("{}");
  EXPECT_EQ(fail, EngineChatFail{});
  // Absent optionals are left out when written, not written as null, so an empty object comes back
  // as an empty object.
  EXPECT_EQ(fail.toJSON(), JSON::object());
  const auto finish = decode<EngineChatFinish>("{}");
  EXPECT_FALSE(finish.messageId);
  EXPECT_EQ(finish.toJSON(), JSON::object());
  EXPECT_EQ(decode<EngineChatFinish>(R"({"messageId": 9})").messageId, 9);
}

TEST(EngineRecordsTest, RecordsThatFailToDecode) {
  // The rows cover a chunk without content, fractions where integers are needed, a missing taskId,
  // a status outside the known ones, a response payload with the wrong fields or none at all, a
  // code given as a string, and null in place of the record. The decoders are stored as functions
  // because each row may name another type.
  const std::vector<std::pair<const char*, std::function<void(const char*)>>> cases = {
      {R"({"chunk": {"command": "c"}})", [](const char* t) { decode<EngineChatFail>(t); }},
      {R"({"messageId": 1.5})", [](const char* t) { decode<EngineChatFinish>(t); }},
      {R"({"taskId": 1.5, "messageId": 1, "chunk": {"command": "c", "content": 1}, "capabilityName": "x"})",
       [](const char* t) { decode<EngineChatMessage>(t); }},
      {R"({"messageId": 1, "chunk": {"command": "c", "content": 1}, "capabilityName": "x"})",
       [](const char* t) { decode<EngineChatMessage>(t); }},
      {R"({"taskId": 1, "messageId": 1, "chunk": {"command": "c"}, "capabilityName": "x"})",
       [](const char* t) { decode<EngineChatMessage>(t); }},
      {R"({"status": "maybe", "payload": {"sessionId": "s", "execution": {"executionId": 1, "segmentOrder": 1,
          "done": true}, "data": {"action": "a", "payload": {"pluginName": "p", "type": "t"}}}})",
       [](const char* t) { decode<EnginePermissionResponse>(t); }},
      {R"({"status": "success", "payload": {"a": 1}})",
       [](const char* t) { decode<EngineRequest::EngineChatQueryRequest::Response>(t); }},
      {R"({"status": "success"})",
       [](const char* t) { decode<EngineRequest::EngineWebviewInitialized::Response>(t); }},
      {R"({"code": "1", "message": null})", [](const char* t) { decode<EngineResponseError>(t); }},
      {"null", [](const char* t) { decode<EngineChatFail>(t); }},
  };
  for (const auto& [text, decodeIt] : cases) {
    EXPECT_THROW(decodeIt(text), DecodingError) << text;
  }
}

TEST(EngineRecordsTest, NullReadsAsAbsentForOptionalsAndAsAValueForContent) {
  EXPECT_FALSE(decode<EngineChatFail>(R"({"chunk": null})").chunk);
  // Content must be present but may be null, while the table above shows that leaving the key out
  // fails. The unknown key "extra" is ignored.
  const auto message = decode<EngineChatMessage>(
      R"({"taskId": 1, "messageId": 2, "chunk": {"command": "c", "content": null}, "capabilityName": "x", "extra": 1})");
  EXPECT_TRUE(message.chunk.content.is_null());
  EXPECT_EQ(message.messageId, 2);
  // A payload follows the same rule: null is kept as a value, and a missing key is a failure.
  const auto webview =
      decode<EngineRequest::EngineWebviewInitialized::Response>(R"({"status": "s", "payload": null})");
  EXPECT_TRUE(webview.payload.is_null());
  // The payload is kept as it came, whether object, array or string, so its shape is left for the
  // caller to judge.
  for (const char* payload : {R"({"a": 1})", "[1]", R"("text")"}) {
    const std::string text = std::string(R"({"status": "success", "payload": )") + payload + "}";
    EXPECT_EQ(decode<EngineRequest::EngineWebviewInitialized::Response>(text.c_str()).payload,
              JSON::parse(payload));
  }
}

TEST(EngineRecordsTest, APermissionKeepsItsDoublesAndWritesNoMissingGrant) {
  const char* text = R"({"data": {"action": "run", "payload": {"pluginName": "p", "type": "shell"}},
                         "sessionId": "s1", "execution": {"executionId": 3, "segmentOrder": 0.5, "done": false}})";
  // An integer in the text, such as 3, is accepted for a double. 0.5 has an exact binary form, so
  // comparing with == is sound here.
  const auto permission = decode<EnginePermission>(text);
  EXPECT_FALSE(permission.data.payload.granted);
  EXPECT_EQ(permission.execution.executionId, 3.0);
  EXPECT_EQ(permission.execution.segmentOrder, 0.5);
  const JSON written = permission.toJSON();
  // A grant that was never given must stay distinguishable from a refusal, so the key is left out
  // and not written as false.
  EXPECT_FALSE(written["data"]["payload"].contains("granted"));
  EXPECT_EQ(written["execution"]["segmentOrder"], 0.5);
  EXPECT_EQ(decode<EnginePermission>(written.dump().c_str()), permission);
}

// The gaps are deliberate: no selected code, no email and no licence, next to one knowledge entry,
// so the tests can see how each is written. The cwd is already percent-encoded and has to pass
// through without being encoded again.
EngineChatQuery sampleQuery() {
  EngineChatQuery query;
  query.pluginName = "echo";
  query.query = "why?";
  query.messageId = 42;
  query.capability = "chat";
  query.knowledgeList = {KnowledgeList{.id = "k", .name = "n", .type = ContextType::file}};
  query.context = {.selectedCode = std::nullopt,
                   .activeFileContent = "content",
                   .activeFileLineContent = "line",
                   .activeFilePath = "/p/a.swift",
                   .activeFileName = "a.swift",
                   .activeFileLanguage = "swift"};
  query.userInfo = {.uid = "u1",
                    .username = "alice",
                    .displayName = "Alice",
                    .ideVersion = "Xcode 15",
                    .tarvixVersion = "1.0"};
  query.cwd = "/p/My%20App/";
  return query;
}

TEST(EngineRecordsTest, TheChatQueryParamsAreBuiltByHand) {
  const auto request = EngineRequest::EngineChatQueryRequest{sampleQuery()}.request();
  EXPECT_EQ(request.method, "TARVIX_PLUS_CHAT_QUERY");
  // The params differ from the record's own JSON. The question appears at the top and again inside
  // context, the missing selectedCode, license and email become "", username is sent as name and
  // uid as userId. The knowledge entry and the two version fields are not carried over.
  const JSON expected = JSON::parse(R"({
    "pluginName": "echo", "messageId": 42, "capability": "chat", "query": "why?", "knowledgeList": [],
    "context": {"query": "why?", "selectedCode": "", "activeFileContent": "content", "activeFileLineContent": "line",
                "activeFilePath": "/p/a.swift", "activeFileName": "a.swift", "activeFileLanguage": "swift"},
    "systemInfo": {"userDetail": {"name": "alice", "license": "", "displayName": "Alice", "email": ""},
                   "userId": "u1", "cwd": "/p/My%20App/"}})");
  EXPECT_EQ(request.params, expected);
  // JSON numbers compare equal across integer and floating types, so the text is checked too: 42.0
  // would pass the comparison above but not this one.
  EXPECT_EQ(request.params["messageId"].dump(), "42");
  // A request without parameters still sends an empty object, not null.
  EXPECT_EQ(EngineRequest::EngineWebviewInitialized{}.request().params, JSON::object());
}

TEST(EngineRecordsTest, TheQueryAndTheUserRecordRoundTrip) {
  const auto query = sampleQuery();
  const auto back = decodeJSON<EngineChatQuery>(query.toJSON().dump());
  EXPECT_EQ(back.userInfo, query.userInfo);
  EXPECT_EQ(back.context, query.context);
  // The record's own JSON keeps the knowledge entry that the params leave out, and it omits an
  // unset email where the params write "".
  EXPECT_EQ(back.knowledgeList.size(), 1u);
  EXPECT_FALSE(query.userInfo.toJSON().contains("email"));
}

TEST(EngineRecordsTest, AnyValueGivesListsAndStringsOnly) {
  // An array or a string comes back unchanged, whatever the array holds.
  const auto list = anyValue(JSON::parse(R"([{"a": 1}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, JSON::parse(R"([{"a": 1}])"));
  EXPECT_EQ(anyValue(JSON("text")), JSON("text"));
  // Objects, numbers, booleans and null give no value at all, which a caller must tell apart from
  // an empty list.
  for (const JSON& value : {JSON::object(), JSON(1), JSON(true), JSON(nullptr)})
    EXPECT_FALSE(anyValue(value));
}

}  // namespace
}  // namespace tarvix
