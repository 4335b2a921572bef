// The records of the completion agent's own methods: the document and neighbour snippets of a
// completion request and the completions that come back, the parameters and streamed pieces of a
// generation, and the repository and index records.
//
// Every record is one JSON object with exactly its field names as keys. Optional fields are left out
// when absent, never written as null. Decoding fails (a `DecodingError`) for a required key that is
// missing, null or of another type, and for an enumeration value outside its list; unknown keys are
// ignored.
#pragma once

#include "EditorModel/CursorPosition.h"
#include "JSONCoding/JSONCoding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct TarvixDoc {
  std::string source;
  // The zero and bool initialisers matter because a default-constructed record would otherwise
  // hold indeterminate numbers. They serve records built in code; none of these fields is
  // optional, so an unset one is still written, for example as 0 or "".
  std::int64_t tabSize = 0;
  std::int64_t indentSize = 0;
  bool insertSpaces = true;
  std::string path;
  std::string uri;
  std::string relativePath;
  std::string languageId;
  CursorPosition position;
  std::int64_t version = 0;

  JSON toJSON() const;
  static TarvixDoc fromJSON(const JSONDecoder& decoder);
};

// The brace initialisation in `make` fills these fields in declaration order. All three are
// strings, so swapping two of them here would still compile and would silently put the text under
// the wrong key.
struct TarvixNeighborSnippet {
  std::string content;
  std::string filePath;
  // The same value is spelled out again in `make`, so a change of the default has to be made in
  // both places.
  std::string type = "IMPORT_SOURCE";

  static TarvixNeighborSnippet make(std::string content, std::string filePath) {
    return {std::move(content), std::move(filePath), "IMPORT_SOURCE"};
  }
  JSON toJSON() const;
  static TarvixNeighborSnippet fromJSON(const JSONDecoder& decoder);
};

// No field is optional, so a list of suggestions fails to decode as a whole when one element lacks
// a key, instead of coming back shorter.
struct TarvixSuggestionsData {
  std::string uuid;
  std::string completionText;
  /// Start line, start character, end line, end character, each counted from 1. The record does not
  /// check the count.
  std::vector<std::int64_t> range;
  std::string uri;
  std::int64_t resultType = 0;

  JSON toJSON() const;
  static TarvixSuggestionsData fromJSON(const JSONDecoder& decoder);
};

// The enumerators have no explicit values, so casting one gives its position and not the number on
// the wire: ServerError casts to 1, while the table below pairs it with -32001. Conversions have
// to go through that table.
enum class TarvixAgentStatusCode {
  Success,
  ServerError,
  ParseError,
  InvalidRequest,
  MethodNotFound,
  InvalidParams,
  InternalError,
  DeviceFlowFailed,
  ContextNotInitialized,
  AbortedByServer,
  CancellByServer,
  UnKnown,
};

/// The case name, such as "Success" or "UnKnown", for logs.
std::string_view caseName(TarvixAgentStatusCode code);

template <>
struct RawValueCases<TarvixAgentStatusCode> {
  static constexpr std::string_view typeName = "TarvixAgentStatusCode";
  // The size is written by hand. A new case needs its own row and a larger count; a count raised
  // without a row compiles and pads the array with a second {Success, 0}, while a row beyond the
  // count does not compile. The sign is part of the code: -1001 is negative, 1002 to 1004 are
  // positive.
  static constexpr std::array<std::pair<TarvixAgentStatusCode, std::int64_t>, 12> cases = {{
      {TarvixAgentStatusCode::Success, 0},
      {TarvixAgentStatusCode::ServerError, -32001},
      {TarvixAgentStatusCode::ParseError, -32700},
      {TarvixAgentStatusCode::InvalidRequest, -32600},
      {TarvixAgentStatusCode::MethodNotFound, -32601},
      {TarvixAgentStatusCode::InvalidParams, -32602},
      {TarvixAgentStatusCode::InternalError, -32603},
      {TarvixAgentStatusCode::DeviceFlowFailed, -1001},
      {TarvixAgentStatusCode::ContextNotInitialized, 1002},
      {TarvixAgentStatusCode::AbortedByServer, 1003},
      {TarvixAgentStatusCode::CancellByServer, 1004},
      {TarvixAgentStatusCode::UnKnown, -99999},
  }};
};

// The enumerator names stay in C++; the table below holds the texts that travel.
enum class GenerationType {
  commentToCode,
  codeExplain,
  codeToComment,
  codeToInLineComment,
  codeSplit,
  codeTuning,
  logGeneration,
};

template <>
struct RawValueCases<GenerationType> {
  static constexpr std::string_view typeName = "GenerationType";
  // The texts cannot be derived from the enumerator names: codeToComment becomes
  // "CODE_TO_COMMENT", but codeToInLineComment becomes "CODE_INLINE_COMMENT", without the "TO". A
  // case added to the enumeration without a row here still compiles, so both have to be edited
  // together.
  static constexpr std::array<std::pair<GenerationType, std::string_view>, 7> cases = {{
      {GenerationType::commentToCode, "COMMENT_TO_CODE"},
      {GenerationType::codeExplain, "CODE_EXPLAIN"},
      {GenerationType::codeToComment, "CODE_TO_COMMENT"},
      {GenerationType::codeToInLineComment, "CODE_INLINE_COMMENT"},
      {GenerationType::codeSplit, "CODE_SPLIT"},
      {GenerationType::codeTuning, "CODE_TUNING"},
      {GenerationType::logGeneration, "LOG_GENERATION"},
  }};
};

enum class GenerationHistoryRole { user, assistant };

template <>
struct RawValueCases<GenerationHistoryRole> {
  static constexpr std::string_view typeName = "GenerationHistoryRole";
  static constexpr std::array<std::pair<GenerationHistoryRole, std::string_view>, 2> cases = {{
      {GenerationHistoryRole::user, "user"},
      {GenerationHistoryRole::assistant, "assistant"},
  }};
};

struct GenerationHistory {
  GenerationHistoryRole role = GenerationHistoryRole::user;
  std::string content;

  JSON toJSON() const;
  static GenerationHistory fromJSON(const JSONDecoder& decoder);
};

// `repoId` and `name` are plain strings, so they are written even when empty; the conversation and
// the file text are left out when absent.
struct CodeLens {
  std::string repoId;
  std::string name;
  std::optional<std::int64_t> conversationId;
  std::optional<std::string> fileContent;

  JSON toJSON() const;
  static CodeLens fromJSON(const JSONDecoder& decoder);
};

// Only `type` is not optional. A default-constructed record therefore encodes as {"type":
// "CODE_EXPLAIN"}, and a caller adds just the fields its kind of generation needs.
struct GenerationParam {
  std::optional<std::string> requestId;
  GenerationType type = GenerationType::codeExplain;
  std::optional<std::string> query;
  std::optional<std::string> context;
  std::optional<std::string> path;
  std::optional<std::string> modelKey;
  std::optional<CodeLens> codelens;
  // An absent history and an empty one differ: without a value the key is left out, while an empty
  // vector is a value and is written as an empty list.
  std::optional<std::vector<GenerationHistory>> history;

  JSON toJSON() const;
  static GenerationParam fromJSON(const JSONDecoder& decoder);
};

enum class GenerationNotificationStatus { done, data, error, cancelled };

template <>
struct RawValueCases<GenerationNotificationStatus> {
  static constexpr std::string_view typeName = "GenerationNotificationStatus";
  static constexpr std::array<std::pair<GenerationNotificationStatus, std::string_view>, 4> cases = {{
      {GenerationNotificationStatus::done, "done"},
      {GenerationNotificationStatus::data, "data"},
      {GenerationNotificationStatus::error, "error"},
      {GenerationNotificationStatus::cancelled, "cancelled"},
  }};
};

// One streamed piece, as handed to the `GenerateStreamHandler` of `CustomJSONRPCLanguageServer`.
// `requestId` is optional, so a receiver that matches pieces to its request must cope with a piece
// that names none.
struct GenerationNotificationItem {
  GenerationNotificationStatus status = GenerationNotificationStatus::data;
  std::optional<std::string> requestId;
  std::optional<std::string> message;
  std::optional<std::string> data;

  JSON toJSON() const;
  static GenerationNotificationItem fromJSON(const JSONDecoder& decoder);
};

// `range` is a single text here, unlike the list of four numbers in `TarvixSuggestionsData`, so
// the two cannot be exchanged.
struct GenerationItem {
  std::string uuid;
  std::string content;
  std::optional<std::string> range;
  std::optional<std::string> docString;
  std::optional<std::string> chatId;
  std::optional<std::string> requestId;
  std::optional<std::int64_t> conversationId;

  JSON toJSON() const;
  static GenerationItem fromJSON(const JSONDecoder& decoder);
};

// Everything is optional, so even {} is a valid record. `status` is free text and not an
// enumeration, which means that an unfamiliar status does not make decoding fail.
struct GenerationErrorItem {
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> data;

  JSON toJSON() const;
  static GenerationErrorItem fromJSON(const JSONDecoder& decoder);
};

// Carried as the `data` of a "computeRepoId" reply, so that `data` is an object with one key and
// not a bare text.
struct RepoInfo {
  std::string repoId;

  JSON toJSON() const;
  static RepoInfo fromJSON(const JSONDecoder& decoder);
};

// The `data` of a "getWorkspaceIndexProgress" reply. The type sets no bounds on the number, so a
// reader that needs a range must check it.
struct WorkspaceIndexProgress {
  std::int64_t progress = 0;

  JSON toJSON() const;
  static WorkspaceIndexProgress fromJSON(const JSONDecoder& decoder);
};

// Unlike `WorkspaceIndexProgress`, this names the repository and workspace it is about. No field
// is optional, so an object lacking just one key is refused whole.
struct WorkspaceIndexResult {
  std::string repoId;
  std::string workspacePath;
  bool running = false;
  std::int64_t progress = 0;
  std::string scene;
  std::string version;

  JSON toJSON() const;
  static WorkspaceIndexResult fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
