// The D-Bus service file that makes an agent's name activatable, written whole or not at all.
#include "Launchd/ServiceFile.h"

#include "Foundation/FileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvix::launchd {

std::filesystem::path busServicesDirectory(const std::filesystem::path& home) {
  return home / ".local" / "share" / "dbus-1" / "services";
}

std::filesystem::path busServiceFile(const std::filesystem::path& home, std::string_view serviceName) {
  return busServicesDirectory(home) / (std::string(serviceName) + ".service");
}

namespace detail {

// The daemon reads the file as a desktop entry, where a backslash starts an escape, and then splits
// Exec as a shell does. A path of plain characters goes as it is; any other is double-quoted with the
// shell's escapes (\" \\ \$ \`), and every backslash is then written doubled for the desktop entry, so
// that spaces, quotes and backslashes in a home folder's name stay part of the path.
std::string execArgument(const std::string& program) {
  const bool plain = std::all_of(program.begin(), program.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (plain) return program;
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += "\\\\";
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  return quoted + "\"";
}

// The daemon starts the program through a shell that records, in the environment of the process it
// starts, that process's own pid and the Program, then execs the Program in the same process. So
// `unload` knows the instance by that record whatever the Program is: a script runs as its
// interpreter, and the processes it starts inherit the record with a pid that is not theirs.
std::string serviceFileText(const LaunchAgent& agent) {
  return "[D-BUS Service]\nName=" + agent.machServiceName + "\nExec=/bin/sh -c '" +
         std::string(kActivatedPIDKey) + "=$$ " + std::string(kActivatedProgramKey) + "=\"$0\"; export " +
         std::string(kActivatedPIDKey) + " " + std::string(kActivatedProgramKey) + "; exec \"$0\"' " +
         execArgument(agent.program.string()) + "\n";
}

}  // namespace detail

namespace {

[[noreturn]] void failWithErrno(const std::string& what, int error) {
  throw LaunchdError(what + ": " + std::strerror(error));
}

}  // namespace

// Written to a temporary file beside it and renamed over it, so that the daemon, which rereads the
// folder on its own, never sees half a file. The temporary name does not end in ".service", so the
// daemon ignores it.
void writeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent) {
  const auto folder = busServicesDirectory(home);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw LaunchdError("Cannot create " + folder.string() + ": " + error.message());

  try {
    replaceFileAtomically(busServiceFile(home, agent.machServiceName), detail::serviceFileText(agent), 0644);
  } catch (const std::system_error& failure) {
    throw LaunchdError(failure.what());
  }
}

void removeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent) {
  const auto target = busServiceFile(home, agent.machServiceName);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    failWithErrno("Cannot remove " + target.string(), errno);
}

}  // namespace tarvix::launchd
