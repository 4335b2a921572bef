/*
 * Finds the home folder, makes private folders level by level, and writes whole buffers to a
 * descriptor; the three functions share no state.
 */
#include "Foundation/HomeDirectory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarvix {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    // The entry's strings lie in the buffer, so pw_dir is copied into the returned path before the
    // buffer goes.
    return found->pw_dir;
  }
  return "/";
}

bool createOwnerOnlyDirectories(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    // For "/a/b" this tries "/", "/a" and "/a/b". A plain file also gives EEXIST; the next mkdir
    // or the check after the loop catches it.
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  if (!std::filesystem::is_directory(path, error)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 ends the loop too, as retrying might never make progress.
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

}  // namespace tarvix
