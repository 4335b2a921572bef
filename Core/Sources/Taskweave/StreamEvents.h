// The chat stream's event, `AutoTarvixResponse` (the data of each server-sent event), and the task
// steps it carries, which are also the conversation's own progress steps. Same wire rules as
// Records.h; the two enumerations match their raw strings exactly.
#pragma once

#include "Taskweave/Records.h"

#include <functional>

namespace tarvix::Taskweave {

enum class TaskType { search, plan, reasoning, thought, codeGenerate, answer, analyze };
enum class TaskStatus { init, processing, succeed, fail };

}  // namespace tarvix::Taskweave

namespace tarvix {

template <>
struct RawValueCases<Taskweave::TaskType> {
  using T = Taskweave::TaskType;
  static constexpr std::string_view typeName = "TaskType";
  static constexpr auto cases = std::to_array<std::pair<T, std::string_view>>({
      {T::search, "SEARCH"},
      {T::plan, "PLAN"},
      {T::reasoning, "REASONING"},
      {T::thought, "THOUGHT"},
      {T::codeGenerate, "CODE_GENERATE"},
      {T::answer, "ANSWER"},
      {T::analyze, "ANALYZE"},
  });
};

template <>
struct RawValueCases<Taskweave::TaskStatus> {
  using S = Taskweave::TaskStatus;
  static constexpr std::string_view typeName = "TaskStatus";
  static constexpr auto cases = std::to_array<std::pair<S, std::string_view>>({
      {S::init, "INIT"},
      {S::processing, "PROCESSING"},
      {S::succeed, "SUCCEED"},
      {S::fail, "FAIL"},
  });
};

}  // namespace tarvix

namespace tarvix::Taskweave {

/// One task step of an answer.
struct AutoTarvixTask {
  std::int64_t id = 0;
  std::int64_t messageId = 0;
  TaskType taskType = TaskType::search;
  std::string desc;
  TaskStatus status = TaskStatus::init;
  std::optional<std::vector<std::string>> detail;

  JSON toJSON() const;
  static AutoTarvixTask fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const AutoTarvixTask&, const AutoTarvixTask&) = default;
};

/// One event of the chat stream. The conversation reads `content.detail`; the rest is carried as sent.
struct AutoTarvixResponse {
  struct Content {
    struct Detail {
      /// The whole answer text so far.
      std::string summary;
      /// The last event of the answer.
      bool end = false;
      std::vector<CodeChunk> data;
      std::vector<KnowledgeChunk> knowledge;
      std::vector<WebChunk> web;
      std::optional<std::string> adoptionUuid;

      JSON toJSON() const;
      static Detail fromJSON(const JSONDecoder& decoder);
    };

    std::int64_t messageId = 0;
    std::string type;
    Detail detail;
    bool append = false;
    bool end = false;
    std::string mode;
    std::string interactionMode;

    JSON toJSON() const;
    static Content fromJSON(const JSONDecoder& decoder);
  };

  std::int64_t messageId = 0;
  std::int64_t conversationId = 0;
  std::vector<AutoTarvixTask> tasks;
  Content content;
  std::int64_t timestamp = 0;
  bool cancelled = false;
  std::string mode;

  JSON toJSON() const;
  static AutoTarvixResponse fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix::Taskweave

template <>
struct std::hash<tarvix::Taskweave::TaskType> {
  std::size_t operator()(tarvix::Taskweave::TaskType value) const {
    return std::hash<std::string_view>()(tarvix::rawValue(value));
  }
};

template <>
struct std::hash<tarvix::Taskweave::TaskStatus> {
  std::size_t operator()(tarvix::Taskweave::TaskStatus value) const {
    return std::hash<std::string_view>()(tarvix::rawValue(value));
  }
};
