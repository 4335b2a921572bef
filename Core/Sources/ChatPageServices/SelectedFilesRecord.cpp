/*
 * Keeps a short most-recent list of paths for each project inside one dictionary in the shared
 * user defaults. Reading and recording both look up the current project root afresh and turn it
 * into the dictionary key, so a project switch between two calls changes which list is used.
 * Recording reads the whole dictionary, changes one list and writes everything back with no lock,
 * so calls must not overlap. Reading checks each stored path against the disk and writes nothing.
 */
#include "ChatPageServices/SelectedFilesRecord.h"

#include "ChatPageServices/ChatProjectRoot.h"
#include "Foundation/FileURL.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/UserDefaultsStore.h"

#include <algorithm>
#include <filesystem>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordedPaths = 10;

const std::string& storageKey() {
  static const std::string key(taskweaveSelectedFilesStorageKey);
  return key;
}

// A missing value or one of another type reads as an empty dictionary, so the next recording
// replaces it.
PropertyListDictionary storedRecord() {
  auto stored = sharedUserDefaults()->object(storageKey());
  const auto* dictionary = stored ? stored->get<PropertyListDictionary>() : nullptr;
  return dictionary ? *dictionary : PropertyListDictionary{};
}

// A file URL's path has no trailing slash.
std::string rootKey(const fs::path& root) {
  return pathWithoutTrailingSlashes(root);
}

// One element that is not text empties the whole list, and the next recording for this project
// then starts from the new path alone.
std::vector<std::string> projectPaths(const PropertyListDictionary& record, const std::string& key) {
  auto entry = record.find(key);
  const auto* array = entry == record.end() ? nullptr : entry->second.get<PropertyListArray>();
  if (!array) return {};
  std::vector<std::string> paths;
  for (const auto& element : *array) {
    const auto* path = element.get<std::string>();
    if (!path) return {};  // not a list of texts: read as empty
    paths.push_back(*path);
  }
  return paths;
}

// The relative path appended to the root as a path component.
fs::path underRoot(const fs::path& root, const std::string& relativePath) {
  // With the root "/work/app", both "src/a.m" and "/src/a.m" give "/work/app/src/a.m".
  return fs::path(rootKey(root) + (relativePath.starts_with('/') ? "" : "/") + relativePath);
}

// The error_code overload does not throw for a file system error; a path that cannot be checked
// counts as absent.
bool somethingAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

void recordSelectedFile(const std::string& relativePath) {
  const auto root = chatPageProjectRoot();
  if (!root || !somethingAt(underRoot(*root, relativePath))) return;
  auto record = storedRecord();
  const std::string key = rootKey(*root);
  auto paths = projectPaths(record, key);
  // Erasing before appending moves a known path to the end and keeps the list free of duplicates.
  std::erase(paths, relativePath);
  paths.push_back(relativePath);
  // With eleven paths, end minus ten is the second element, so just the oldest goes. The size test
  // keeps that iterator inside shorter lists.
  if (paths.size() > kMaxRecordedPaths) paths.erase(paths.begin(), paths.end() - kMaxRecordedPaths);
  PropertyListArray stored(paths.begin(), paths.end());
  record[key] = PropertyList(std::move(stored));
  sharedUserDefaults()->set(storageKey(), PropertyList(std::move(record)));
}

SelectedFiles readSelectedFiles() {
  const auto root = chatPageProjectRoot();
  if (!root) return {};
  SelectedFiles selected;
  for (auto& path : projectPaths(storedRecord(), rootKey(*root))) {
    std::error_code error;
    // One query serves both the existence and the folder test. It follows symbolic links, so a
    // link to a folder is listed as a folder.
    const auto status = fs::status(underRoot(*root, path), error);
    if (error || !fs::exists(status)) continue;
    (fs::is_directory(status) ? selected.folders : selected.files).push_back(std::move(path));
  }
  return selected;
}

}  // namespace tarvix
