/*
 * Spells paths as file URLs, names and root-relative texts for the agent, by text alone.
 */
#include "TarvixLSPService/FileURLs.h"

#include "Foundation/Bundle.h"

namespace tarvix {

std::string documentURLString(const std::filesystem::path& path) {
  return fileURL(path, false);
}

std::string folderURLString(const std::filesystem::path& path) {
  return fileURL(pathWithoutTrailingSlashes(path), true);
}

std::string lastPathComponent(const std::filesystem::path& path) {
  const std::string text = pathWithoutTrailingSlashes(path);
  // `filename()` of "/" is empty, so the root is returned as it is.
  if (text == "/") return text;
  return std::filesystem::path(text).filename().string();
}

std::string relativePath(std::string_view filePath, std::string_view rootPath) {
  if (rootPath.empty() || !filePath.starts_with(rootPath)) return std::string(filePath);
  // The size comparison must precede the index: for a file equal to the root,
  // `filePath[rootPath.size()]` would lie past the end. That case gives an empty text.
  const bool atBoundary =
      rootPath.back() == '/' || filePath.size() == rootPath.size() || filePath[rootPath.size()] == '/';
  if (!atBoundary) return std::string(filePath);
  return std::string(filePath.substr(rootPath.size()));
}

}  // namespace tarvix
