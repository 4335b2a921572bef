/*
 * Converts the agent's records to and from JSON, one toJSON and fromJSON pair for each record.
 * Both directions spell out the same keys, so a renamed key has to change in both. Keys read with
 * decode are required and a failure surfaces as a DecodingError, while keys read with
 * decodeIfPresent may be missing. Records nest by decoding other records, as a generation
 * parameter does with its code lens and history. The decoded values fill each record by position,
 * so their order matters as much as their keys.
 */
#include "TarvixLSPService/AgentRecords.h"

namespace tarvix {

JSON TarvixDoc::toJSON() const {
  return JSON{{"source", source},
              {"tabSize", tabSize},
              {"indentSize", indentSize},
              {"insertSpaces", insertSpaces},
              {"path", path},
              {"uri", uri},
              {"relativePath", relativePath},
              {"languageId", languageId},
              {"position", position.toJSON()},
              {"version", version}};
}

// The values are matched to fields by position, not by key. Swapping two of the same type, such as
// tabSize and indentSize, would still compile and silently exchange them. All ten keys are
// required, and the nested position is decoded as a record of its own.
TarvixDoc TarvixDoc::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("source"),       decoder.decode<std::int64_t>("tabSize"),
          decoder.decode<std::int64_t>("indentSize"),  decoder.decode<bool>("insertSpaces"),
          decoder.decode<std::string>("path"),         decoder.decode<std::string>("uri"),
          decoder.decode<std::string>("relativePath"), decoder.decode<std::string>("languageId"),
          decoder.decode<CursorPosition>("position"),  decoder.decode<std::int64_t>("version")};
}

JSON TarvixNeighborSnippet::toJSON() const {
  return JSON{{"content", content}, {"filePath", filePath}, {"type", type}};
}

// All three values are strings, so the compiler can't catch a wrong order here.
TarvixNeighborSnippet TarvixNeighborSnippet::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("content"), decoder.decode<std::string>("filePath"),
          decoder.decode<std::string>("type")};
}

JSON TarvixSuggestionsData::toJSON() const {
  return JSON{{"uuid", uuid},
              {"completionText", completionText},
              {"range", range},
              {"uri", uri},
              {"resultType", resultType}};
}

// Here range is a required list of integers, unlike the optional string of the same key in
// GenerationItem.
TarvixSuggestionsData TarvixSuggestionsData::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("uuid"), decoder.decode<std::string>("completionText"),
          decoder.decode<std::vector<std::int64_t>>("range"), decoder.decode<std::string>("uri"),
          decoder.decode<std::int64_t>("resultType")};
}

// Uses the code's numeric value as an index, so the table must keep the enumerators' order: 0
// gives "Success" and 11 gives "UnKnown". A value outside 0 to 11 makes at() throw
// std::out_of_range, including a negative one, which the cast turns into a huge index. The
// returned view points at string literals and so stays valid for the whole run.
std::string_view caseName(TarvixAgentStatusCode code) {
  static constexpr std::array<std::string_view, 12> names = {
      "Success",         "ServerError",   "ParseError",       "InvalidRequest",        "MethodNotFound",
      "InvalidParams",   "InternalError", "DeviceFlowFailed", "ContextNotInitialized", "AbortedByServer",
      "CancellByServer", "UnKnown"};
  return names.at(static_cast<std::size_t>(code));
}

// The role is an enumeration and goes through toJSONValue; fromJSON reads it back as the same
// enumeration.
JSON GenerationHistory::toJSON() const {
  return JSON{{"role", toJSONValue(role)}, {"content", content}};
}

GenerationHistory GenerationHistory::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<GenerationHistoryRole>("role"), decoder.decode<std::string>("content")};
}

// The two required keys are set at once and the optional ones added afterwards, matching the
// decode and decodeIfPresent split in fromJSON.
JSON CodeLens::toJSON() const {
  JSON object{{"repoId", repoId}, {"name", name}};
  encodeIfPresent(object, "conversationId", conversationId);
  encodeIfPresent(object, "fileContent", fileContent);
  return object;
}

CodeLens CodeLens::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("repoId"), decoder.decode<std::string>("name"),
          decoder.decodeIfPresent<std::int64_t>("conversationId"),
          decoder.decodeIfPresent<std::string>("fileContent")};
}

JSON GenerationParam::toJSON() const {
  // Starts as an empty object because the first key written is optional.
  JSON object = JSON::object();
  encodeIfPresent(object, "requestId", requestId);
  // The only key written unconditionally, and the only one fromJSON insists on.
  object["type"] = toJSONValue(type);
  encodeIfPresent(object, "query", query);
  encodeIfPresent(object, "context", context);
  encodeIfPresent(object, "path", path);
  encodeIfPresent(object, "modelKey", modelKey);
  encodeIfPresent(object, "codelens", codelens);
  encodeIfPresent(object, "history", history);
  return object;
}

// An object holding nothing but a valid type decodes; a missing type fails even when every other
// key is there.
GenerationParam GenerationParam::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decodeIfPresent<std::string>("requestId"),
          decoder.decode<GenerationType>("type"),
          decoder.decodeIfPresent<std::string>("query"),
          decoder.decodeIfPresent<std::string>("context"),
          decoder.decodeIfPresent<std::string>("path"),
          decoder.decodeIfPresent<std::string>("modelKey"),
          decoder.decodeIfPresent<CodeLens>("codelens"),
          decoder.decodeIfPresent<std::vector<GenerationHistory>>("history")};
}

JSON GenerationNotificationItem::toJSON() const {
  JSON object{{"status", toJSONValue(status)}};
  encodeIfPresent(object, "requestId", requestId);
  encodeIfPresent(object, "message", message);
  encodeIfPresent(object, "data", data);
  return object;
}

// Only the status is required. The field order of status, requestId, message, data is also relied
// on by handleGenerationPiece, which builds its error item by position.
GenerationNotificationItem GenerationNotificationItem::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<GenerationNotificationStatus>("status"),
          decoder.decodeIfPresent<std::string>("requestId"), decoder.decodeIfPresent<std::string>("message"),
          decoder.decodeIfPresent<std::string>("data")};
}

JSON GenerationItem::toJSON() const {
  JSON object{{"uuid", uuid}, {"content", content}};
  encodeIfPresent(object, "range", range);
  encodeIfPresent(object, "docString", docString);
  encodeIfPresent(object, "chatId", chatId);
  encodeIfPresent(object, "requestId", requestId);
  encodeIfPresent(object, "conversationId", conversationId);
  return object;
}

// The uuid and content are required, the other five keys optional. Note the mixed types: chatId
// and requestId are strings, but conversationId is a 64-bit integer, as in CodeLens.
GenerationItem GenerationItem::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("uuid"),
          decoder.decode<std::string>("content"),
          decoder.decodeIfPresent<std::string>("range"),
          decoder.decodeIfPresent<std::string>("docString"),
          decoder.decodeIfPresent<std::string>("chatId"),
          decoder.decodeIfPresent<std::string>("requestId"),
          decoder.decodeIfPresent<std::int64_t>("conversationId")};
}

JSON GenerationErrorItem::toJSON() const {
  // All three keys are optional, so an item with none of them set must still come out as an empty
  // object, which fromJSON accepts.
  JSON object = JSON::object();
  encodeIfPresent(object, "status", status);
  encodeIfPresent(object, "message", message);
  encodeIfPresent(object, "data", data);
  return object;
}

GenerationErrorItem GenerationErrorItem::fromJSON(const JSONDecoder& decoder) {
  // With no required key below, nothing else demands an object, so the check is made explicitly:
  // an empty object decodes to an item with no values, while a bare string or an array is a type
  // mismatch.
  if (!decoder.json().is_object()) decoder.fail(DecodingError::Kind::typeMismatch, "Expected an object.");
  return {decoder.decodeIfPresent<std::string>("status"), decoder.decodeIfPresent<std::string>("message"),
          decoder.decodeIfPresent<std::string>("data")};
}

JSON RepoInfo::toJSON() const {
  return JSON{{"repoId", repoId}};
}

RepoInfo RepoInfo::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("repoId")};
}

JSON WorkspaceIndexProgress::toJSON() const {
  return JSON{{"progress", progress}};
}

WorkspaceIndexProgress WorkspaceIndexProgress::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("progress")};
}

JSON WorkspaceIndexResult::toJSON() const {
  return JSON{{"repoId", repoId},   {"workspacePath", workspacePath},
              {"running", running}, {"progress", progress},
              {"scene", scene},     {"version", version}};
}

// All six keys are required, although handleIndexJobChange uses only running. A message lacking
// just scene therefore fails to decode and is ignored there, leaving the running flag as it was.
WorkspaceIndexResult WorkspaceIndexResult::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("repoId"), decoder.decode<std::string>("workspacePath"),
          decoder.decode<bool>("running"),       decoder.decode<std::int64_t>("progress"),
          decoder.decode<std::string>("scene"),  decoder.decode<std::string>("version")};
}

}  // namespace tarvix
