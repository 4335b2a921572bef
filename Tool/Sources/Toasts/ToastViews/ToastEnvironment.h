// The toast function a widget tree is handed: set on a widget, it is what that widget and every
// widget below it get from `toastEnvironment`; where none is set, `ToastKey`'s process-wide default,
// which does nothing unless it is replaced.
#pragma once

#include "Toast/ToastDependencies.h"

class QWidget;

namespace tarvix {

struct ToastKey {
  static ToastFunction defaultValue();
  static void setDefaultValue(ToastFunction toast);
};

void setToastEnvironment(QWidget* widget, ToastFunction toast);
/// The function set on `widget` or its nearest ancestor, else `ToastKey::defaultValue()`.
ToastFunction toastEnvironment(const QWidget* widget);

}  // namespace tarvix
