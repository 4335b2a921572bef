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
#include "Launchd/ServiceFile.h"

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

std::filesystem::path resolved(const std::filesystem::path& program) {
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(program, error);
  return error ? program : path;
}

bool isOwnedByCaller(pid_t pid) {
  struct stat info {};
  return ::stat(procFolder(pid).c_str(), &info) == 0 && info.st_uid == ::getuid();
}

// /proc/<pid>/exe names the resolved file, so the program is compared resolved too. A process whose
// executable was replaced or deleted reads as "<path> (deleted)" and no longer matches.
bool runsProgram(pid_t pid, const std::filesystem::path& resolvedProgram) {
  if (!isOwnedByCaller(pid)) return false;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink(procFolder(pid) / "exe", error);
  return !error && executable == resolvedProgram;
}

// The daemon gives what it activates DBUS_STARTER_ADDRESS, and the service file's shell records the
// pid it execs the Program in and the Program. The process the activation started is the one whose
// recorded pid is its own: the processes it starts inherit the record, never the pid. An environment
// that cannot be read (a process that is not dumpable) counts as not activated, so such a process is
// left alone.
bool startedByBusActivation(pid_t pid, const std::filesystem::path& resolvedProgram) {
  static constexpr std::string_view kStarter = "DBUS_STARTER_ADDRESS=";
  const std::string pidEntry = std::string(detail::kActivatedPIDKey) + "=";
  const std::string programEntry = std::string(detail::kActivatedProgramKey) + "=";
  bool hasStarter = false;
  std::optional<std::string> recordedPID;
  std::optional<std::string> recordedProgram;
  std::ifstream environment(procFolder(pid) / "environ", std::ios::binary);
  std::string entry;
  while (std::getline(environment, entry, '\0')) {
    if (entry.size() > kStarter.size() && entry.starts_with(kStarter)) hasStarter = true;
    if (entry.starts_with(pidEntry)) recordedPID = entry.substr(pidEntry.size());
    if (entry.starts_with(programEntry)) recordedProgram = entry.substr(programEntry.size());
  }
  return hasStarter && recordedPID == std::to_string(pid) && recordedProgram && !recordedProgram->empty() &&
         resolved(*recordedProgram) == resolvedProgram;
}

// Every instance runs the program; one that the activation started is known by its record instead,
// since a script runs as its interpreter.
bool isInstance(pid_t pid, const std::filesystem::path& resolvedProgram, Instances which) {
  if (which == Instances::busActivated)
    return isOwnedByCaller(pid) && startedByBusActivation(pid, resolvedProgram);
  return runsProgram(pid, resolvedProgram);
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
