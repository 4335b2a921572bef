// Internal to Launchd: the D-Bus service file of an agent.
#pragma once

#include "Launchd/Launchd.h"

namespace tarvix::launchd {

namespace detail {
/// The Exec value that runs `program` with no arguments, quoted for the daemon's shell-like split.
std::string execArgument(const std::string& program);
std::string serviceFileText(const LaunchAgent& agent);
}  // namespace detail

/// Creates the services folder when missing and replaces the agent's file atomically.
void writeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent);
/// Removes the agent's file; no file is fine.
void removeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent);

}  // namespace tarvix::launchd
