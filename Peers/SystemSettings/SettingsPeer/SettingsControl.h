// The System Settings stand-in on the session bus: one instance owns the name below, and a second
// start hands its address to that one and ends, as opening a settings address while System Settings
// runs only changes its pane. Scripts (the demo, the tests) use the same interface to act on the
// window as a person would:
//
//   Open(s address) -> b      shows the pane the address names and raises the window
//   Describe() -> s           SettingsWindow::describe()
//   Click(s title) -> b       clicks that switch of the shown pane
//   Screenshot(s path) -> b   writes the window as shown into a PNG (a sibling name, then renamed)
//
// Only the user's own processes are answered.
#pragma once

#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"

#include <memory>
#include <string>

namespace tarvix::settings {

class SettingsWindow;

namespace control {
inline constexpr char name[] = "com.orvan.tarvix.SystemSettings";
inline constexpr char objectPath[] = "/com/orvan/tarvix/SystemSettings";
inline constexpr char interfaceName[] = "com.orvan.tarvix.SystemSettings";
}  // namespace control

/// Exports the interface for `window` (which must outlive the subscription); calls run on the main
/// executor.
[[nodiscard]] Subscription exportControl(bus::Connection& connection, SettingsWindow* window);

/// Calls Open on the instance that owns the name; true when it took the address.
Task<bool> openInRunningInstance(std::shared_ptr<bus::Connection> connection, std::string address);

}  // namespace tarvix::settings
