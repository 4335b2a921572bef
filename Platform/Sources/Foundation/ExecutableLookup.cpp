/*
 * Turns a program's name into a path by testing candidates on disk and stopping at the first that
 * passes.
 */
#include "Foundation/ExecutableLookup.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tarvix {

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  // The non-throwing overload makes a missing path answer false. The type is checked as well
  // because a folder can also pass X_OK.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> findExecutableOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return isExecutableFile(program) ? std::optional<std::filesystem::path>(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto end = folders.find(':');
    // An empty entry, as in "/a::/b", makes the candidate the bare name, tested in the current
    // folder.
    std::filesystem::path candidate = std::filesystem::path(folders.substr(0, end)) / program;
    if (isExecutableFile(candidate)) return candidate;
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace tarvix
