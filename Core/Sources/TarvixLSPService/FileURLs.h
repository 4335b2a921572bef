// How the agent client names files and folders to the agent: their file URLs, their last
// components, and a file's path relative to the project root. Their paths as URLs spell them (no
// trailing "/") come from Foundation's `pathWithoutTrailingSlashes`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvix {

/// The file URL of a document, such as "file:///Users/me/App/main.m".
std::string documentURLString(const std::filesystem::path& path);
/// The file URL of a folder, with its trailing "/".
std::string folderURLString(const std::filesystem::path& path);
/// The last component of the path; "/" for the root.
std::string lastPathComponent(const std::filesystem::path& path);

/// `filePath` with `rootPath` taken off its front, keeping the separator that followed the root, when
/// the root ends there at a component boundary; otherwise the whole `filePath`. Under "/Users/me/App",
/// "/Users/me/App/a.m" gives "/a.m" but "/Users/me/AppKit/x.m" stays whole; under "/", "/a/b" gives "a/b".
std::string relativePath(std::string_view filePath, std::string_view rootPath);

}  // namespace tarvix
