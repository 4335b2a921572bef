/*
 * Maps each engine record to and from its JSON object: the decoding functions pull named keys
 * through a `JSONDecoder`, and the encoding functions build the object key by key. Larger records
 * nest the smaller ones, so decoding a permission answer runs down through its payload to the
 * execution and data records, and a failure at any depth abandons the outermost record. Two
 * builders stand apart from that symmetry and turn a request into the method name and params put
 * on the wire. Nothing here keeps state between calls, so no order of calls is needed.
 */
#include "TarvixEngine/EngineRecords.h"

namespace tarvix {
namespace {

/// A required key whose value may be any JSON value, null included.
JSON requiredValue(const JSONDecoder& decoder, std::string_view key) {
  const JSON& object = decoder.json();
  // Tested before the lookup so that a value of the wrong kind is reported as a type mismatch and
  // not as a missing key.
  if (!object.is_object()) decoder.fail(DecodingError::Kind::typeMismatch, "Expected an object.");
  const auto found = object.find(std::string(key));
  // Only absence is an error: a key holding null is found and returned as null. The code relies on
  // `fail` not returning, since `*found` below would otherwise read the end iterator.
  if (found == object.end()) {
    decoder.fail(DecodingError::Kind::keyNotFound,
                 "No value associated with key \"" + std::string(key) + "\".");
  }
  return *found;
}

}  // namespace

JSON EngineResponseError::toJSON() const {
  return JSON{{"code", code}, {"message", message}};
}

EngineResponseError EngineResponseError::fromJSON(const JSONDecoder& decoder) {
  // The braces fill the struct by position, so the order must follow the field declarations; two
  // swapped strings would still compile. They are also evaluated left to right, so when both keys
  // are missing the error is about "code".
  return {decoder.decode<std::string>("code"), decoder.decode<std::string>("message")};
}

namespace TarvixEngine {

JSON UserInfo::toJSON() const {
  // With only `license` set among the optionals, the object has four keys: uid, username,
  // displayName and license.
  JSON object{{"uid", uid}, {"username", username}, {"displayName", displayName}};
  encodeIfPresent(object, "email", email);
  encodeIfPresent(object, "license", license);
  encodeIfPresent(object, "ideVersion", ideVersion);
  encodeIfPresent(object, "tarvixVersion", tarvixVersion);
  return object;
}

UserInfo UserInfo::fromJSON(const JSONDecoder& decoder) {
  // Seven text fields in declaration order: exchanging two of the same type moves values into the
  // wrong field without a compile error.
  return {decoder.decode<std::string>("uid"),
          decoder.decode<std::string>("username"),
          decoder.decode<std::string>("displayName"),
          decoder.decodeIfPresent<std::string>("email"),
          decoder.decodeIfPresent<std::string>("license"),
          decoder.decodeIfPresent<std::string>("ideVersion"),
          decoder.decodeIfPresent<std::string>("tarvixVersion")};
}

}  // namespace TarvixEngine

JSON CodeContextInfo::toJSON() const {
  JSON object{{"activeFileContent", activeFileContent},
              {"activeFileLineContent", activeFileLineContent},
              {"activeFilePath", activeFilePath},
              {"activeFileName", activeFileName},
              {"activeFileLanguage", activeFileLanguage}};
  encodeIfPresent(object, "selectedCode", selectedCode);
  return object;
}

CodeContextInfo CodeContextInfo::fromJSON(const JSONDecoder& decoder) {
  // `selectedCode` comes first because the struct declares it first, although `toJSON` adds it
  // last; keys are looked up by name, so the order in the JSON has no effect.
  return {decoder.decodeIfPresent<std::string>("selectedCode"),
          decoder.decode<std::string>("activeFileContent"),
          decoder.decode<std::string>("activeFileLineContent"),
          decoder.decode<std::string>("activeFilePath"),
          decoder.decode<std::string>("activeFileName"),
          decoder.decode<std::string>("activeFileLanguage")};
}

JSON EngineChatQuery::toJSON() const {
  // The full keyed form, with the knowledge list and the user's version fields kept.
  // `EngineChatQueryRequest::request` does not go through here, so a field added here does not
  // reach the engine by that route.
  return JSON{{"pluginName", pluginName},
              {"query", query},
              {"messageId", messageId},
              {"capability", capability},
              {"knowledgeList", toJSONValue(knowledgeList)},
              {"context", context.toJSON()},
              {"userInfo", userInfo.toJSON()},
              {"cwd", cwd}};
}

EngineChatQuery EngineChatQuery::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("pluginName"),
          decoder.decode<std::string>("query"),
          decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::string>("capability"),
          decoder.decode<std::vector<KnowledgeList>>("knowledgeList"),
          decoder.decode<CodeContextInfo>("context"),
          decoder.decode<TarvixEngine::UserInfo>("userInfo"),
          decoder.decode<std::string>("cwd")};
}

EngineChatChunk EngineChatChunk::fromJSON(const JSONDecoder& decoder) {
  auto command = decoder.decode<std::string>("command");
  // Content goes through `requiredValue` because null is legal there:
  // {"command":"x","content":null} decodes, while {"command":"x"} fails.
  return {std::move(command), requiredValue(decoder, "content")};
}

EngineChatMessage EngineChatMessage::fromJSON(const JSONDecoder& decoder) {
  // Task id first, then message id, as declared; `EngineChatFail` declares these two the other way
  // round, so the lists cannot be copied between them.
  return {decoder.decode<std::int64_t>("taskId"), decoder.decode<std::int64_t>("messageId"),
          decoder.decode<EngineChatChunk>("chunk"), decoder.decode<std::string>("capabilityName")};
}

JSON EngineChatChunkFail::toJSON() const {
  return JSON{{"command", command}, {"content", content}};
}

EngineChatChunkFail EngineChatChunkFail::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("command"), decoder.decode<std::string>("content")};
}

JSON EngineChatFail::toJSON() const {
  // Starts as an explicit object so that a failure with no fields set encodes as {} and not as
  // null.
  JSON object = JSON::object();
  encodeIfPresent(object, "messageId", messageId);
  encodeIfPresent(object, "taskId", taskId);
  encodeIfPresent(object, "chunk", chunk);
  encodeIfPresent(object, "capabilityName", capabilityName);
  return object;
}

EngineChatFail EngineChatFail::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decodeIfPresent<std::int64_t>("messageId"), decoder.decodeIfPresent<std::int64_t>("taskId"),
          decoder.decodeIfPresent<EngineChatChunkFail>("chunk"),
          decoder.decodeIfPresent<std::string>("capabilityName")};
}

JSON EngineChatFinish::toJSON() const {
  JSON object = JSON::object();
  encodeIfPresent(object, "messageId", messageId);
  return object;
}

EngineChatFinish EngineChatFinish::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decodeIfPresent<std::int64_t>("messageId")};
}

JSON EnginePermissionPayload::toJSON() const {
  JSON object{{"pluginName", pluginName}, {"type", type}};
  // Three states survive: true and false are both written, and only an unset `granted` leaves the
  // key out.
  encodeIfPresent(object, "granted", granted);
  return object;
}

EnginePermissionPayload EnginePermissionPayload::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("pluginName"), decoder.decode<std::string>("type"),
          decoder.decodeIfPresent<bool>("granted")};
}

JSON EnginePermissionData::toJSON() const {
  return JSON{{"action", action}, {"payload", payload.toJSON()}};
}

EnginePermissionData EnginePermissionData::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("action"), decoder.decode<EnginePermissionPayload>("payload")};
}

JSON EnginePermissionExecution::toJSON() const {
  return JSON{{"executionId", executionId}, {"segmentOrder", segmentOrder}, {"done", done}};
}

EnginePermissionExecution EnginePermissionExecution::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<double>("executionId"), decoder.decode<double>("segmentOrder"),
          decoder.decode<bool>("done")};
}

JSON EnginePermission::toJSON() const {
  return JSON{{"data", data.toJSON()}, {"sessionId", sessionId}, {"execution", execution.toJSON()}};
}

EnginePermission EnginePermission::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<EnginePermissionData>("data"), decoder.decode<std::string>("sessionId"),
          decoder.decode<EnginePermissionExecution>("execution")};
}

JSON EnginePermissionResponsePayload::toJSON() const {
  // Same three keys as `EnginePermission`, but the struct declares them in another order, so the
  // positional list in `fromJSON` differs too.
  return JSON{{"sessionId", sessionId}, {"execution", execution.toJSON()}, {"data", data.toJSON()}};
}

EnginePermissionResponsePayload EnginePermissionResponsePayload::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("sessionId"), decoder.decode<EnginePermissionExecution>("execution"),
          decoder.decode<EnginePermissionData>("data")};
}

JSON EnginePermissionResponse::toJSON() const {
  // The enum travels as its raw text, "success" or "failure".
  return JSON{{"status", toJSONValue(status)}, {"payload", payload.toJSON()}};
}

EnginePermissionResponse EnginePermissionResponse::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<EngineResponseStatus>("status"),
          decoder.decode<EnginePermissionResponsePayload>("payload")};
}

namespace EngineRequest {

JSON EngineWebviewInitialized::Response::toJSON() const {
  return JSON{{"status", status}, {"payload", payload}};
}

EngineWebviewInitialized::Response EngineWebviewInitialized::Response::fromJSON(const JSONDecoder& decoder) {
  // Plain text here, not `EngineResponseStatus`, so a status outside the two enum cases is kept as
  // received.
  auto status = decoder.decode<std::string>("status");
  return {std::move(status), requiredValue(decoder, "payload")};
}

EngineCustomRequest EngineWebviewInitialized::request() const {
  // The request has nothing to say, yet its params are an empty object and not null.
  return {"TARVIX_PLUS_WEBVIEW_INIT_DATA", JSON::object()};
}

JSON EngineChatQueryRequest::Response::toJSON() const {
  return JSON{{"status", status}, {"payload", payload}};
}

EngineChatQueryRequest::Response EngineChatQueryRequest::Response::fromJSON(const JSONDecoder& decoder) {
  // Unlike the start-up answer, the payload must be a string; null fails the record.
  return {decoder.decode<std::string>("status"), decoder.decode<std::string>("payload")};
}

EngineCustomRequest EngineChatQueryRequest::request() const {
  const auto& context = query.context;
  const auto& user = query.userInfo;
  // The question is sent twice, here and at the top level of the params. A missing selection
  // becomes "", whereas `CodeContextInfo::toJSON` would drop the key.
  JSON contextObject{{"query", query.query},
                     {"selectedCode", context.selectedCode.value_or("")},
                     {"activeFileContent", context.activeFileContent},
                     {"activeFileLineContent", context.activeFileLineContent},
                     {"activeFilePath", context.activeFilePath},
                     {"activeFileName", context.activeFileName},
                     {"activeFileLanguage", context.activeFileLanguage}};
  // Keys are renamed on the way: `username` goes out as "name", and `uid` leaves this object to
  // become "userId" beside it. A user with uid "7", username "ana", display name "Ana" and no
  // optionals gives name "ana", license "", displayName "Ana", email "", next to userId "7".
  JSON userDetail{{"name", user.username},
                  {"license", user.license.value_or("")},
                  {"displayName", user.displayName},
                  {"email", user.email.value_or("")}};
  // Both helper objects are moved into the params, so they must not be read after this statement.
  JSON params{
      {"pluginName", query.pluginName},
      {"messageId", query.messageId},  // a number; written without a fraction
      {"capability", query.capability},
      {"query", query.query},
      {"knowledgeList", JSON::array()},
      {"context", std::move(contextObject)},
      {"systemInfo", JSON{{"userDetail", std::move(userDetail)}, {"userId", user.uid}, {"cwd", query.cwd}}}};
  return {"TARVIX_PLUS_CHAT_QUERY", std::move(params)};
}

}  // namespace EngineRequest

std::optional<JSON> anyValue(const JSON& value) {
  // Strings return before the round trip below, so the catch concerns arrays only.
  if (value.is_string()) return value;
  // Only the outermost kind is tested: [{"a":1}] passes with its object inside, while {"a":1} and
  // 5 give none.
  if (!value.is_array()) return std::nullopt;
  try {
    return parseJSON(dumpJSON(value));
  } catch (const std::exception&) {
    // An array that cannot be written out or read back gives the same empty result as an
    // unsupported kind, so the caller cannot tell the two apart.
    return std::nullopt;
  }
}

}  // namespace tarvix
