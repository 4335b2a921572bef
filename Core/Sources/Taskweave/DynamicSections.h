// The panel sections under a Taskweave answer: six section records and `DynamicSection`, which holds
// exactly one of them. A section is written as its record's object alone ("type" is the only mark of
// its kind); `DynamicSection` reads from the one-key wrapper {"<case>": {"_0": record}}, so what the
// system writes does not read back as a section (nothing reads sections back).
#pragma once

#include "Taskweave/StreamEvents.h"

#include <concepts>
#include <variant>

namespace tarvix::Taskweave {

enum class OperateType { add, change, delete_ };

}  // namespace tarvix::Taskweave

template <>
struct tarvix::RawValueCases<tarvix::Taskweave::OperateType> {
  using O = tarvix::Taskweave::OperateType;
  static constexpr std::string_view typeName = "OperateType";
  static constexpr auto cases = std::to_array<std::pair<O, std::string_view>>(
      {{O::add, "add"}, {O::change, "change"}, {O::delete_, "delete"}});
};

template <>
struct std::hash<tarvix::Taskweave::OperateType> {
  std::size_t operator()(tarvix::Taskweave::OperateType value) const {
    return std::hash<std::string_view>()(tarvix::rawValue(value));
  }
};

namespace tarvix::Taskweave {

/// What every section record is: JSON-coded, with the caption, the final flag and the kind word.
template <class S>
concept BaseDynamicSection = requires(const S& section, const JSONDecoder& decoder) {
  { section.label } -> std::convertible_to<std::string>;
  { section.done } -> std::convertible_to<bool>;
  { section.type } -> std::convertible_to<std::string>;
  { section.toJSON() } -> std::same_as<JSON>;
  { S::fromJSON(decoder) } -> std::same_as<S>;
};

/// The four members every section begins with.
struct SectionHeader {
  std::string label;
  bool done = false;
  bool collapsible = false;
  std::string type;

  JSON toJSON() const;
  static SectionHeader fromJSON(const JSONDecoder& decoder);
  friend bool operator==(const SectionHeader&, const SectionHeader&) = default;
};

struct DynamicActionItems : SectionHeader {
  std::vector<AutoTarvixTask> tasks;
  std::optional<std::vector<std::string>> relevantFiles;

  JSON toJSON() const;
  static DynamicActionItems fromJSON(const JSONDecoder& decoder);
};

struct DynamicCodeChunks : SectionHeader {
  /// One code excerpt as the page shows it.
  struct DisplayCodeChunk {
    std::string filePath;
    std::string code;
    std::string language;
    std::int64_t startLine = 0;
    std::int64_t endLine = 0;

    JSON toJSON() const;
    static DisplayCodeChunk fromJSON(const JSONDecoder& decoder);
    friend bool operator==(const DisplayCodeChunk&, const DisplayCodeChunk&) = default;
  };

  std::optional<std::vector<DisplayCodeChunk>> codeChunks;
  std::optional<std::vector<KnowledgeChunk>> knowledgeChunks;
  std::optional<std::vector<WebChunk>> webChunks;

  JSON toJSON() const;
  static DynamicCodeChunks fromJSON(const JSONDecoder& decoder);
};

/// One replacement inside a planned change.
struct Snippet {
  std::string original;
  std::string updated;

  JSON toJSON() const;
  static Snippet fromJSON(const JSONDecoder& decoder);
};

/// One planned change to a file; its key is "filepath", all lower case.
struct File {
  std::string filepath;
  OperateType operateType = OperateType::change;
  std::vector<std::string> steps;
  std::optional<std::vector<Snippet>> snippetsDetail;

  JSON toJSON() const;
  static File fromJSON(const JSONDecoder& decoder);
};

struct DynamicCodePlan : SectionHeader {
  std::vector<std::string> steps;
  std::vector<File> files;

  JSON toJSON() const;
  static DynamicCodePlan fromJSON(const JSONDecoder& decoder);
};

/// One step of code generation; its tasks travel under the singular key "task".
struct Step {
  std::int64_t id = 0;
  std::string desc;
  TaskStatus status = TaskStatus::init;
  std::vector<AutoTarvixTask> task;

  JSON toJSON() const;
  static Step fromJSON(const JSONDecoder& decoder);
};

struct DynamicCodeGenSteps : SectionHeader {
  std::vector<Step> steps;

  JSON toJSON() const;
  static DynamicCodeGenSteps fromJSON(const JSONDecoder& decoder);
};

struct DynamicRelativeFiles : SectionHeader {
  std::vector<std::string> files;

  JSON toJSON() const;
  static DynamicRelativeFiles fromJSON(const JSONDecoder& decoder);
};

struct DynamicReminder : SectionHeader {
  std::string reminder;

  JSON toJSON() const;
  static DynamicReminder fromJSON(const JSONDecoder& decoder);
};

/// One panel section, in case order dynamicActionItems, dynamicCodeChunks, dynamicCodePlan,
/// dynamicCodeGenSteps, dynamicRelativeFiles, dynamicReminder.
struct DynamicSection {
  std::variant<DynamicActionItems, DynamicCodeChunks, DynamicCodePlan, DynamicCodeGenSteps,
               DynamicRelativeFiles, DynamicReminder>
      value;

  /// The payload's object alone.
  JSON toJSON() const;
  static DynamicSection fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix::Taskweave
