// Bringing this program to the front, and giving the front back to the application or the Xcode that
// was frontmost before. Each call returns at once; a task on the main executor waits the delay
// (seconds, on the clock) and then activates. Calls are not coalesced.
//
// The same three actions back the app-activation dependency values once `installAppActivator()` has
// run (the service does so at start-up).
#pragma once

#include "Dependencies/AppActivationDependencies.h"

#include <sys/types.h>

#include <string>

namespace tarvix {

/// Activates this program after `delay`; when the platform refuses, System Events is told to make
/// this process frontmost. Throws std::invalid_argument for a delay that is negative or not finite.
void activateThisApp(double delay);
/// Re-activates the Xcode model's previous active application, as remembered when the call is made
/// (read before the delay); nothing when there is none. Throws as `activateThisApp`.
void activatePreviousActiveApp(double delay);
/// The same with the Xcode model's latest active Xcode.
void activatePreviousActiveXcode(double delay);

/// The System Events script that makes the process `pid` frontmost.
std::string frontmostProcessScript(pid_t pid);

/// The actions above, as the app-activation dependency values reach them.
class AppActivator final : public AppActivating {
 public:
  void activateThisApp(double delay) override { tarvix::activateThisApp(delay); }
  void activatePreviousActiveApp(double delay) override { tarvix::activatePreviousActiveApp(delay); }
  void activatePreviousActiveXcode(double delay) override { tarvix::activatePreviousActiveXcode(delay); }
};

/// Installs an `AppActivator` behind `activateThisApp`, `activatePreviousActiveApp` and
/// `activatePreviousActiveXcode`.
void installAppActivator();

}  // namespace tarvix
