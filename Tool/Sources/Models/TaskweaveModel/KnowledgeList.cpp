// The dictionary initialiser and the JSON form of knowledge sources.
#include "TaskweaveModel/KnowledgeList.h"

namespace tarvix {
namespace {

// Converts knowledge sources from loose dictionaries and to and from their JSON form.
// fromDictionary is lenient: it reads text entries through stringEntry and fills gaps with
// defaults, giving up only without a usable type. toJSON and fromJSON use the same six keys and
// leave absent optional fields absent.
std::optional<std::string> stringEntry(const JSON& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<KnowledgeList> KnowledgeList::fromDictionary(const JSON& dictionary) {
  if (!dictionary.is_object() || dictionary.empty()) return std::nullopt;
  // The type is the one entry without a fallback: missing, not text or no known raw value, each
  // gives none.
  const auto typeText = stringEntry(dictionary, "type");
  if (!typeText) return std::nullopt;
  const auto type = fromRawValue<ContextType>(*typeText);
  if (!type) return std::nullopt;
  // A number under "id" counts as missing and becomes the empty string. Content and path stay
  // empty even when the dictionary has such entries.
  return KnowledgeList{.id = stringEntry(dictionary, "id").value_or(""),
                       .name = stringEntry(dictionary, "name").value_or(""),
                       .content = std::nullopt,
                       .retrievalType = stringEntry(dictionary, "retrievalType").value_or("TEXT"),
                       .path = std::nullopt,
                       .type = *type};
}

JSON KnowledgeList::toJSON() const {
  JSON object = {{"id", id}, {"name", name}, {"type", toJSONValue(type)}};
  encodeIfPresent(object, "content", content);
  encodeIfPresent(object, "retrievalType", retrievalType);
  encodeIfPresent(object, "path", path);
  return object;
}

// Unlike fromDictionary, this decodes id and name as required, and a missing retrievalType stays
// absent instead of becoming "TEXT".
KnowledgeList KnowledgeList::fromJSON(const JSONDecoder& decoder) {
  return {.id = decoder.decode<std::string>("id"),
          .name = decoder.decode<std::string>("name"),
          .content = decoder.decodeIfPresent<std::string>("content"),
          .retrievalType = decoder.decodeIfPresent<std::string>("retrievalType"),
          .path = decoder.decodeIfPresent<std::string>("path"),
          .type = decoder.decode<ContextType>("type")};
}

}  // namespace tarvix
