// The colours of the toast views, all kept in ToastColors.cpp: the four named colours, the system
// red and orange, and the app's accent colour, each with a light and a dark value. The appearance
// follows the application's palette.
#pragma once

#include "Toast/ToastController.h"

#include <QColor>

#include <optional>

#include <string_view>

class QWidget;

namespace tarvix {

enum class Appearance { light, dark };

/// Dark when the application's window colour is dark.
Appearance currentAppearance();

/// Draws `widget` and every widget below it in `appearance` whatever the application's is; none
/// goes back to following the application. Set it before the toast views are built below it.
void setAppearanceEnvironment(QWidget* widget, std::optional<Appearance> appearance);
/// The appearance set on `widget` or its nearest ancestor, else `currentAppearance()`.
Appearance appearanceOf(const QWidget* widget);

/// "ToastBackgroundColor", "ToastStrokeColor", "ToastActionButtonColor", "ToastDismissButtonColor"
/// or "AccentColor". Throws std::invalid_argument for any other name.
QColor namedColor(std::string_view name, Appearance appearance = currentAppearance());

QColor systemRedColor(Appearance appearance = currentAppearance());
QColor systemOrangeColor(Appearance appearance = currentAppearance());
QColor accentColor(Appearance appearance = currentAppearance());

/// The colour of a level: info the accent colour, warning orange, danger and error red.
QColor levelColor(ToastLevel level, Appearance appearance = currentAppearance());

}  // namespace tarvix
