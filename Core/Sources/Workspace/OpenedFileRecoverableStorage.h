// `OpenedFileRecoverableStorage`: the files the service worked on in one project, kept in the app
// group's settings under "OpenedFileRecoverableStorage" (project-root path -> list of file paths), so
// that a later workspace of the project, in this run or the next, opens them again. The chat service
// reads the same entry.
//
// Every operation reads the whole dictionary afresh and writes it back with only this project's
// entry replaced; values of other projects, and values of unexpected types, are carried over. No lock
// of its own: the workspace calls it only on ServiceActor.
#pragma once

#include "Foundation/UserDefaults.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace tarvix {

class OpenedFileRecoverableStorage {
 public:
  OpenedFileRecoverableStorage(std::filesystem::path projectRootURL,
                               std::shared_ptr<UserDefaults> userDefault);

  const std::filesystem::path& projectRootURL() const { return projectRootURL_; }

  /// Records the file once (paths compared as exact text).
  void markOpened(const std::filesystem::path& fileURL);
  /// Forgets the file; writes the project's list back even when it was not there.
  void markClosed(const std::filesystem::path& fileURL);
  /// The recorded files in stored order; writes nothing.
  std::vector<std::filesystem::path> openedFileURLs() const;

 private:
  std::vector<std::string> storedPaths() const;
  void store(std::vector<std::string> paths);

  const std::filesystem::path projectRootURL_;
  const std::shared_ptr<UserDefaults> userDefault_;
};

}  // namespace tarvix
