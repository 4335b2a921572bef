/*
 * Translates between the typed requests and replies and the JSON exchanged with the agent.
 * `sendTarvixRequest` first calls a request's `request()`, which pairs the method name with params
 * built from its fields, and later hands the result to the matching `Response::fromJSON`. Requests
 * are only encoded, while replies convert both ways. A `DecodingError` thrown here is left to
 * `decodeTarvixResponse`, which turns it into a JSON-RPC error. Nothing here keeps state between
 * calls.
 */
#include "TarvixLSPService/AgentRequests.h"

namespace tarvix {
namespace {

// Strict about every value: {"a": "x", "b": 1} is refused as a whole instead of giving a map with
// "a" only. An empty object gives an empty map.
TarvixTextMap decodeTextMap(const JSONDecoder& decoder) {
  if (!decoder.json().is_object())
    decoder.fail(DecodingError::Kind::typeMismatch, "Expected an object of texts.");
  TarvixTextMap map;
  // Reads each value through the decoder by its key, not from `value`, so that a value that is not
  // a text is reported as a `DecodingError` like in the other records.
  for (const auto& [key, value] : decoder.json().items()) map[key] = decoder.decode<std::string>(key);
  return map;
}

JSON encodeTextMap(const TarvixTextMap& map) {
  // Starts from an explicit object so that an empty map is written as {}, which `decodeTextMap`
  // accepts; a default JSON value is null, which it refuses.
  JSON object = JSON::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// An encoded record as params; a record that cannot be encoded goes as {}.
template <class Record>
JSON encodedOrEmpty(const Record& record) {
  try {
    return toJSONValue(record);
  } catch (const std::exception&) {
    return JSON::object();
  }
}

}  // namespace

JSON TarvixInitConfig::toJSON() const {
  return JSON{{"ide", ide},
              {"username", username},
              {"version", version},
              {"license", license},
              {"serverEndpointPrefix", serverEndpointPrefix}};
}

// The braces fill the fields in declaration order, and all five are strings, so this order must
// follow the struct. They are also evaluated left to right: with several keys missing, the first
// in this order is the one reported.
TarvixInitConfig TarvixInitConfig::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("ide"), decoder.decode<std::string>("username"),
          decoder.decode<std::string>("version"), decoder.decode<std::string>("license"),
          decoder.decode<std::string>("serverEndpointPrefix")};
}

namespace TarvixRequest {

TarvixRPCRequest InitConfig::request() const {
  JSON params{{"ide", config.ide}, {"username", config.username}, {"version", config.version}};
  if (sendsAccessKey) {
    // The log mask set in `CustomJSONRPCLanguageServer::make` goes by key name. If this key is
    // renamed, the mask must list the new name too, or the access key appears in the message log.
    params["licence"] = config.license;
    params["serverEndpointPrefix"] = config.serverEndpointPrefix;
  }
  return {"initConfig", std::move(params)};
}

TarvixRPCRequest UpdateConfig::request() const {
  return {"updateConfig", JSON{{"delayMilliSecondsMode", delayMilliSecondsMode}}};
}

// The method on the wire is "getCompletions", without the "Cycling" of the type. The two parts are
// encoded separately, so a failure in one still leaves the other in the request.
TarvixRPCRequest GetCompletionsCycling::request() const {
  return {"getCompletions",
          JSON{{"doc", encodedOrEmpty(doc)}, {"neighborSnippets", encodedOrEmpty(neighborSnippets)}}};
}

JSON GetCompletionsCycling::Response::toJSON() const {
  JSON object{{"code", toJSONValue(code)}};
  encodeIfPresent(object, "data", data);
  encodeIfPresent(object, "message", message);
  return object;
}

// Only "code" is required, so a reply that reports a failure without data decodes normally.
// Nothing on this path turns an error code into an exception; the caller has to look at `code`.
GetCompletionsCycling::Response GetCompletionsCycling::Response::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<TarvixAgentStatusCode>("code"),
          decoder.decodeIfPresent<std::vector<TarvixSuggestionsData>>("data"),
          decoder.decodeIfPresent<std::string>("message")};
}

// The record itself is the params object, with no key wrapped around it.
TarvixRPCRequest GenerationStream::request() const {
  return {"generateStream", encodedOrEmpty(param)};
}

JSON GenerationStream::Response::toJSON() const {
  JSON object{{"code", toJSONValue(code)}};
  encodeIfPresent(object, "data", data);
  encodeIfPresent(object, "message", message);
  return object;
}

GenerationStream::Response GenerationStream::Response::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<TarvixAgentStatusCode>("code"), decoder.decodeIfPresent<std::string>("data"),
          decoder.decodeIfPresent<std::string>("message")};
}

JSON TarvixReportResponse::toJSON() const {
  return JSON{{"code", toJSONValue(code)}, {"data", encodeTextMap(data)}};
}

// "data" is taken as required here, whereas `Modify::Response` accepts a reply without it.
TarvixReportResponse TarvixReportResponse::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<TarvixAgentStatusCode>("code"), decodeTextMap(decoder["data"])};
}

TarvixRPCRequest NotifyShown::request() const {
  return {"notifyShown", JSON{{"uuid", suggestionUUID}}};
}

// The accepted text travels as "generatedContent", and the key is left out when the caller gives
// no text.
TarvixRPCRequest NotifyAccepted::request() const {
  JSON params{{"uuid", suggestionUUID}};
  encodeIfPresent(params, "generatedContent", acceptedContent);
  return {"notifyAccepted", std::move(params)};
}

TarvixRPCRequest Modify::request() const {
  JSON params{{"uuid", uuid}};
  encodeIfPresent(params, "chatId", chatId);
  encodeIfPresent(params, "isLike", isLike);
  if (userFeedback) {
    JSON feedback = JSON::object();
    encodeIfPresent(feedback, "otherFeedback", userFeedback->otherFeedback);
    encodeIfPresent(feedback, "incompleteContent", userFeedback->incompleteContent);
    encodeIfPresent(feedback, "incorrectFormat", userFeedback->incorrectFormat);
    encodeIfPresent(feedback, "irrelevantAnswer", userFeedback->irrelevantAnswer);
    encodeIfPresent(feedback, "notHelpful", userFeedback->notHelpful);
    // Feedback whose fields are all absent is dropped, so the agent gets no empty object. A false
    // still counts as given: with only notHelpful = false, {"notHelpful": false} is sent.
    if (!feedback.empty()) params["userFeedback"] = std::move(feedback);
  }
  return {"modify", std::move(params)};
}

JSON Modify::Response::toJSON() const {
  JSON object{{"code", toJSONValue(code)}};
  if (data) object["data"] = encodeTextMap(*data);
  encodeIfPresent(object, "message", message);
  return object;
}

Modify::Response Modify::Response::fromJSON(const JSONDecoder& decoder) {
  // `data` starts empty and is filled below, because `decodeTextMap` is a free function that
  // `decodeIfPresent` cannot be pointed at. "code" and "message" are therefore checked before
  // "data".
  Response response{decoder.decode<TarvixAgentStatusCode>("code"), std::nullopt,
                    decoder.decodeIfPresent<std::string>("message")};
  if (auto data = decoder.ifPresent("data")) response.data = decodeTextMap(*data);
  return response;
}

TarvixRPCRequest ComputeRepoId::request() const {
  return {"computeRepoId", JSON{{"rootPath", rootPath}}};
}

JSON ComputeRepoId::Response::toJSON() const {
  return JSON{{"code", code}, {"data", data.toJSON()}};
}

// The code of this reply and of the two index replies is a plain integer, so a number outside
// `TarvixAgentStatusCode` is accepted here, where the other replies would fail to decode.
ComputeRepoId::Response ComputeRepoId::Response::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("code"), decoder.decode<RepoInfo>("data")};
}

TarvixRPCRequest RecreateWorkspaceIndex::request() const {
  return {"recreateWorkspaceIndex", JSON{{"rootPath", rootPath}}};
}

JSON RecreateWorkspaceIndex::Response::toJSON() const {
  JSON object{{"code", code}, {"data", data}};
  encodeIfPresent(object, "message", message);
  return object;
}

// "data" is a required bool: a reply that carries only a code and a message does not decode.
RecreateWorkspaceIndex::Response RecreateWorkspaceIndex::Response::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("code"), decoder.decode<bool>("data"),
          decoder.decodeIfPresent<std::string>("message")};
}

TarvixRPCRequest GetWorkspaceIndexProgress::request() const {
  return {"getWorkspaceIndexProgress", JSON{{"rootPath", rootPath}}};
}

JSON GetWorkspaceIndexProgress::Response::toJSON() const {
  JSON object{{"code", code}, {"data", data.toJSON()}};
  encodeIfPresent(object, "message", message);
  return object;
}

GetWorkspaceIndexProgress::Response GetWorkspaceIndexProgress::Response::fromJSON(
    const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("code"), decoder.decode<WorkspaceIndexProgress>("data"),
          decoder.decodeIfPresent<std::string>("message")};
}

}  // namespace TarvixRequest
}  // namespace tarvix
