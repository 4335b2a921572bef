// The selected-files record: per project, the files and folders the user last picked in the chat
// page's file chooser, kept in the app group's settings under "TaskweaveSelectedFilesStorageKey" as
// {project root path: [relative path, ...]}, at most ten per project, oldest first.
//
// Both work on the active Xcode's project root and do nothing without one. Main executor.
#pragma once

#include <string>
#include <vector>

namespace tarvix {

/// Adds a path relative to the project root ("/src/App.m", as the file search hands them out) when
/// something exists there; a path already recorded becomes the newest. Other projects stay as they are.
void recordSelectedFile(const std::string& relativePath);

struct SelectedFiles {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

/// The recorded paths that exist now, split by what they are; the record itself is left alone.
SelectedFiles readSelectedFiles();

}  // namespace tarvix
