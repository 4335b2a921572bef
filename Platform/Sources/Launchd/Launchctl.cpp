// `load` and `unload` of a launch agent, and where the host app finds the launchctl program.
#include "Launchd/Launchd.h"
#include "Launchd/ServiceFile.h"

#include "Foundation/PlatformTools.h"

#include <mutex>
#include <sstream>

namespace tarvix::launchd {

void load(const std::filesystem::path& plistPath) {
  const auto home = homeOfLaunchAgent(plistPath);
  writeServiceFile(home, LaunchAgent::read(plistPath));
}

void unload(const std::filesystem::path& plistPath, std::chrono::milliseconds stopTimeout) {
  const auto home = homeOfLaunchAgent(plistPath);
  const auto agent = LaunchAgent::read(plistPath);
  // The registration goes first, so that nothing starts the program again while it is being stopped.
  removeServiceFile(home, agent);
  std::vector<pid_t> survivors;
  for (pid_t pid : runningInstances(agent.program, Instances::busActivated)) {
    if (!stopInstance(pid, agent.program, stopTimeout, Instances::busActivated)) survivors.push_back(pid);
  }
  if (survivors.empty()) return;
  std::ostringstream message;
  message << "Could not stop " << agent.program.string() << " (process";
  for (pid_t pid : survivors) message << ' ' << pid;
  message << ").";
  throw LaunchdError(message.str());
}

namespace {
std::mutex pathMutex;
std::optional<std::filesystem::path> pathOverride;
}  // namespace

std::filesystem::path launchctlPath() {
  std::lock_guard lock(pathMutex);
  if (pathOverride) return *pathOverride;
  return platformTool("launchctl");
}

void setLaunchctlPath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(pathMutex);
  pathOverride = std::move(path);
}

}  // namespace tarvix::launchd
