// JSON Schema keys and values: coding, equality's companion hash, and the keyword constants.
#include "ChatService/JSONSchema.h"

#include <functional>

namespace tarvix {

// These constants are defined in one source file, and the order of initialisation across source
// files is not fixed. The initialiser of a global elsewhere must not rely on them.
const JSONSchemaKey JSONSchemaKey::type = "type";
const JSONSchemaKey JSONSchemaKey::minLength = "minLength";
const JSONSchemaKey JSONSchemaKey::maxLength = "maxLength";
const JSONSchemaKey JSONSchemaKey::pattern = "pattern";
const JSONSchemaKey JSONSchemaKey::format = "format";
const JSONSchemaKey JSONSchemaKey::multipleOf = "multipleOf";
const JSONSchemaKey JSONSchemaKey::minimum = "minimum";
const JSONSchemaKey JSONSchemaKey::exclusiveMinimum = "exclusiveMinimum";
const JSONSchemaKey JSONSchemaKey::maximum = "maximum";
const JSONSchemaKey JSONSchemaKey::exclusiveMaximum = "exclusiveMaximum";
const JSONSchemaKey JSONSchemaKey::minProperties = "minProperties";
const JSONSchemaKey JSONSchemaKey::maxProperties = "maxProperties";
const JSONSchemaKey JSONSchemaKey::required = "required";
const JSONSchemaKey JSONSchemaKey::properties = "properties";
const JSONSchemaKey JSONSchemaKey::patternProperties = "patternProperties";
const JSONSchemaKey JSONSchemaKey::additionalProperties = "additionalProperties";
const JSONSchemaKey JSONSchemaKey::dependencies = "dependencies";
const JSONSchemaKey JSONSchemaKey::propertyNames = "propertyNames";
const JSONSchemaKey JSONSchemaKey::minItems = "minItems";
const JSONSchemaKey JSONSchemaKey::maxItems = "maxItems";
const JSONSchemaKey JSONSchemaKey::uniqueItems = "uniqueItems";
const JSONSchemaKey JSONSchemaKey::items = "items";
const JSONSchemaKey JSONSchemaKey::additionalItems = "additionalItems";
const JSONSchemaKey JSONSchemaKey::contains = "contains";
// The trailing underscore in names such as `enum_`, `const_` and `default_` only avoids C++
// keywords; the JSON text has none.
const JSONSchemaKey JSONSchemaKey::enum_ = "enum";
const JSONSchemaKey JSONSchemaKey::const_ = "const";
const JSONSchemaKey JSONSchemaKey::title = "title";
const JSONSchemaKey JSONSchemaKey::description = "description";
const JSONSchemaKey JSONSchemaKey::default_ = "default";
const JSONSchemaKey JSONSchemaKey::examples = "examples";
// The JSON keyword carries a dollar sign that the C++ name cannot show.
const JSONSchemaKey JSONSchemaKey::comment = "$comment";
const JSONSchemaKey JSONSchemaKey::allOf = "allOf";
const JSONSchemaKey JSONSchemaKey::anyOf = "anyOf";
const JSONSchemaKey JSONSchemaKey::oneOf = "oneOf";
const JSONSchemaKey JSONSchemaKey::not_ = "not";
const JSONSchemaKey JSONSchemaKey::if_ = "if";
const JSONSchemaKey JSONSchemaKey::then = "then";
const JSONSchemaKey JSONSchemaKey::else_ = "else";

JSONSchemaKey JSONSchemaKey::fromJSON(const JSONDecoder& decoder) {
  if (!decoder.json().is_string())
    decoder.fail(DecodingError::Kind::dataCorrupted, "failed to decode JSON schema key");
  return JSONSchemaKey(decoder.string());
}

JSONSchemaValue::JSONSchemaValue(
    std::initializer_list<std::pair<const JSONSchemaKey, JSONSchemaValue>> entries)
    : value_(Hash{}) {
  auto& hash = std::get<Hash>(value_);
  // `insert_or_assign` lets a later pair win: "type" given as "a" and then as "b" ends as "b",
  // where `insert` would keep "a". Elements of an initializer list are const, so the values are
  // copied.
  for (const auto& [key, value] : entries) hash.insert_or_assign(key.key, value);
}

namespace {

// The two arguments are treated differently, so swapping them generally changes the result.
// Overflow wraps, as the type is unsigned.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Values that compare equal must hash equal, so a change to equality has to be matched here. The
// index of the held case starts each hash, which keeps `true` (0), 1.0 (1) and "1" (2) apart by
// type before their payloads are mixed in.
std::size_t JSONSchemaValue::hashValue() const {
  const std::size_t index = value_.index();
  return std::visit(
      [index](const auto& payload) -> std::size_t {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, double>) {
          // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
          return combine(index, std::hash<double>{}(payload == 0 ? 0.0 : payload));
        } else if constexpr (std::is_same_v<T, Array>) {
          std::size_t seed = index;
          // Each element is mixed into the running seed, so position matters: [1, 2] and [2, 1]
          // are different values and generally hash differently. An empty array hashes to its case
          // index.
          for (const auto& element : payload) seed = combine(seed, element.hashValue());
          return seed;
        } else if constexpr (std::is_same_v<T, Hash>) {
          // Order-independent, as equality is.
          std::size_t sum = 0;
          // Each key is mixed with its own value before the sum, so {"a": 1, "b": 2} and {"a": 2,
          // "b": 1} add different terms.
          for (const auto& [key, element] : payload)
            sum += combine(std::hash<std::string>{}(key), element.hashValue());
          return combine(index, sum);
        } else {
          return combine(index, std::hash<T>{}(payload));
        }
      },
      value_);
}

JSON JSONSchemaValue::toJSON() const {
  return std::visit(
      [](const auto& payload) -> JSON {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, Array>) {
          // Starting from an explicit array keeps an empty one as [] instead of null; the object
          // case below does the same for {}.
          JSON array = JSON::array();
          for (const auto& element : payload) array.push_back(element.toJSON());
          return array;
        } else if constexpr (std::is_same_v<T, Hash>) {
          JSON object = JSON::object();
          for (const auto& [key, element] : payload) object[key] = element.toJSON();
          return object;
        } else {
          // Numbers are held as doubles, so a value built from the integer 3 is written as a
          // floating-point number.
          return JSON(payload);
        }
      },
      value_);
}

JSONSchemaValue JSONSchemaValue::fromJSON(const JSONDecoder& decoder) {
  const JSON& json = decoder.json();
  // The length of the coding path is the depth counter: 256 is still accepted and 257 fails. It
  // includes whatever path the decoder already had, so a schema that starts at length 6 has 250
  // further levels. Null, binary and discarded values have no case in the variant and must be
  // turned away here, because the last line takes whatever remains as a boolean.
  if (decoder.codingPath().size() > maxDecodingDepth || json.is_null() || json.is_binary() ||
      json.is_discarded())
    decoder.fail(DecodingError::Kind::dataCorrupted, "failed to decode JSON schema object");
  if (json.is_object()) {
    Hash hash;
    for (const auto& item : json.items()) {
      // Each member gets its own copy of the path with its key added, so siblings do not see each
      // other's keys, and the depth check grows by one per level.
      CodingPath path = decoder.codingPath();
      path.emplace_back(item.key());
      hash.emplace(item.key(), fromJSON(JSONDecoder(item.value(), std::move(path))));
    }
    return JSONSchemaValue(std::move(hash));
  }
  if (json.is_array()) {
    Array array;
    for (const auto& element : decoder.elements()) array.push_back(fromJSON(element));
    return JSONSchemaValue(std::move(array));
  }
  if (json.is_string()) return JSONSchemaValue(json.get<std::string>());
  // Integers become doubles too, so those beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (json.is_number()) return JSONSchemaValue(json.get<double>());
  // Only a boolean can reach this line, as every other kind has returned or failed above.
  return JSONSchemaValue(json.get<bool>());
}

}  // namespace tarvix
