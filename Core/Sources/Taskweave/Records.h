// The JSON records that Taskweave exchanges with the maker's service: the bodies of the analyse,
// search and chat-stream requests, their results, the context references and found chunks they
// carry, and the knowledge-set listing.
//
// Every record follows the wire rules of JSONCoding: keys are the member names exactly, an optional
// member without a value is left out (never null), a missing or null required key fails the whole
// record, unknown keys are ignored, `ContextType` travels as its raw string. Three records have rules
// of their own: `AutoTarvixContext` is written bare and read in a one-key "_0" wrapper, `AnalyzeData`
// reads its optional members tolerantly, and `CodeChunk` compares by its identity key.
#pragma once

#include "JSONCoding/JSONCoding.h"
#include "TaskweaveModel/KnowledgeList.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tarvix::Taskweave {

/// A value that JSON cannot hold (a distance that is not a finite number).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Context references.

/// A context the question refers to by identity (a repository, a knowledge set).
struct Context {
  std::string id;
  std::string name;
  ContextType type = ContextType::repo;
  std::optional<std::string> retrievalType;

  JSON toJSON() const;
  static Context fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const Context&, const Context&) = default;
};

struct WebContext {
  std::string name;
  ContextType type = ContextType::web;
  std::string contextQuery;

  JSON toJSON() const;
  static WebContext fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const WebContext&, const WebContext&) = default;
};

/// A file and its lines. `FileContext` (a file chosen as context) and `CurrentFileContext` (the
/// file open in the editor) are two types of the same shape.
template <class Tag>
struct FileContextRecord {
  std::string id;
  std::string name;
  ContextType type = ContextType::file;
  std::vector<std::string> contents;
  std::int64_t cursorLine = 0;
  std::string path;

  JSON toJSON() const {
    return {{"id", id},
            {"name", name},
            {"type", toJSONValue(type)},
            {"contents", contents},
            {"cursorLine", cursorLine},
            {"path", path}};
  }
  static FileContextRecord fromJSON(const JSONDecoder& decoder) {
    return {decoder.decode<std::string>("id"),          decoder.decode<std::string>("name"),
            decoder.decode<ContextType>("type"),        decoder.decode<std::vector<std::string>>("contents"),
            decoder.decode<std::int64_t>("cursorLine"), decoder.decode<std::string>("path")};
  }
  friend bool operator==(const FileContextRecord&, const FileContextRecord&) = default;
};
using FileContext = FileContextRecord<struct FileContextTag>;
using CurrentFileContext = FileContextRecord<struct CurrentFileContextTag>;

/// One context of a request, in case order `context`, `webContext`, `currentFileContext`,
/// `fileContext`. Written as the bare payload; read from {"<case>": {"_0": payload}}.
struct AutoTarvixContext {
  std::variant<Context, WebContext, CurrentFileContext, FileContext> value;

  JSON toJSON() const;
  static AutoTarvixContext fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const AutoTarvixContext&, const AutoTarvixContext&) = default;
};

// Chunks.

struct Position {
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::int64_t index = 0;

  JSON toJSON() const;
  static Position fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const Position&, const Position&) = default;
};

/// A piece of code found by the service's search or the local code search. Equal, and hashed alike,
/// exactly when the identity keys are equal.
struct CodeChunk {
  std::string repo;
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> commentContent;
  Position contentStart;
  Position contentEnd;
  std::optional<double> distance;
  bool codeChunkValid = true;
  std::optional<std::string> symbolName;
  std::optional<std::string> symbolType;

  /// The path less one leading "/" or "./", "-", the start line, "-", the end line.
  std::string identityKey() const;

  /// Throws EncodingError for a distance that is not finite.
  JSON toJSON() const;
  static CodeChunk fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const CodeChunk& a, const CodeChunk& b) {
    return a.identityKey() == b.identityKey();
  }
};

/// A passage from a knowledge base; its id is a string.
struct KnowledgeChunk {
  std::string id;
  std::string content;
  std::optional<std::string> url;
  std::string title;

  JSON toJSON() const;
  static KnowledgeChunk fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const KnowledgeChunk&, const KnowledgeChunk&) = default;
};

/// A web search result; its id is an integer.
struct WebChunk {
  std::int64_t id = 0;
  std::string title;
  std::string url;

  JSON toJSON() const;
  static WebChunk fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const WebChunk&, const WebChunk&) = default;
};

// Analysis.

struct SearchStrategy {
  std::string rule;
  Context context;
  std::string query;
  std::optional<std::vector<std::string>> keys;

  JSON toJSON() const;
  static SearchStrategy fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const SearchStrategy&, const SearchStrategy&) = default;
};

struct AnalyzeParams {
  std::string slash;
  std::string query;
  bool needQueryRewrite = false;
  std::optional<std::vector<AutoTarvixContext>> contexts;
  std::optional<std::int64_t> conversationId;
  std::optional<std::string> selection;
  std::string ide;
  std::optional<bool> intent;
  std::optional<std::string> repoId;
  std::string device;

  JSON toJSON() const;
  static AnalyzeParams fromJSON(const JSONDecoder& decoder);
};

/// The analysis result. Only the two ids can fail decoding: every other member reads as absent when
/// it is missing, null, of another type or the text "<null>", and an empty "extend" is absent too.
struct AnalyzeData {
  std::int64_t conversationId = 0;
  std::int64_t messageId = 0;
  std::optional<bool> isTech;
  std::optional<std::string> queryType;
  std::optional<std::vector<std::string>> codeSearchQueries;
  std::optional<std::vector<SearchStrategy>> searchStrategies;
  std::optional<std::vector<SearchStrategy>> intentStrategies;
  std::optional<std::map<std::string, std::string>> extend;

  AnalyzeData() = default;
  AnalyzeData(std::int64_t conversationId, std::int64_t messageId)
      : conversationId(conversationId), messageId(messageId) {}

  JSON toJSON() const;
  static AnalyzeData fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const AnalyzeData&, const AnalyzeData&) = default;
};

/// The analysis refused: the body {"code", "message"} of a failed analyse request, thrown as is.
class AnalyzeError : public std::exception {
 public:
  AnalyzeError(std::optional<std::int64_t> code = std::nullopt,
               std::optional<std::string> message = std::nullopt);

  const std::optional<std::int64_t>& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const char* what() const noexcept override { return description_.c_str(); }

  JSON toJSON() const;
  static AnalyzeError fromJSON(const JSONDecoder& decoder);

 private:
  std::optional<std::int64_t> code_;
  std::optional<std::string> message_;
  std::string description_;
};

// Search.

struct SearchParams {
  std::optional<std::int64_t> conversationId;
  std::int64_t messageId = 0;
  std::string slash;
  std::string query;
  std::optional<bool> needCodeSearch;
  std::optional<std::string> repoId;
  std::optional<std::vector<KnowledgeList>> knowledge;
  std::vector<AutoTarvixContext> contexts;
  std::optional<AnalyzeData> analyze;
  std::string device;

  JSON toJSON() const;
  static SearchParams fromJSON(const JSONDecoder& decoder);
};

struct SearchData {
  std::int64_t conversationId = 0;
  std::int64_t messageId = 0;
  std::vector<CodeChunk> codeChunks;
  std::optional<std::string> queryType;

  JSON toJSON() const;
  static SearchData fromJSON(const JSONDecoder& decoder);
};

/// The chunks the local code search found for one keyword.
struct KeywordSearchData {
  std::string keyword;
  std::vector<CodeChunk> codeChunks;

  JSON toJSON() const;
  static KeywordSearchData fromJSON(const JSONDecoder& decoder);
};

// Chat stream.

struct ChatParams {
  std::int64_t conversationId = 0;
  std::int64_t messageId = 0;
  std::string slash;
  std::string query;
  std::optional<AnalyzeData> analyze;
  std::optional<std::string> repoId;
  std::vector<AutoTarvixContext> contexts;
  std::vector<CodeChunk> codeChunks;
  std::optional<std::vector<KnowledgeChunk>> knowledgeChunks;
  std::optional<std::string> selection;
  std::string ide;
  std::optional<std::string> device;
  std::optional<std::string> ideVersion;
  std::optional<std::string> pluginVersion;
  std::optional<std::string> modelKey;

  JSON toJSON() const;
  static ChatParams fromJSON(const JSONDecoder& decoder);
};

// Knowledge sets.

struct User {
  std::optional<std::string> name;
  std::optional<std::string> chineseName;
  std::optional<std::string> email;

  JSON toJSON() const;
  static User fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const User&, const User&) = default;
};

struct KnowledgeSetItem {
  std::string name;
  std::string type;
  std::optional<std::string> fileContentType;
  std::string uuid;
  std::string origin;
  std::string description;
  std::string status;
  std::string permission;
  std::int64_t vrabCount = 0;
  std::int64_t localCount = 0;
  std::int64_t zelkCount = 0;
  User creator;
  std::string createAt;
  User updater;
  std::string updateAt;

  /// The chat page's form: one object of 15 entries per item, absent texts as "".
  static std::vector<JSON> pageDictionaries(const std::vector<KnowledgeSetItem>& items);

  JSON toJSON() const;
  static KnowledgeSetItem fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const KnowledgeSetItem&, const KnowledgeSetItem&) = default;
};

struct KnowledgeSetData {
  std::vector<KnowledgeSetItem> list;

  JSON toJSON() const;
  static KnowledgeSetData fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const KnowledgeSetData&, const KnowledgeSetData&) = default;
};

/// The whole answer of the knowledge-workspace query (no envelope).
struct KnowledgeSetDataResponse {
  std::int64_t code = 0;
  std::optional<std::string> message;
  std::optional<KnowledgeSetData> data;

  JSON toJSON() const;
  static KnowledgeSetDataResponse fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix::Taskweave

template <>
struct std::hash<tarvix::Taskweave::CodeChunk> {
  std::size_t operator()(const tarvix::Taskweave::CodeChunk& chunk) const {
    return std::hash<std::string>()(chunk.identityKey());
  }
};
