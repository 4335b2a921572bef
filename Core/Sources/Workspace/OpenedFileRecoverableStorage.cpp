/*
 * Keeps each project's list of opened files as one entry of a dictionary held in the user
 * defaults. Reads go through storedPaths, which picks out this project's entry and turns it into
 * strings; both mark calls take that list, change it and pass all of it to store, which puts it
 * back beside the other projects' entries. Nothing is cached between calls, so each call sees what
 * the last write left.
 */
#include "Workspace/OpenedFileRecoverableStorage.h"

#include "Foundation/FileURL.h"
#include "Preferences/PreferenceKeys.h"

#include <algorithm>
#include <set>

namespace tarvix {

namespace {

const std::string& storageKey() {
  static const std::string key(openedFileRecoverableStorageKey);
  return key;
}

// A missing value and one that is not a dictionary both read as empty, so the next store writes a
// fresh dictionary.
PropertyListDictionary storedDictionary(const UserDefaults& defaults) {
  auto stored = defaults.object(storageKey());
  if (!stored) return {};
  const auto* dictionary = stored->get<PropertyListDictionary>();
  return dictionary ? *dictionary : PropertyListDictionary{};
}

}  // namespace

OpenedFileRecoverableStorage::OpenedFileRecoverableStorage(std::filesystem::path projectRootURL,
                                                           std::shared_ptr<UserDefaults> userDefault)
    : projectRootURL_(std::move(projectRootURL)), userDefault_(std::move(userDefault)) {}

std::vector<std::string> OpenedFileRecoverableStorage::storedPaths() const {
  const auto dictionary = storedDictionary(*userDefault_);
  // Trailing slashes are cut here and in store alike, so "/p/app/" and "/p/app" share one entry.
  auto entry = dictionary.find(pathWithoutTrailingSlashes(projectRootURL_));
  if (entry == dictionary.end()) return {};
  const auto* array = entry->second.get<PropertyListArray>();
  if (!array) return {};
  std::vector<std::string> paths;
  for (const auto& element : *array) {
    const auto* path = element.get<std::string>();
    if (!path) return {};  // not an array of strings: read as empty
    paths.push_back(*path);
  }
  return paths;
}

void OpenedFileRecoverableStorage::store(std::vector<std::string> paths) {
  auto dictionary = storedDictionary(*userDefault_);
  PropertyListArray array;
  for (auto& path : paths) array.emplace_back(std::move(path));
  dictionary[pathWithoutTrailingSlashes(projectRootURL_)] = PropertyList(std::move(array));
  userDefault_->set(storageKey(), PropertyList(std::move(dictionary)));
}

void OpenedFileRecoverableStorage::markOpened(const std::filesystem::path& fileURL) {
  auto paths = storedPaths();
  // The set drops duplicates and also sorts: opening "/p/b" and then "/p/a" stores "/p/a", "/p/b",
  // not the order of opening.
  std::set<std::string> unique(paths.begin(), paths.end());
  unique.insert(pathWithoutTrailingSlashes(fileURL));
  store({unique.begin(), unique.end()});
}

void OpenedFileRecoverableStorage::markClosed(const std::filesystem::path& fileURL) {
  auto paths = storedPaths();
  std::erase(paths, pathWithoutTrailingSlashes(fileURL));
  store(std::move(paths));
}

std::vector<std::filesystem::path> OpenedFileRecoverableStorage::openedFileURLs() const {
  const auto paths = storedPaths();
  return {paths.begin(), paths.end()};
}

}  // namespace tarvix
