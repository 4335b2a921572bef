// Finding the platform's tools folder from the running program's place in the bundle tree.
#include "Foundation/PlatformTools.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

std::mutex overrideMutex;
// Hold overrideMutex while using the returned reference. The function-local static is made on
// first use, whatever the order of static initialisation.
std::optional<fs::path>& overrideSlot() {
  static std::optional<fs::path> path;
  return path;
}

fs::path runningExecutable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

}  // namespace

fs::path platformToolsDirectoryFor(const fs::path& executable) {
  // Normalising takes out "." and ".." first, as parent_path() works on the text alone; links are
  // not resolved.
  const auto absolute = fs::absolute(executable).lexically_normal();
  const auto folder = absolute.parent_path();
  if (folder.filename() == kPlatformToolsFolderName) return folder;
  std::optional<fs::path> outermostBundle;
  // The walk goes upwards and each match overwrites the last, so for "/r/A.app/Contents/B.app/x"
  // B.app is found first and A.app remains. It stops at the root, which has no relative part.
  for (auto ancestor = folder; ancestor.has_relative_path(); ancestor = ancestor.parent_path()) {
    if (ancestor.extension() == ".app") outermostBundle = ancestor;
  }
  const auto base = outermostBundle ? outermostBundle->parent_path() : folder;
  return base / kPlatformToolsFolderName;
}

fs::path platformToolsDirectory() {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideSlot()) return *overrideSlot();
  }
  return platformToolsDirectoryFor(runningExecutable());
}

void setPlatformToolsDirectory(std::optional<fs::path> path) {
  std::lock_guard lock(overrideMutex);
  overrideSlot() = std::move(path);
}

fs::path platformTool(std::string_view name) {
  return platformToolsDirectory() / fs::path(std::string(name));
}

void placePlatformToolsOnPath() {
  const std::string folder = platformToolsDirectory().string();
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "/usr/local/bin:/usr/bin:/bin";
  // The added colons make the match cover whole entries: "/r/PlatformTools2" does not count as
  // "/r/PlatformTools".
  const std::string padded = ":" + path + ":";
  if (padded.find(":" + folder + ":") != std::string::npos) return;
  // An empty PATH gets no leading colon, which would add an empty entry, read as the current
  // folder.
  path += path.empty() ? folder : ":" + folder;
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace tarvix
