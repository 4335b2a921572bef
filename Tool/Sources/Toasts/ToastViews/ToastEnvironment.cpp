// The toast function carried by a widget tree, and its process-wide default.
#include "ToastViews/ToastEnvironment.h"

#include <QObject>
#include <QWidget>

#include <mutex>

namespace tarvix {
namespace {

// Rides on the widget as a child object, so that it goes away with it.
class ToastEnvironmentValue final : public QObject {
 public:
  ToastEnvironmentValue(ToastFunction toast, QObject* owner) : QObject(owner), toast(std::move(toast)) {}
  ToastFunction toast;
};

ToastEnvironmentValue* valueOn(const QWidget* widget) {
  for (auto* child : widget->children()) {
    if (auto* value = dynamic_cast<ToastEnvironmentValue*>(child)) return value;
  }
  return nullptr;
}

// An empty function stands for one that does nothing, so that no caller ever calls an empty one.
ToastFunction orNothing(ToastFunction toast) {
  if (toast) return toast;
  return [](std::string, ToastLevel) {};
}

std::mutex& defaultMutex() {
  static std::mutex mutex;
  return mutex;
}

ToastFunction& defaultToast() {
  static ToastFunction toast = orNothing(nullptr);
  return toast;
}

}  // namespace

ToastFunction ToastKey::defaultValue() {
  std::lock_guard lock(defaultMutex());
  return defaultToast();
}

void ToastKey::setDefaultValue(ToastFunction toast) {
  std::lock_guard lock(defaultMutex());
  defaultToast() = orNothing(std::move(toast));
}

void setToastEnvironment(QWidget* widget, ToastFunction toast) {
  if (auto* value = valueOn(widget)) {
    value->toast = orNothing(std::move(toast));
    return;
  }
  new ToastEnvironmentValue(orNothing(std::move(toast)), widget);
}

ToastFunction toastEnvironment(const QWidget* widget) {
  for (auto* current = widget; current; current = current->parentWidget()) {
    if (auto* value = valueOn(current)) return value->toast;
  }
  return ToastKey::defaultValue();
}

}  // namespace tarvix
