// JSON Schema values in which a chat function describes its arguments: `JSONSchemaKey` (a keyword)
// and `JSONSchemaValue` (a boolean, number, string, array or object of values).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct JSONSchemaKey {
  std::string key;

  JSONSchemaKey(const char* key) : key(key) {}             // NOLINT: a literal makes a key
  JSONSchemaKey(std::string key) : key(std::move(key)) {}  // NOLINT

  friend bool operator==(const JSONSchemaKey&, const JSONSchemaKey&) = default;
  friend auto operator<=>(const JSONSchemaKey&, const JSONSchemaKey&) = default;

  /// A bare JSON string.
  JSON toJSON() const { return key; }
  /// From a JSON string; anything else fails with "failed to decode JSON schema key".
  static JSONSchemaKey fromJSON(const JSONDecoder& decoder);

  static const JSONSchemaKey type, minLength, maxLength, pattern, format, multipleOf, minimum,
      exclusiveMinimum, maximum, exclusiveMaximum, minProperties, maxProperties, required, properties,
      patternProperties, additionalProperties, dependencies, propertyNames, minItems, maxItems, uniqueItems,
      items, additionalItems, contains, enum_, const_, title, description, default_, examples, comment, allOf,
      anyOf, oneOf, not_, if_, then, else_;
};

class JSONSchemaValue {
 public:
  using Array = std::vector<JSONSchemaValue>;
  using Hash = std::map<std::string, JSONSchemaValue>;
  enum class Kind { boolean, number, string, array, hash };

  /// Values nested deeper than this fail to decode instead of exhausting the stack.
  static constexpr std::size_t maxDecodingDepth = 256;

  JSONSchemaValue(bool value) : value_(value) {}                               // NOLINT
  JSONSchemaValue(int value) : value_(static_cast<double>(value)) {}           // NOLINT
  JSONSchemaValue(std::int64_t value) : value_(static_cast<double>(value)) {}  // NOLINT
  JSONSchemaValue(double value) : value_(value) {}                             // NOLINT
  JSONSchemaValue(const char* value) : value_(std::string(value)) {}           // NOLINT
  JSONSchemaValue(std::string value) : value_(std::move(value)) {}             // NOLINT
  JSONSchemaValue(Array value) : value_(std::move(value)) {}                   // NOLINT
  JSONSchemaValue(Hash value) : value_(std::move(value)) {}                    // NOLINT
  /// A dictionary literal: keyed by each key's text; a repeated key keeps the value written last.
  JSONSchemaValue(std::initializer_list<std::pair<const JSONSchemaKey, JSONSchemaValue>> entries);
  static JSONSchemaValue array(Array values) { return JSONSchemaValue(std::move(values)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const double* number() const { return std::get_if<double>(&value_); }
  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  const Hash* hash() const { return std::get_if<Hash>(&value_); }

  /// Same case and equal payloads; numbers as floating-point values (NaN equals nothing).
  friend bool operator==(const JSONSchemaValue&, const JSONSchemaValue&) = default;
  std::size_t hashValue() const;

  JSON toJSON() const;
  /// Tries an object, an array, a string, a number and a boolean, in this order; none (null, or
  /// nesting deeper than `maxDecodingDepth`) fails with "failed to decode JSON schema object".
  static JSONSchemaValue fromJSON(const JSONDecoder& decoder);

 private:
  std::variant<bool, double, std::string, Array, Hash> value_;
};

}  // namespace tarvix

template <>
struct std::hash<tarvix::JSONSchemaKey> {
  std::size_t operator()(const tarvix::JSONSchemaKey& key) const noexcept {
    return std::hash<std::string>{}(key.key);
  }
};

template <>
struct std::hash<tarvix::JSONSchemaValue> {
  std::size_t operator()(const tarvix::JSONSchemaValue& value) const noexcept { return value.hashValue(); }
};
