// The host app never starts the background service itself: it registers it as a per-user launch
// agent whose only Mach service is the service's XPC endpoint, and launchd starts it on the first
// lookup. The manager writes the agent's property list into ~/Library/LaunchAgents, loads and unloads
// it with launchctl (`launchd::launchctlPath()`, run with PATH=/usr/bin as its whole environment) and
// remembers, in the host app's standard defaults, which build installed it.
//
//   co_await makeLaunchAgentManager().setupLaunchAgentIfNeeded(false);   // start-up
//   co_await makeLaunchAgentManager().setupLaunchAgentIfNeeded(true);    // the guide's reset
//
// The stored build number claims an installation only once its load succeeded: it is cleared before
// a new property list is written and stored after launchctl loaded it, so a failed write or load is
// retried by the next call. The manager holds no state; overlapping calls are not serialised.
#pragma once

#include "Concurrency/Task.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvix {

/// A build number as the host app's "CFBundleVersion" gives it: an optional "+" or "-", then decimal
/// digits only, within a signed 64-bit integer. None for anything else (empty, "2.0", " 1").
std::optional<std::int64_t> parseBuildNumber(std::string_view text);

struct LaunchAgentManager {
  /// launchctl ended with a non-zero status: its standard output, or "Unknown error." when that is
  /// not UTF-8.
  class E : public std::runtime_error {
   public:
    explicit E(std::optional<std::string> description)
        : std::runtime_error(description.value_or("")), errorDescription(std::move(description)) {}
    std::optional<std::string> errorDescription;
  };

  std::string lastLaunchAgentVersionKey = "LastLaunchAgentVersion";
  /// The agent's label, its Mach service name and the base of its file name.
  std::string serviceIdentifier;
  std::string executablePath;

  /// Installs the agent for the running build unless it is already (or `force`): removes the old
  /// one, then sets the new one up. Throws the file error, ProcessLaunchError or E of the step that
  /// failed.
  Task<void> setupLaunchAgentIfNeeded(bool force) const;
  /// Writes the property list, loads it, then stores the build number.
  Task<void> setupLaunchAgent() const;
  /// Unloads and deletes the agent when its file exists.
  Task<void> removeLaunchAgent() const;

  /// ~/Library/LaunchAgents/<serviceIdentifier>.plist
  std::filesystem::path launchAgentPath() const;
  /// The property list's text: three keys, "Label", "Program" and "MachServices".
  std::string launchAgentPlist() const;
};

/// The host app's manager: the service identifier is the main bundle's "BUNDLE_IDENTIFIER_BASE"
/// followed by ".xpcservice", the executable TarvixService.app inside the bundle's
/// Contents/Applications. Throws std::runtime_error for a bundle without that value.
LaunchAgentManager makeLaunchAgentManager();

}  // namespace tarvix
