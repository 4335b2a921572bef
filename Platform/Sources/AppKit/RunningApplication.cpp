// A running application's state and the requests it forwards to its workspace; this process's own
// description, read from /proc.
#include "AppKit/RunningApplication.h"

#include "AppKit/NSWorkspace.h"
#include "Foundation/FileURL.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvix {
namespace {

// The process's start, from its start time in clock ticks after boot and the boot time.
std::optional<Clock::WallTime> processStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Field 22 of the file (counted from 1) is the start time; after the name, fields begin at 3.
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;

  std::ifstream system("/proc/stat");
  std::string key;
  long long bootTime = -1;
  while (system >> key) {
    if (key == "btime") {
      system >> bootTime;
      break;
    }
    std::getline(system, line);
  }
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (bootTime < 0 || ticksPerSecond <= 0) return std::nullopt;
  auto sinceBoot = std::chrono::microseconds(static_cast<long long>(ticks) * 1'000'000 / ticksPerSecond);
  return Clock::WallTime(std::chrono::seconds(bootTime)) + sinceBoot;
}

}  // namespace

ApplicationDescription ApplicationDescription::currentProcess() {
  ApplicationDescription description;
  description.processIdentifier = static_cast<std::int32_t>(::getpid());
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) description.executableURL = fileURL(executable, false);
  description.launchDate = processStartTime();
#if defined(__x86_64__)
  description.executableArchitecture = executableArchitectureX86_64;
#elif defined(__aarch64__)
  description.executableArchitecture = executableArchitectureARM64;
#endif
  return description;
}

RunningApplication::RunningApplication(ApplicationDescription description,
                                       std::weak_ptr<NSWorkspace> workspace)
    : description_(std::move(description)),
      active_(description_.active),
      hidden_(description_.hidden),
      workspace_(std::move(workspace)) {}

ApplicationDescription RunningApplication::description() const {
  ApplicationDescription now = description_;
  now.active = isActive();
  now.hidden = isHidden();
  return now;
}

bool RunningApplication::activate() {
  if (isTerminated()) return false;
  auto workspace = workspace_.lock();
  return workspace && workspace->activateApplication(processIdentifier());
}

bool RunningApplication::terminate() {
  if (isTerminated()) return false;
  auto workspace = workspace_.lock();
  return workspace && workspace->terminateApplication(processIdentifier());
}

}  // namespace tarvix
