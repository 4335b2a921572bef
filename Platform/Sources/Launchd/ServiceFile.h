// Internal to Launchd: the D-Bus service file of an agent.
#pragma once

#include "Launchd/Launchd.h"

namespace tarvix::launchd {

namespace detail {
/// What the activation records in the environment of the process it starts: that process's pid, and
/// the agent's Program as the property list names it.
inline constexpr std::string_view kActivatedPIDKey = "TARVIX_ACTIVATED_PID";
inline constexpr std::string_view kActivatedProgramKey = "TARVIX_ACTIVATED_PROGRAM";
/// The Exec value that runs `program` with no arguments, quoted for the daemon's shell-like split.
std::string execArgument(const std::string& program);
std::string serviceFileText(const LaunchAgent& agent);
}  // namespace detail

/// Creates the services folder when missing and replaces the agent's file atomically.
void writeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent);
/// Removes the agent's file; no file is fine.
void removeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent);

}  // namespace tarvix::launchd
