// The suggestion card's font and proposed colours, resolved from the settings for a colour scheme.
// The card reads them afresh at every render, so a change of "CodeFontLight" shows at once in the
// light scheme and "CodeFontDark" only once the scheme is dark.
#pragma once

#include "AppKitWindows/Appearance.h"
#include "Foundation/UserDefaults.h"
#include "Preferences/StorableColor.h"
#include "Preferences/StorableFont.h"
#include "SuggestionWidget/CodeBlockModel.h"

#include <optional>

namespace tarvix {

/// Light scheme: the light value if set, else the dark one if set; dark scheme: the dark value only.
std::optional<StorableColor> proposedColor(ColorScheme scheme, const std::optional<StorableColor>& light,
                                           const std::optional<StorableColor>& dark);

struct CardStyle {
  /// "CodeFontLight" in the light scheme, "CodeFontDark" in the dark one.
  Font font;
  std::optional<RGBAColor> foreground;
  std::optional<RGBAColor> background;
  std::optional<RGBAColor> currentLineBackground;
  bool operator==(const CardStyle&) const = default;
};

/// Reads the eight settings of the card from `defaults` (the app group's suite by default).
CardStyle cardStyle(ColorScheme scheme, const UserDefaults* defaults = nullptr);

}  // namespace tarvix
