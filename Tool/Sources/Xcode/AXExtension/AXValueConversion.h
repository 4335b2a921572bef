// Turning an attribute's value into the type a caller asks for, as the platform's bridged values
// convert: text to text, a number to an integer when it is integral and to a double, a boolean only to
// a boolean, and wrapped structures, elements and element lists only to themselves.
#pragma once

#include "Accessibility/AXUIElement.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::ax {

namespace detail {

template <class T>
struct Conversion {
  static std::optional<T> from(const AXAttributeValue& value) {
    if (const T* exact = std::get_if<T>(&value)) return *exact;
    return std::nullopt;
  }
};

template <>
struct Conversion<std::int64_t> {
  static std::optional<std::int64_t> from(const AXAttributeValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
    const auto* real = std::get_if<double>(&value);
    // 2^63 itself is not representable; every double below it in magnitude that is integral is.
    if (!real || std::trunc(*real) != *real || std::fabs(*real) >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*real);
  }
};

template <>
struct Conversion<double> {
  static std::optional<double> from(const AXAttributeValue& value) {
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
    return std::nullopt;
  }
};

template <>
struct Conversion<AXAttributeValue> {
  static std::optional<AXAttributeValue> from(const AXAttributeValue& value) { return value; }
};

}  // namespace detail

/// The value as a `T` (text, std::int64_t, double, bool, AXValue, AXUIElement, a list of elements,
/// or AXAttributeValue for any); none when it is of another kind.
template <class T>
std::optional<T> valueAs(const AXAttributeValue& value) {
  return detail::Conversion<T>::from(value);
}

}  // namespace tarvix::ax
