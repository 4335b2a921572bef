// launchd on the bus: a per-user launch agent's Mach service is a bus name that the session bus starts
// on demand. `load` turns the agent's property list into a D-Bus service file, so that the first call
// to the name starts the agent's Program, as launchd starts it on the first lookup of the Mach
// service; `unload` removes the file and stops the instances that activation started, as launchd
// stops only the jobs it runs: a copy of the same program started any other way is left alone.
//
// Everything comes from the property list's path and content, never from the environment: the host
// app runs launchctl with PATH=/usr/bin as its only variable. The agent at
// <home>/Library/LaunchAgents/<name>.plist is registered in <home>/.local/share/dbus-1/services, the
// folder that a desktop session bus and the tests' private bus read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {
class PropertyList;
}

namespace tarvix::launchd {

/// A launch agent that cannot be loaded or unloaded; the text says why, for the user.
class LaunchdError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

/// A launch agent as the host app writes it: exactly the keys "Label" (a string), "MachServices" (a
/// dictionary mapping one service name to true) and "Program" (an absolute path).
struct LaunchAgent {
  std::string label;
  /// A valid well-known bus name.
  std::string machServiceName;
  std::filesystem::path program;

  /// Throws LaunchdError naming the first key that is missing, unknown or of the wrong kind.
  static LaunchAgent fromPropertyList(const PropertyList& plist);
  /// Reads the file; throws LaunchdError, also for a file that is missing or not a property list.
  static LaunchAgent read(const std::filesystem::path& plistPath);
};

/// The home that an agent's property list lies in: <home>/Library/LaunchAgents/<file>.plist gives
/// <home>. A relative path counts from the current folder. Throws LaunchdError for any other place.
std::filesystem::path homeOfLaunchAgent(const std::filesystem::path& plistPath);

/// <home>/.local/share/dbus-1/services
std::filesystem::path busServicesDirectory(const std::filesystem::path& home);
/// The service file that registers `serviceName` in `home`.
std::filesystem::path busServiceFile(const std::filesystem::path& home, std::string_view serviceName);

/// Registers the agent's service for bus activation. Throws LaunchdError.
void load(const std::filesystem::path& plistPath);

/// Removes the agent's registration (nothing to remove is fine) and stops every instance of its
/// Program that bus activation started (`Instances::busActivated`): SIGTERM, up to `stopTimeout` for
/// it to end, then SIGKILL. Throws LaunchdError.
void unload(const std::filesystem::path& plistPath,
            std::chrono::milliseconds stopTimeout = std::chrono::seconds(5));

/// Whether `name` is a valid well-known D-Bus name: two or more dot-separated elements of
/// [A-Za-z0-9_-], none empty or starting with a digit, at most 255 characters.
bool isValidWellKnownBusName(std::string_view name);

/// Which processes running a program count as its instances.
enum class Instances {
  /// Every process of the calling user, other than the caller.
  all,
  /// Only those that a bus daemon started for a call to the service's name, whatever the program is
  /// (a script runs as its interpreter): the daemon puts DBUS_STARTER_ADDRESS in their environment,
  /// which launchctl (started with PATH alone) never has, and the service file's Exec records there
  /// the pid of the process it started and the Program. The processes an instance starts inherit the
  /// record but not the pid, so they are not instances.
  busActivated,
};

/// The processes of the calling user, other than the caller, that are instances of `program`.
std::vector<pid_t> runningInstances(const std::filesystem::path& program, Instances which = Instances::all);

/// Stops the process `pid` if it still runs `program` and is one of `which` (checked after its pidfd
/// is open, so a reused pid is never signalled): SIGTERM, then SIGKILL once `timeout` has passed.
/// Returns whether the process is gone or was left alone; false only when it could not be signalled
/// or outlived the SIGKILL's grace too.
bool stopInstance(pid_t pid, const std::filesystem::path& program, std::chrono::milliseconds timeout,
                  Instances which = Instances::all);

/// The launchctl program that the host app runs: the one in the platform's tools folder
/// (Foundation/PlatformTools.h) unless a test says otherwise.
std::filesystem::path launchctlPath();
/// Makes `launchctlPath()` return `path`; nullopt goes back to the tools folder's.
void setLaunchctlPath(std::optional<std::filesystem::path> path);

}  // namespace tarvix::launchd
