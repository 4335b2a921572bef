// JSON coding of the stream event and its tasks.
#include "Taskweave/StreamEvents.h"

namespace tarvix::Taskweave {

// Converts a stream event to and from JSON, from the response down through its tasks and content
// to the content's detail. Each level writes its own object and delegates nested values to their
// own coding, so a key is changed in the toJSON and fromJSON of one type. Optional members go
// through the IfPresent helpers, apart from the required ones.
JSON AutoTarvixTask::toJSON() const {
  JSON object = {{"id", id},
                 {"messageId", messageId},
                 {"taskType", toJSONValue(taskType)},
                 {"desc", desc},
                 {"status", toJSONValue(status)}};
  encodeIfPresent(object, "detail", detail);
  return object;
}

// The values are positional and must follow the member order. The two leading integers have the
// same type, so swapping id and messageId would still compile.
AutoTarvixTask AutoTarvixTask::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("id"),   decoder.decode<std::int64_t>("messageId"),
          decoder.decode<TaskType>("taskType"), decoder.decode<std::string>("desc"),
          decoder.decode<TaskStatus>("status"), decoder.decodeIfPresent<std::vector<std::string>>("detail")};
}

// The three chunk lists are written even when empty, since fromJSON reads them as required keys;
// only adoptionUuid may be left out.
JSON AutoTarvixResponse::Content::Detail::toJSON() const {
  JSON object = {{"summary", summary},
                 {"end", end},
                 {"data", toJSONValue(data)},
                 {"knowledge", toJSONValue(knowledge)},
                 {"web", toJSONValue(web)}};
  encodeIfPresent(object, "adoptionUuid", adoptionUuid);
  return object;
}

AutoTarvixResponse::Content::Detail AutoTarvixResponse::Content::Detail::fromJSON(
    const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("summary"),
          decoder.decode<bool>("end"),
          decoder.decode<std::vector<CodeChunk>>("data"),
          decoder.decode<std::vector<KnowledgeChunk>>("knowledge"),
          decoder.decode<std::vector<WebChunk>>("web"),
          decoder.decodeIfPresent<std::string>("adoptionUuid")};
}

// The "end" here belongs to the content and is separate from the one inside "detail"; both are
// carried as they are, and neither is derived from the other.
JSON AutoTarvixResponse::Content::toJSON() const {
  return {{"messageId", messageId},
          {"type", type},
          {"detail", detail.toJSON()},
          {"append", append},
          {"end", end},
          {"mode", mode},
          {"interactionMode", interactionMode}};
}

// Two booleans and several strings sit side by side, so the compiler would not notice append and
// end, or mode and interactionMode, being exchanged.
AutoTarvixResponse::Content AutoTarvixResponse::Content::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::string>("type"),
          decoder.decode<Detail>("detail"),
          decoder.decode<bool>("append"),
          decoder.decode<bool>("end"),
          decoder.decode<std::string>("mode"),
          decoder.decode<std::string>("interactionMode")};
}

JSON AutoTarvixResponse::toJSON() const {
  return {{"messageId", messageId},
          {"conversationId", conversationId},
          {"tasks", toJSONValue(tasks)},
          {"content", content.toJSON()},
          {"timestamp", timestamp},
          {"cancelled", cancelled},
          {"mode", mode}};
}

// The messageId and mode read here are the response's own; the content carries its own copies, and
// no check is made that they agree.
AutoTarvixResponse AutoTarvixResponse::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::int64_t>("messageId"),
          decoder.decode<std::int64_t>("conversationId"),
          decoder.decode<std::vector<AutoTarvixTask>>("tasks"),
          decoder.decode<Content>("content"),
          decoder.decode<std::int64_t>("timestamp"),
          decoder.decode<bool>("cancelled"),
          decoder.decode<std::string>("mode")};
}

}  // namespace tarvix::Taskweave
