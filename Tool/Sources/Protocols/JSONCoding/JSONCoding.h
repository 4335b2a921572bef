// Explicit JSON coding of wire records over nlohmann-json, with the rules every record follows:
// required keys fail with a `DecodingError` naming the key path, optional keys read as none when
// absent or null and are left out when none, unknown keys are ignored, raw-value enumerations travel
// as their exact raw values, integers stay integral, and raw data is a Base64 string.
//
// A record codes itself with `JSON toJSON() const` and `static T fromJSON(const JSONDecoder&)`; the
// helpers here handle strings, booleans, numbers, raw-value enumerations, vectors, optionals and
// such records alike. Text out is always well-formed UTF-8: ill-formed input becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "JSONCoding/RawValue.h"

namespace tarvix {

using JSON = nlohmann::json;

/// One step into a JSON value: an object key or an array index.
using CodingKey = std::variant<std::string, std::size_t>;
using CodingPath = std::vector<CodingKey>;

/// The path as a reader would write it, for example `selections[0].start`; "the top level" when empty.
std::string describeCodingPath(const CodingPath& path);

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, CodingPath path, std::string description);

  Kind kind() const { return kind_; }
  const CodingPath& codingPath() const { return path_; }
  /// The failure without its place, for example "Invalid number of keys found, expected one."
  const std::string& description() const { return description_; }

 private:
  Kind kind_;
  CodingPath path_;
  std::string description_;
};

namespace detail {
template <class T>
inline constexpr bool isVector = false;
template <class T, class A>
inline constexpr bool isVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
}  // namespace detail

/// A read-only view of one JSON value and the path that led to it; the value must outlive it.
/// Every failure is a `DecodingError` at that path.
class JSONDecoder {
 public:
  explicit JSONDecoder(const JSON& value, CodingPath path = {});

  const JSON& json() const { return *value_; }
  const CodingPath& codingPath() const { return path_; }
  bool isNull() const { return value_->is_null(); }

  // Objects.

  /// The value under a required key: fails when the key is missing or holds null.
  JSONDecoder operator[](std::string_view key) const;
  /// The value under an optional key; none when the key is missing or holds null.
  std::optional<JSONDecoder> ifPresent(std::string_view key) const;

  template <class T>
  T decode(std::string_view key) const {
    return (*this)[key].template decode<T>();
  }
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    const auto nested = ifPresent(key);
    if (!nested) return std::nullopt;
    return nested->template decode<T>();
  }

  /// For an enumeration with payloads, coded as an object with one key naming the case: that key.
  /// Keys naming no case are ignored; none or several case keys fail with a type mismatch
  /// "Invalid number of keys found, expected one."
  std::string_view singleCaseKey(std::initializer_list<std::string_view> caseKeys) const;

  // Arrays.

  std::vector<JSONDecoder> elements() const;

  // Values.

  template <class T>
  T decode() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return string();
    } else if constexpr (std::is_same_v<T, bool>) {
      return boolean();
    } else if constexpr (std::is_integral_v<T>) {
      return integral<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(number());
    } else if constexpr (RawValueEnum<T>) {
      return rawValueEnum<T>();
    } else if constexpr (detail::isOptional<T>) {
      if (isNull()) return std::nullopt;
      return decode<typename T::value_type>();
    } else if constexpr (detail::isVector<T>) {
      T values;
      for (const JSONDecoder& element : elements())
        values.push_back(element.decode<typename T::value_type>());
      return values;
    } else {
      return T::fromJSON(*this);
    }
  }

  std::string string() const;
  bool boolean() const;
  double number() const;
  /// A whole number within [min, max]; a whole-valued floating-point number is accepted too.
  std::int64_t integer(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
  /// Raw data, written as a Base64 string.
  std::vector<std::uint8_t> data() const;

  [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;

 private:
  template <class T>
  T integral() const {
    static_assert(sizeof(T) <= sizeof(std::int64_t));
    const auto max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max()));
    return static_cast<T>(integer(static_cast<std::int64_t>(std::numeric_limits<T>::min()), max));
  }

  template <class E>
  E rawValueEnum() const {
    const auto raw = [this] {
      if constexpr (std::is_same_v<RawValueType<E>, std::string_view>) {
        return string();
      } else {
        return integer();
      }
    }();
    if (const auto value = fromRawValue<E>(raw)) return *value;
    failInvalidRawValue(RawValueCases<E>::typeName);
  }

  [[noreturn]] void failExpected(std::string_view expected) const;
  [[noreturn]] void failInvalidRawValue(std::string_view typeName) const;

  const JSON* value_;
  CodingPath path_;
};

// Encoding.

template <class T>
JSON toJSONValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return JSON(value);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return JSON(std::string(value));
  } else if constexpr (RawValueEnum<T>) {
    if constexpr (std::is_same_v<RawValueType<T>, std::string_view>) {
      return JSON(std::string(rawValue(value)));
    } else {
      return JSON(rawValue(value));
    }
  } else if constexpr (detail::isOptional<T>) {
    return value ? toJSONValue(*value) : JSON(nullptr);
  } else if constexpr (detail::isVector<T>) {
    JSON array = JSON::array();
    for (const auto& element : value) array.push_back(toJSONValue(element));
    return array;
  } else {
    return value.toJSON();
  }
}

/// Writes `value` under `key` only when it is present.
template <class T>
void encodeIfPresent(JSON& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = toJSONValue(*value);
}

/// Raw data as a Base64 string.
JSON encodeData(const std::vector<std::uint8_t>& bytes);

// Text.

/// Compact JSON text (indented when `indent` >= 0). Never throws: ill-formed UTF-8 in strings is
/// written as U+FFFD.
std::string dumpJSON(const JSON& value, int indent = -1);
/// Parses JSON text; fails with a data-corrupted `DecodingError` when it is not valid JSON.
JSON parseJSON(std::string_view text);

template <class T>
T decodeJSON(std::string_view text) {
  const JSON value = parseJSON(text);
  return JSONDecoder(value).decode<T>();
}

template <class T>
std::string encodeJSON(const T& value) {
  return dumpJSON(toJSONValue(value));
}

}  // namespace tarvix
