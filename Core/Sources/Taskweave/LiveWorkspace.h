// What Taskweave reads of the project open in Xcode, through the live Xcode model: the project root,
// the active document and the focused editor's file. Each is none while no Xcode runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::Taskweave {

std::optional<std::filesystem::path> liveProjectRoot();
std::optional<std::filesystem::path> liveDocumentPath();

/// The file in the focused editor: its root-relative path and its lines as last read.
struct CurrentFile {
  std::string relativePath;
  std::vector<std::string> lines;
};
/// Needs the focused editor, the active document and the active project root.
std::optional<CurrentFile> currentFile();

/// `path` less `root` at a path-component boundary (so it begins with "/"); the whole path when
/// the root is not a prefix of it.
std::string relativeToProjectRoot(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tarvix::Taskweave
