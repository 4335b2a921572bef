/*
 * Builds the standard folder paths. The two user folders are derived from homeDirectory() on each
 * call, and an empty home is passed on as an empty path, since appending to it would give a
 * relative "Library". The applications folder is a process-wide override instead, read and
 * replaced under one mutex.
 */
#include "Foundation/SearchPaths.h"

#include "Foundation/HomeDirectory.h"

#include <mutex>

namespace tarvix {

namespace {
std::mutex applicationsMutex;
// Callers hold applicationsMutex for as long as they use the returned reference.
std::optional<std::filesystem::path>& applicationsOverride() {
  static std::optional<std::filesystem::path> path;
  return path;
}
}  // namespace

std::filesystem::path userLibraryDirectory() {
  const auto home = homeDirectory();
  return home.empty() ? home : home / "Library";
}

std::filesystem::path applicationSupportDirectory() {
  const auto library = userLibraryDirectory();
  return library.empty() ? library : library / "Application Support";
}

std::filesystem::path localApplicationsDirectory() {
  std::lock_guard lock(applicationsMutex);
  return applicationsOverride().value_or("/Applications");
}

void setLocalApplicationsDirectory(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(applicationsMutex);
  applicationsOverride() = std::move(path);
}

}  // namespace tarvix
