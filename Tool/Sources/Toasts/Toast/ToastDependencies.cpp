// The app-wide toast controller and the toast functions over dependency values.
#include "Toast/ToastDependencies.h"

namespace tarvix {

// Supplies one toast controller for the process and builds functions that raise toasts on
// whichever controller their dependency values hold. The controller is made on first use. Each
// returned function owns its values and looks the controller up when called, not when created.
ToastControllerDependencyKey::Value ToastControllerDependencyKey::liveValue() {
  // Never destroyed: pending toast tasks may still reach it while the process exits.
  static const auto* appWide = new std::shared_ptr<ToastController>(ToastController::make());
  // Callers get a copy of the pointer, so the static one keeps its own reference.
  return *appWide;
}

std::shared_ptr<ToastController> toastController(const DependencyValues& values) {
  return values.get<ToastControllerDependencyKey>();
}

void setToastController(DependencyValues& values, std::shared_ptr<ToastController> controller) {
  values.set<ToastControllerDependencyKey>(std::move(controller));
}

ToastFunction toast(DependencyValues values) {
  // Capturing by value lets the function outlive the scope that made it.
  return [values = std::move(values)](std::string content, ToastLevel level) {
    toastController(values)->toast(std::move(content), level, std::nullopt);
  };
}

NamespacedToastFunction namespacedToast(DependencyValues values) {
  return [values = std::move(values)](std::string content, ToastLevel level,
                                      std::optional<std::string> namespace_) {
    toastController(values)->toast(std::move(content), level, std::move(namespace_));
  };
}

PersistentToastFunction persistentToast(DependencyValues values) {
  return [values = std::move(values)](std::string title, std::string content, ToastLevel level) {
    // The two empty arguments are the namespace and then the button.
    toastController(values)->toastPersistent(std::move(title), std::move(content), level, std::nullopt,
                                             std::nullopt);
  };
}

}  // namespace tarvix
