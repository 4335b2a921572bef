// The dependency values of toasts. `toastController` yields the one app-wide controller in every
// context (it has no placeholder); `toast`, `namespacedToast` and `persistentToast` are functions
// that, at each call, read `toastController` from the values they were taken from and raise a toast
// on it.
//
//   auto raise = toast(DependencyValues::current());
//   raise("Indexing finished", ToastLevel::info);
#pragma once

#include "Dependencies/DependencyValues.h"
#include "Toast/ToastController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

struct ToastControllerDependencyKey {
  using Value = std::shared_ptr<ToastController>;
  /// The app-wide controller: created empty on first use and kept for the life of the process.
  static Value liveValue();
  static Value previewValue() { return liveValue(); }
  static Value testValue() { return liveValue(); }
};

using ToastFunction = std::function<void(std::string content, ToastLevel level)>;
using NamespacedToastFunction =
    std::function<void(std::string content, ToastLevel level, std::optional<std::string> namespace_)>;
using PersistentToastFunction = std::function<void(std::string title, std::string content, ToastLevel level)>;

std::shared_ptr<ToastController> toastController(const DependencyValues& values);
void setToastController(DependencyValues& values, std::shared_ptr<ToastController> controller);

/// A short toast without a namespace.
ToastFunction toast(DependencyValues values);
/// A short toast with the given namespace.
NamespacedToastFunction namespacedToast(DependencyValues values);
/// A persistent toast without a namespace and without a button.
PersistentToastFunction persistentToast(DependencyValues values);

}  // namespace tarvix
