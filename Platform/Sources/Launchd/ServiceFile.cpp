// The D-Bus service file that makes an agent's name activatable, written whole or not at all.
#include "Launchd/ServiceFile.h"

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
  return "[D-BUS Service]\nName=" + agent.machServiceName + "\nExec=/bin/sh -c '" + std::string(kActivatedPIDKey) +
         "=$$ " + std::string(kActivatedProgramKey) + "=\"$0\"; export " + std::string(kActivatedPIDKey) + " " +
         std::string(kActivatedProgramKey) + "; exec \"$0\"' " + execArgument(agent.program.string()) + "\n";
}

}  // namespace detail

namespace {

[[noreturn]] void failWithErrno(const std::string& what, int error) {
  throw LaunchdError(what + ": " + std::strerror(error));
}

void writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failWithErrno("Cannot write " + path, errno);
    written += static_cast<std::size_t>(count);
  }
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

  const auto target = busServiceFile(home, agent.machServiceName);
  std::string pattern = (folder / ("." + agent.machServiceName + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) failWithErrno("Cannot write in " + folder.string(), errno);
  const std::string temporary(name.data());
  try {
    ::fchmod(fd, 0644);
    writeAll(fd, detail::serviceFileText(agent), temporary);
    if (::fsync(fd) != 0) failWithErrno("Cannot write " + temporary, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int closeError = errno;
    ::unlink(temporary.c_str());
    failWithErrno("Cannot write " + temporary, closeError);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    failWithErrno("Cannot write " + target.string(), renameError);
  }
}

void removeServiceFile(const std::filesystem::path& home, const LaunchAgent& agent) {
  const auto target = busServiceFile(home, agent.machServiceName);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) failWithErrno("Cannot remove " + target.string(), errno);
}

}  // namespace tarvix::launchd
