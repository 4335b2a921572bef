// The records that travel between the app and the chat engine as params and results: chat updates,
// failures and finishes, permission requests and their answer, the chat page's start-up data and a
// chat question with its editor context and the engine's user record.
//
// Decoding follows one set of rules for every record: optional fields are written only when present
// and read as absent from a missing key or null; a missing, null or mistyped required field fails
// the whole record with a `DecodingError`; unknown keys are ignored; integers must be integral.
#pragma once

#include "JSONCoding/JSONCoding.h"
#include "TaskweaveModel/KnowledgeList.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvix {

enum class EngineResponseStatus { success, failure };

template <>
struct RawValueCases<EngineResponseStatus> {
  using S = EngineResponseStatus;
  static constexpr std::string_view typeName = "EngineResponseStatus";
  static constexpr auto cases =
      std::to_array<std::pair<S, std::string_view>>({{S::success, "success"}, {S::failure, "failure"}});
};

struct EngineResponseError {
  std::string code;
  std::string message;

  /// The record as an error whose description is `message`.
  std::runtime_error asError() const { return std::runtime_error(message); }
  JSON toJSON() const;
  static EngineResponseError fromJSON(const JSONDecoder& decoder);
  bool operator==(const EngineResponseError&) const = default;
};

namespace TarvixEngine {

/// The engine's user record; `license` holds the account's access key.
struct UserInfo {
  std::string uid;
  std::string username;
  std::string displayName;
  std::optional<std::string> email;
  std::optional<std::string> license;
  std::optional<std::string> ideVersion;
  std::optional<std::string> tarvixVersion;

  JSON toJSON() const;
  static UserInfo fromJSON(const JSONDecoder& decoder);
  bool operator==(const UserInfo&) const = default;
};

}  // namespace TarvixEngine

struct CodeContextInfo {
  std::optional<std::string> selectedCode;
  std::string activeFileContent;
  std::string activeFileLineContent;
  std::string activeFilePath;
  std::string activeFileName;
  std::string activeFileLanguage;

  JSON toJSON() const;
  static CodeContextInfo fromJSON(const JSONDecoder& decoder);
  bool operator==(const CodeContextInfo&) const = default;
};

struct EngineChatQuery {
  std::string pluginName;
  std::string query;
  std::int64_t messageId = 0;
  std::string capability;
  std::vector<KnowledgeList> knowledgeList;
  CodeContextInfo context;
  TarvixEngine::UserInfo userInfo;
  std::string cwd;

  JSON toJSON() const;
  static EngineChatQuery fromJSON(const JSONDecoder& decoder);
};

/// Decoded only. `content` is any JSON value, null included, but its key must be there.
struct EngineChatChunk {
  std::string command;
  JSON content;

  static EngineChatChunk fromJSON(const JSONDecoder& decoder);
};

/// The params of a chat update. Decoded only.
struct EngineChatMessage {
  std::int64_t taskId = 0;
  std::int64_t messageId = 0;
  EngineChatChunk chunk;
  std::string capabilityName;

  static EngineChatMessage fromJSON(const JSONDecoder& decoder);
};

struct EngineChatChunkFail {
  std::string command;
  std::string content;

  JSON toJSON() const;
  static EngineChatChunkFail fromJSON(const JSONDecoder& decoder);
  bool operator==(const EngineChatChunkFail&) const = default;
};

/// The params of a chat failure; every field is optional.
struct EngineChatFail {
  std::optional<std::int64_t> messageId;
  std::optional<std::int64_t> taskId;
  std::optional<EngineChatChunkFail> chunk;
  std::optional<std::string> capabilityName;

  JSON toJSON() const;
  static EngineChatFail fromJSON(const JSONDecoder& decoder);
  bool operator==(const EngineChatFail&) const = default;
};

struct EngineChatFinish {
  std::optional<std::int64_t> messageId;

  JSON toJSON() const;
  static EngineChatFinish fromJSON(const JSONDecoder& decoder);
  bool operator==(const EngineChatFinish&) const = default;
};

struct EnginePermissionPayload {
  std::string pluginName;
  std::string type;
  std::optional<bool> granted;

  JSON toJSON() const;
  static EnginePermissionPayload fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermissionPayload&) const = default;
};

struct EnginePermissionData {
  std::string action;
  EnginePermissionPayload payload;

  JSON toJSON() const;
  static EnginePermissionData fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermissionData&) const = default;
};

/// Both numbers are doubles: a fractional value is kept.
struct EnginePermissionExecution {
  double executionId = 0;
  double segmentOrder = 0;
  bool done = false;

  JSON toJSON() const;
  static EnginePermissionExecution fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermissionExecution&) const = default;
};

/// The params of a permission request.
struct EnginePermission {
  EnginePermissionData data;
  std::string sessionId;
  EnginePermissionExecution execution;

  JSON toJSON() const;
  static EnginePermission fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermission&) const = default;
};

struct EnginePermissionResponsePayload {
  std::string sessionId;
  EnginePermissionExecution execution;
  EnginePermissionData data;

  JSON toJSON() const;
  static EnginePermissionResponsePayload fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermissionResponsePayload&) const = default;
};

/// The shape of the app's answer to a permission request.
struct EnginePermissionResponse {
  EngineResponseStatus status = EngineResponseStatus::success;
  EnginePermissionResponsePayload payload;

  JSON toJSON() const;
  static EnginePermissionResponse fromJSON(const JSONDecoder& decoder);
  bool operator==(const EnginePermissionResponse&) const = default;
};

/// An app-to-engine request as it goes on the wire: the method and its params.
struct EngineCustomRequest {
  std::string method;
  JSON params;
};

namespace EngineRequest {

/// The chat page's start-up data.
struct EngineWebviewInitialized {
  struct Response {
    std::string status;
    /// Any JSON value, null included.
    JSON payload;

    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };

  EngineCustomRequest request() const;
};

/// A chat question to an engine plug-in.
struct EngineChatQueryRequest {
  struct Response {
    std::string status;
    std::string payload;

    JSON toJSON() const;
    static Response fromJSON(const JSONDecoder& decoder);
  };

  EngineChatQuery query;

  /// The params are built by hand (not the query's keyed form): the knowledge list always goes
  /// empty, absent texts go as "", and the version fields stay behind.
  EngineCustomRequest request() const;
};

}  // namespace EngineRequest

/// A JSON value of the link as plain data for the chat service: an array (re-parsed, so it holds
/// only plain values) or a string; none for null, booleans, numbers and objects.
std::optional<JSON> anyValue(const JSON& value);

}  // namespace tarvix
