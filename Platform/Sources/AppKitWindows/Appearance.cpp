// The system appearance from the global domain.
#include "AppKitWindows/Appearance.h"

#include "Foundation/UserDefaults.h"

namespace tarvix {

ColorScheme colorSchemeForInterfaceStyle(std::string_view style) {
  // The match is exact and case-sensitive: "Dark" gives dark, while "dark" or an empty string
  // gives light.
  return style == "Dark" ? ColorScheme::dark : ColorScheme::light;
}

ColorScheme systemColorScheme() {
  auto stored = UserDefaults::globalDomain()->object("AppleInterfaceStyle");
  if (!stored) return ColorScheme::light;
  // Null when the stored value is not a string, which counts as light.
  auto* text = stored->get<std::string>();
  return text ? colorSchemeForInterfaceStyle(*text) : ColorScheme::light;
}

}  // namespace tarvix
