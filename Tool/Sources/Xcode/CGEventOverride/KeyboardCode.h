// The virtual key codes of the keys the system names, as the keyboard reports them.
#pragma once

#include <cstdint>

namespace tarvix {

enum class KeyboardCode : std::int64_t {
  returnKey = 36,
  tab = 48,
  space = 49,
  escape = 53,
};

constexpr std::int64_t rawValue(KeyboardCode code) {
  return static_cast<std::int64_t>(code);
}

}  // namespace tarvix
