// The three app-activation dependency values: bring this app to the front, or give the front back to
// the application or the Xcode that was frontmost before. Each is an action without arguments that
// hands a fixed delay to the app activator. They have no placeholder: their preview and test values
// are the live action too.
//
// The activation itself belongs to the app activator of the Xcode model, which installs itself with
// `installAppActivating` at start-up; until one is installed the actions do nothing.
#pragma once

#include "Dependencies/DependencyValues.h"

#include <functional>
#include <memory>

namespace tarvix {

/// What the app-activation values call. Every operation returns at once; the delay (seconds, finite
/// and not negative) is waited for by the implementation.
class AppActivating {
 public:
  virtual ~AppActivating() = default;
  virtual void activateThisApp(double delay) = 0;
  virtual void activatePreviousActiveApp(double delay) = 0;
  virtual void activatePreviousActiveXcode(double delay) = 0;
};

/// Installs the process's app activator (nullptr removes it).
void installAppActivating(std::shared_ptr<AppActivating> activating);
std::shared_ptr<AppActivating> installedAppActivating();

using AppActivationAction = std::function<void()>;

/// `activateThisApp`: brings this application to the front after 0.3 s.
struct ActivateThisAppDependencyKey {
  using Value = AppActivationAction;
  static Value liveValue();
  static Value testValue() { return liveValue(); }
};

/// `activatePreviousActiveApp`: re-activates the application that was frontmost before, after 0.2 s.
struct ActivatePreviousActiveAppDependencyKey {
  using Value = AppActivationAction;
  static Value liveValue();
  static Value testValue() { return liveValue(); }
};

/// `activatePreviousActiveXcode`: re-activates the Xcode that was active last, after 0.2 s.
struct ActivatePreviousActiveXcodeDependencyKey {
  using Value = AppActivationAction;
  static Value liveValue();
  static Value testValue() { return liveValue(); }
};

}  // namespace tarvix
