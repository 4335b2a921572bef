// The installed app activator and the live values of the three activation keys.
#include "Dependencies/AppActivationDependencies.h"

#include <mutex>

namespace tarvix {
namespace {

std::mutex& activatingMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AppActivating>& activatingSlot() {
  static std::shared_ptr<AppActivating> slot;
  return slot;
}

// The activator is looked up at each call, so that values taken before it was installed still reach it.
AppActivationAction activation(void (AppActivating::*operation)(double), double delay) {
  return [operation, delay] {
    if (auto activating = installedAppActivating()) ((*activating).*operation)(delay);
  };
}

}  // namespace

void installAppActivating(std::shared_ptr<AppActivating> activating) {
  std::lock_guard lock(activatingMutex());
  activatingSlot() = std::move(activating);
}

std::shared_ptr<AppActivating> installedAppActivating() {
  std::lock_guard lock(activatingMutex());
  return activatingSlot();
}

AppActivationAction ActivateThisAppDependencyKey::liveValue() {
  return activation(&AppActivating::activateThisApp, 0.3);
}

AppActivationAction ActivatePreviousActiveAppDependencyKey::liveValue() {
  return activation(&AppActivating::activatePreviousActiveApp, 0.2);
}

AppActivationAction ActivatePreviousActiveXcodeDependencyKey::liveValue() {
  return activation(&AppActivating::activatePreviousActiveXcode, 0.2);
}

}  // namespace tarvix
