// JSON coding of the panel sections.
#include "Taskweave/DynamicSections.h"

namespace tarvix::Taskweave {
namespace {

// Shared first half of each section's fromJSON: builds a section with default members and fills
// only its header from `decoder`. The caller then reads its own keys through the same decoder,
// because header and section keys lie side by side in one object.
template <class Section>
Section withHeader(const JSONDecoder& decoder) {
  Section section;
  // The cast to the base makes this assignment replace the four header members alone; a Section
  // cannot be assigned from a SectionHeader directly.
  static_cast<SectionHeader&>(section) = SectionHeader::fromJSON(decoder);
  return section;
}

}  // namespace

JSON SectionHeader::toJSON() const {
  return {{"label", label}, {"done", done}, {"collapsible", collapsible}, {"type", type}};
}

SectionHeader SectionHeader::fromJSON(const JSONDecoder& decoder) {
  // The values fill the struct by position, so they must follow the declaration order. `done` and
  // `collapsible` are both bool, and swapping them would still compile.
  return {decoder.decode<std::string>("label"), decoder.decode<bool>("done"),
          decoder.decode<bool>("collapsible"), decoder.decode<std::string>("type")};
}

// Starts from the header's object and adds its own keys to it, so the result is one flat object.
// The call must name SectionHeader, since a plain toJSON() here would call itself without end.
JSON DynamicActionItems::toJSON() const {
  JSON object = SectionHeader::toJSON();
  object["tasks"] = toJSONValue(tasks);
  encodeIfPresent(object, "relevantFiles", relevantFiles);
  return object;
}

DynamicActionItems DynamicActionItems::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicActionItems>(decoder);
  section.tasks = decoder.decode<std::vector<AutoTarvixTask>>("tasks");
  section.relevantFiles = decoder.decodeIfPresent<std::vector<std::string>>("relevantFiles");
  return section;
}

JSON DynamicCodeChunks::DisplayCodeChunk::toJSON() const {
  return {{"filePath", filePath},
          {"code", code},
          {"language", language},
          {"startLine", startLine},
          {"endLine", endLine}};
}

DynamicCodeChunks::DisplayCodeChunk DynamicCodeChunks::DisplayCodeChunk::fromJSON(
    const JSONDecoder& decoder) {
  // Filled by position: three strings, then two integers. An order that differs from the struct
  // would compile and mix up path, code and language, or the two line numbers.
  return {decoder.decode<std::string>("filePath"), decoder.decode<std::string>("code"),
          decoder.decode<std::string>("language"), decoder.decode<std::int64_t>("startLine"),
          decoder.decode<std::int64_t>("endLine")};
}

// The three lists are optional independently of each other, so a section may hold one kind of
// chunk, several or none.
JSON DynamicCodeChunks::toJSON() const {
  JSON object = SectionHeader::toJSON();
  encodeIfPresent(object, "codeChunks", codeChunks);
  encodeIfPresent(object, "knowledgeChunks", knowledgeChunks);
  encodeIfPresent(object, "webChunks", webChunks);
  return object;
}

DynamicCodeChunks DynamicCodeChunks::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicCodeChunks>(decoder);
  section.codeChunks = decoder.decodeIfPresent<std::vector<DisplayCodeChunk>>("codeChunks");
  section.knowledgeChunks = decoder.decodeIfPresent<std::vector<KnowledgeChunk>>("knowledgeChunks");
  section.webChunks = decoder.decodeIfPresent<std::vector<WebChunk>>("webChunks");
  return section;
}

JSON Snippet::toJSON() const {
  return {{"original", original}, {"updated", updated}};
}

Snippet Snippet::fromJSON(const JSONDecoder& decoder) {
  // Both members are strings filled by position; reversing them would turn the replacement around
  // without a compile error.
  return {decoder.decode<std::string>("original"), decoder.decode<std::string>("updated")};
}

JSON File::toJSON() const {
  // `operateType` goes through toJSONValue because its word differs from its C++ name in one case:
  // `delete_` is written as "delete". `steps` holds plain strings and needs no conversion.
  JSON object = {{"filepath", filepath}, {"operateType", toJSONValue(operateType)}, {"steps", steps}};
  encodeIfPresent(object, "snippetsDetail", snippetsDetail);
  return object;
}

File File::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("filepath"), decoder.decode<OperateType>("operateType"),
          decoder.decode<std::vector<std::string>>("steps"),
          decoder.decodeIfPresent<std::vector<Snippet>>("snippetsDetail")};
}

JSON DynamicCodePlan::toJSON() const {
  JSON object = SectionHeader::toJSON();
  object["steps"] = steps;
  object["files"] = toJSONValue(files);
  return object;
}

// Here "steps" is a list of strings, while DynamicCodeGenSteps uses the same key for a list of
// Step objects, so the two payloads are not interchangeable.
DynamicCodePlan DynamicCodePlan::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicCodePlan>(decoder);
  section.steps = decoder.decode<std::vector<std::string>>("steps");
  section.files = decoder.decode<std::vector<File>>("files");
  return section;
}

JSON Step::toJSON() const {
  return {{"id", id}, {"desc", desc}, {"status", toJSONValue(status)}, {"task", toJSONValue(task)}};
}

Step Step::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("id"), decoder.decode<std::string>("desc"),
          decoder.decode<TaskStatus>("status"), decoder.decode<std::vector<AutoTarvixTask>>("task")};
}

JSON DynamicCodeGenSteps::toJSON() const {
  JSON object = SectionHeader::toJSON();
  object["steps"] = toJSONValue(steps);
  return object;
}

DynamicCodeGenSteps DynamicCodeGenSteps::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicCodeGenSteps>(decoder);
  section.steps = decoder.decode<std::vector<Step>>("steps");
  return section;
}

JSON DynamicRelativeFiles::toJSON() const {
  JSON object = SectionHeader::toJSON();
  object["files"] = files;
  return object;
}

// "files" holds bare strings here, unlike the File objects under the same key in DynamicCodePlan.
DynamicRelativeFiles DynamicRelativeFiles::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicRelativeFiles>(decoder);
  section.files = decoder.decode<std::vector<std::string>>("files");
  return section;
}

JSON DynamicReminder::toJSON() const {
  JSON object = SectionHeader::toJSON();
  object["reminder"] = reminder;
  return object;
}

DynamicReminder DynamicReminder::fromJSON(const JSONDecoder& decoder) {
  auto section = withHeader<DynamicReminder>(decoder);
  section.reminder = decoder.decode<std::string>("reminder");
  return section;
}

// Catches a section without its own fromJSON: it would inherit the header's, which returns
// SectionHeader and not the section. A missing toJSON is not caught, because the inherited one
// also returns JSON and would drop the section's own members.
static_assert(BaseDynamicSection<DynamicActionItems> && BaseDynamicSection<DynamicCodeChunks> &&
              BaseDynamicSection<DynamicCodePlan> && BaseDynamicSection<DynamicCodeGenSteps> &&
              BaseDynamicSection<DynamicRelativeFiles> && BaseDynamicSection<DynamicReminder>);

// The generic lambda is compiled for each alternative, so the held record's own toJSON is called
// without a virtual function. No case key is added.
JSON DynamicSection::toJSON() const {
  return std::visit([](const auto& section) { return section.toJSON(); }, value);
}

// Picks the record type from the wrapper's key, not from the "type" member inside. For
// {"dynamicReminder": {"_0": {...}}} the key is "dynamicReminder" and the inner object is decoded
// as DynamicReminder.
DynamicSection DynamicSection::fromJSON(const JSONDecoder& decoder) {
  const std::string_view key =
      decoder.singleCaseKey({"dynamicActionItems", "dynamicCodeChunks", "dynamicCodePlan",
                             "dynamicCodeGenSteps", "dynamicRelativeFiles", "dynamicReminder"});
  const JSONDecoder payload = decoder[key]["_0"];
  if (key == "dynamicActionItems") return {payload.decode<DynamicActionItems>()};
  if (key == "dynamicCodeChunks") return {payload.decode<DynamicCodeChunks>()};
  if (key == "dynamicCodePlan") return {payload.decode<DynamicCodePlan>()};
  if (key == "dynamicCodeGenSteps") return {payload.decode<DynamicCodeGenSteps>()};
  if (key == "dynamicRelativeFiles") return {payload.decode<DynamicRelativeFiles>()};
  // Needs no test, since the five other names are handled above. A name added to the list needs
  // its own line before this one, or its payload would be read as a reminder.
  return {payload.decode<DynamicReminder>()};
}

}  // namespace tarvix::Taskweave
