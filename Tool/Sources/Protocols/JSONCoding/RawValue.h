// Enumerations with raw values, the way the wire and the settings see them.
//
// An `enum class` opts in by specialising `RawValueCases` with its type name and a table of its
// cases in declaration order, each with its exact raw value (text or integer). From that table come
// `rawValue(e)`, `fromRawValue<E>(raw)` (no value for an unlisted raw value, compared exactly) and
// `allCases<E>()`, and the JSON coding helpers read and write such enumerations as their raw values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvix {

/// Specialise with `static constexpr std::string_view typeName` and `static constexpr auto cases`,
/// an array of `std::pair<E, std::string_view>` or `std::pair<E, std::int64_t>`.
template <class E>
struct RawValueCases;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
  RawValueCases<E>::typeName;
  RawValueCases<E>::cases;
};

template <RawValueEnum E>
using RawValueType = typename std::remove_cvref_t<decltype(RawValueCases<E>::cases)>::value_type::second_type;

template <RawValueEnum E>
constexpr RawValueType<E> rawValue(E value) {
  for (const auto& [candidate, raw] : RawValueCases<E>::cases) {
    if (candidate == value) return raw;
  }
  return RawValueType<E>{};  // only for a value cast from outside the table
}

template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(RawValueType<E> raw) {
  for (const auto& [candidate, candidateRaw] : RawValueCases<E>::cases) {
    if (candidateRaw == raw) return candidate;
  }
  return std::nullopt;
}

template <RawValueEnum E>
constexpr auto allCases() {
  constexpr auto& cases = RawValueCases<E>::cases;
  std::array<E, cases.size()> values{};
  for (std::size_t index = 0; index < cases.size(); ++index) values[index] = cases[index].first;
  return values;
}

}  // namespace tarvix
