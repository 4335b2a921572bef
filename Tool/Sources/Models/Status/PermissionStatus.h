// What the service observes of its permissions. Both travel over XPC as their raw integers.
#pragma once

#include <cstdint>
#include <string_view>

#include "JSONCoding/RawValue.h"

namespace tarvix {

/// Whether the Accessibility API works for the process.
enum class ObservedAXStatus : std::int64_t {
  unknown = -1,
  /// An Accessibility call failed with kAXErrorAPIDisabled.
  notGranted = 0,
  /// An Accessibility read or notification registration succeeded.
  granted = 1,
};

/// Whether the Xcode extension is permitted; `notGranted` and `disabled` are both unusable.
enum class ExtensionPermissionStatus : std::int64_t {
  unknown = -1,
  notGranted = 0,
  disabled = 1,
  granted = 2,
};

template <>
struct RawValueCases<ObservedAXStatus> {
  using S = ObservedAXStatus;
  static constexpr std::string_view typeName = "ObservedAXStatus";
  static constexpr auto cases =
      std::to_array<std::pair<S, std::int64_t>>({{S::unknown, -1}, {S::notGranted, 0}, {S::granted, 1}});
};

template <>
struct RawValueCases<ExtensionPermissionStatus> {
  using S = ExtensionPermissionStatus;
  static constexpr std::string_view typeName = "ExtensionPermissionStatus";
  static constexpr auto cases = std::to_array<std::pair<S, std::int64_t>>(
      {{S::unknown, -1}, {S::notGranted, 0}, {S::disabled, 1}, {S::granted, 2}});
};

}  // namespace tarvix
