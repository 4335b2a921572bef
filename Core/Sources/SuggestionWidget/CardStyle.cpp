/*
 * Builds the card's style by reading the settings for one colour scheme, passing each light and
 * dark colour pair through the same fallback rule and leaving a colour empty when neither applies.
 */
#include "SuggestionWidget/CardStyle.h"

#include "Preferences/UserDefaultsStore.h"

namespace tarvix {

// The fallback runs one way: with only a light colour set, the dark scheme gets none.
std::optional<StorableColor> proposedColor(ColorScheme scheme, const std::optional<StorableColor>& light,
                                           const std::optional<StorableColor>& dark) {
  if (scheme == ColorScheme::light && light) return light;
  return dark;
}

namespace {

std::optional<RGBAColor> resolved(ColorScheme scheme, const UserDefaults& defaults,
                                  PreferenceKeyPath<PreferenceKey<StorableColorBox>> light,
                                  PreferenceKeyPath<PreferenceKey<StorableColorBox>> dark) {
  auto color = proposedColor(scheme, value(defaults, light).value, value(defaults, dark).value);
  if (!color) return std::nullopt;
  return RGBAColor::from(*color);
}

}  // namespace

CardStyle cardStyle(ColorScheme scheme, const UserDefaults* defaults) {
  // Fetched only when the caller passes no defaults; `shared` must outlive `store`, which refers
  // to what it points to.
  auto shared = defaults ? nullptr : sharedUserDefaults();
  const UserDefaults& store = defaults ? *defaults : *shared;
  using Keys = UserDefaultPreferenceKeys;
  CardStyle style;
  // Unlike the colours, the font has no fallback to the other scheme's setting.
  style.font =
      value(store, scheme == ColorScheme::light ? &Keys::codeFontLight : &Keys::codeFontDark).value.nsFont;
  style.foreground = resolved(scheme, store, &Keys::codeForegroundColorLight, &Keys::codeForegroundColorDark);
  style.background = resolved(scheme, store, &Keys::codeBackgroundColorLight, &Keys::codeBackgroundColorDark);
  style.currentLineBackground =
      resolved(scheme, store, &Keys::currentLineBackgroundColorLight, &Keys::currentLineBackgroundColorDark);
  return style;
}

}  // namespace tarvix
