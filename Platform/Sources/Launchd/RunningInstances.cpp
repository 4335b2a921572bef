// Finding an agent's running instances under /proc (all of them, or those bus activation started) and
// stopping them through pidfds, so that a pid that was reused meanwhile is never signalled.
#include "Launchd/Launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

#include "Foundation/Process.h"

namespace tarvix::launchd {
namespace {

std::optional<pid_t> parsePid(const std::string& name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::filesystem::path procFolder(pid_t pid) {
  return std::filesystem::path("/proc") / std::to_string(pid);
}

// /proc/<pid>/exe names the resolved file, so the program is compared resolved too. A process whose
// executable was replaced or deleted reads as "<path> (deleted)" and no longer matches.
bool runsProgram(pid_t pid, const std::filesystem::path& resolvedProgram) {
  struct stat info {};
  if (::stat(procFolder(pid).c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink(procFolder(pid) / "exe", error);
  return !error && executable == resolvedProgram;
}

// The daemon gives what it activates DBUS_STARTER_ADDRESS. An environment that cannot be read (a
// process that is not dumpable) counts as not activated, so such a process is left alone.
bool startedByBusActivation(pid_t pid) {
  static constexpr std::string_view kStarter = "DBUS_STARTER_ADDRESS=";
  std::ifstream environment(procFolder(pid) / "environ", std::ios::binary);
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    if (entry.size() > kStarter.size() && entry.starts_with(kStarter)) return true;
  }
  return false;
}

bool isInstance(pid_t pid, const std::filesystem::path& resolvedProgram, Instances which) {
  if (!runsProgram(pid, resolvedProgram)) return false;
  return which == Instances::all || startedByBusActivation(pid);
}

std::filesystem::path resolved(const std::filesystem::path& program) {
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(program, error);
  return error ? program : path;
}

// The grace a process gets after SIGKILL to be gone from the process table.
constexpr std::chrono::milliseconds kKillGrace{2000};

}  // namespace

std::vector<pid_t> runningInstances(const std::filesystem::path& program, Instances which) {
  const auto target = resolved(program);
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = parsePid(entry.path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    if (isInstance(*pid, target, which)) pids.push_back(*pid);
  }
  return pids;
}

bool stopInstance(pid_t pid, const std::filesystem::path& program, std::chrono::milliseconds timeout,
                  Instances which) {
  ProcessReference process(pid);
  if (!process.isValid()) return errno == ESRCH;
  // Checked once the pidfd holds the process: from now on `pid` cannot name another one.
  if (!isInstance(pid, resolved(program), which)) return true;
  return process.terminate(timeout, kKillGrace);
}

}  // namespace tarvix::launchd
