// JSON text as the stored form of settings that are neither plain values nor enumerations: a box
// around one encodable value (colours, fonts) and lists of encodable elements (string lists,
// custom commands).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

template <class Value>
struct UserDefaultsStorageBox {
  Value value;

  UserDefaultsStorageBox() = default;
  explicit UserDefaultsStorageBox(Value boxed) : value(std::move(boxed)) {}

  /// The value as compact JSON text; the empty string when it cannot be encoded.
  std::string rawValue() const {
    try {
      return encodeJSON(value);
    } catch (const std::exception&) {
      return {};
    }
  }
  /// None when the text does not decode as a Value.
  static std::optional<UserDefaultsStorageBox> fromRawValue(std::string_view text) {
    try {
      return UserDefaultsStorageBox(decodeJSON<Value>(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  friend bool operator==(const UserDefaultsStorageBox& a, const UserDefaultsStorageBox& b) {
    return a.rawValue() == b.rawValue();
  }
};

/// A list as one JSON array; "[]" when it cannot be encoded.
template <class Element>
std::string listRawValue(const std::vector<Element>& list) {
  try {
    return encodeJSON(list);
  } catch (const std::exception&) {
    return "[]";
  }
}

/// None when the text is not a JSON array of Elements.
template <class Element>
std::optional<std::vector<Element>> listFromRawValue(std::string_view text) {
  try {
    return decodeJSON<std::vector<Element>>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarvix
