// The appearance: light or dark. The system's choice is the global domain's "AppleInterfaceStyle"
// ("Dark" for dark, anything else or nothing for light), as on the platform.
#pragma once

#include <string_view>

namespace tarvix {

enum class ColorScheme { light, dark };

/// The scheme the system appearance asks for now.
ColorScheme systemColorScheme();
/// The scheme a stored "AppleInterfaceStyle" value stands for.
ColorScheme colorSchemeForInterfaceStyle(std::string_view style);

}  // namespace tarvix
