// The colour table of the toast views: named, system and accent colours, light and dark.
#include "ToastViews/ToastColors.h"

#include <QGuiApplication>
#include <QPalette>
#include <QVariant>
#include <QWidget>

#include <array>
#include <stdexcept>
#include <string>

namespace tarvix {
namespace {

// Answers every colour request from one table that pairs a name with a light and a dark value, so
// a colour is changed in one row. The public functions pick the row and `lookUp` picks the column.
// Callers choose the appearance themselves, usually through `appearanceOf`, which walks up the
// widget tree before it falls back to the application's palette.
struct NamedColor {
  std::string_view name;
  QRgb light;
  QRgb dark;
};

// Every colour of the toast views, in one place.
constexpr std::array<NamedColor, 7> colors{{
    {"ToastBackgroundColor", 0xFFF6F6F8, 0xFF2B2B2E},
    {"ToastStrokeColor", 0xFFD4D4D9, 0xFF4A4A4E},
    {"ToastActionButtonColor", 0xFFE3E3E8, 0xFF3C3C40},
    {"ToastDismissButtonColor", 0xFF8A8A90, 0xFF9A9AA0},
    {"AccentColor", 0xFF007AFF, 0xFF0A84FF},
    {"systemRed", 0xFFFF3B30, 0xFFFF453A},
    {"systemOrange", 0xFFFF9500, 0xFFFF9F0A},
}};

QColor lookUp(std::string_view name, Appearance appearance) {
  for (const auto& color : colors) {
    if (color.name == name)
      return QColor::fromRgba(appearance == Appearance::dark ? color.dark : color.light);
  }
  throw std::invalid_argument("No colour is named \"" + std::string(name) + "\".");
}

}  // namespace

Appearance currentAppearance() {
  // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Appearance::dark
                                                                              : Appearance::light;
}

namespace {
constexpr char appearanceProperty[] = "tarvixAppearance";
}

void setAppearanceEnvironment(QWidget* widget, std::optional<Appearance> appearance) {
  // Setting an invalid QVariant removes a dynamic property, so the widget stops overriding its
  // ancestors.
  widget->setProperty(appearanceProperty, appearance ? QVariant(static_cast<int>(*appearance)) : QVariant());
}

Appearance appearanceOf(const QWidget* widget) {
  for (; widget; widget = widget->parentWidget()) {
    auto stored = widget->property(appearanceProperty);
    // Validity is tested and not the number, because `light` is stored as 0. The nearest setting
    // wins, and a null widget goes straight to the application's appearance.
    if (stored.isValid()) return static_cast<Appearance>(stored.toInt());
  }
  return currentAppearance();
}

QColor namedColor(std::string_view name, Appearance appearance) {
  // The table does hold these two, so they have to be refused before the lookup, which would find
  // them.
  if (name == "systemRed" || name == "systemOrange") {
    throw std::invalid_argument("\"" + std::string(name) + "\" is a system colour, not a named one.");
  }
  return lookUp(name, appearance);
}

QColor systemRedColor(Appearance appearance) {
  return lookUp("systemRed", appearance);
}
QColor systemOrangeColor(Appearance appearance) {
  return lookUp("systemOrange", appearance);
}
QColor accentColor(Appearance appearance) {
  return lookUp("AccentColor", appearance);
}

QColor levelColor(ToastLevel level, Appearance appearance) {
  // `danger` and `error` leave the switch for the red below, as would a value outside the enum.
  switch (level) {
    case ToastLevel::info:
      return accentColor(appearance);
    case ToastLevel::warning:
      return systemOrangeColor(appearance);
    case ToastLevel::danger:
    case ToastLevel::error:
      break;
  }
  return systemRedColor(appearance);
}

}  // namespace tarvix
