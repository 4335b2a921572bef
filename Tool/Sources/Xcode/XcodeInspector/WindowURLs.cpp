// The stateless helpers of the window inspectors: a window's document and workspace URLs as
// Accessibility shows them, the playground adjustment, and the project-root rule.
#include "XcodeInspector/XcodeWindowInspector.h"

#include "AXExtension/AXExtension.h"
#include "Foundation/FileURL.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/PercentDecoding.h"
#include "Foundation/Text.h"

#include <iterator>

namespace tarvix {

namespace fs = std::filesystem;

namespace {

void removeEveryOccurrence(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
}

// The byte length of the newline character (LF, VT, FF, CR, NEL, LINE or PARAGRAPH SEPARATOR) that
// starts at `at`; 0 when there is none.
std::size_t newlineLengthAt(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte >= 0x0A && byte <= 0x0D) return 1;
  if (text.substr(at, 2) == "\xC2\x85") return 2;
  if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

std::size_t newlineLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (newlineLengthAt(text, end - length) == length) return length;
  }
  return 0;
}

std::string_view trimmingNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = newlineLengthAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = newlineLengthBefore(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::string pathExtension(const fs::path& path) {
  auto extension = path.extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

std::size_t componentCount(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

bool isExistingDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A ".git" file is the project's: read through the one reader of files we do not own. It holds one
// "gitdir:" line, so anything larger is no marker.
constexpr std::size_t kMaximumGitFileSize = 64 * 1024;

std::optional<std::string> readTextFile(const fs::path& path) {
  auto file = readForeignFile(path, {.maximumSize = kMaximumGitFileSize});
  if (!file.isRead() || !text::isValidUTF8(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

}  // namespace

std::optional<fs::path> windowDocumentURL(const AXUIElement& window) {
  return windowDocumentURL(ax::document(window));
}

std::optional<fs::path> windowDocumentURL(const std::optional<std::string>& document) {
  if (!document) return std::nullopt;
  auto decoded = text::removingPercentEncoding(*document);
  if (!decoded) return std::nullopt;
  removeEveryOccurrence(*decoded, "file://");
  // A document text that names no path at all gives no URL rather than the current folder.
  if (decoded->empty()) return std::nullopt;
  return WorkspaceXcodeWindowInspector::adjustFileURL(pathWithoutTrailingSlashes(*decoded));
}

std::optional<fs::path> WorkspaceXcodeWindowInspector::extractWorkspaceURL(const AXUIElement& windowElement) {
  return extractWorkspaceURL(ax::children(windowElement));
}

std::optional<fs::path> WorkspaceXcodeWindowInspector::extractWorkspaceURL(
    const std::vector<AXUIElement>& children) {
  for (const auto& child : children) {
    const auto description = ax::description(child);
    if (!description.starts_with('/') || text::graphemeCount(description) < 2) continue;
    return pathWithoutTrailingSlashes(trimmingNewlines(description));
  }
  return std::nullopt;
}

fs::path WorkspaceXcodeWindowInspector::adjustFileURL(const fs::path& url) {
  if (pathExtension(url) != "playground" || !isExistingDirectory(url)) return url;
  return url / "Contents.swift";
}

namespace detail {

ProjectRootFileSystem ProjectRootFileSystem::real() {
  return {.isDirectory = isExistingDirectory, .readText = readTextFile};
}

std::optional<fs::path> findProjectRootURL(const std::optional<fs::path>& workspaceURL,
                                           const std::optional<fs::path>& documentURL,
                                           const ProjectRootFileSystem& fileSystem) {
  const auto& start = workspaceURL ? workspaceURL : documentURL;
  if (!start) return std::nullopt;

  std::optional<fs::path> firstDirectory;
  std::optional<fs::path> repositoryRoot;
  // The root "/" has one component and is never examined.
  for (fs::path current = pathWithoutTrailingSlashes(start->string()); componentCount(current) >= 2;
       current = current.parent_path()) {
    if (!fileSystem.isDirectory(current)) continue;
    const auto extension = pathExtension(current);
    if (extension == "xcodeproj" || extension == "xcworkspace" || extension == "playground") continue;
    if (!firstDirectory) firstDirectory = current;

    const auto marker = current / ".git";
    if (fileSystem.isDirectory(marker)) {
      repositoryRoot = current;
      continue;
    }
    const auto contents = fileSystem.readText(marker);
    // A submodule's ".git" file points back into the enclosing repository; a linked worktree's
    // points into the main repository's worktrees folder.
    if (!contents || contents->starts_with("gitdir: ../")) continue;
    if (contents->find("/.git/worktrees/") != std::string::npos) repositoryRoot = current;
  }
  if (repositoryRoot) return repositoryRoot;
  if (firstDirectory) return firstDirectory;
  return workspaceURL;
}

}  // namespace detail

std::optional<fs::path> WorkspaceXcodeWindowInspector::findProjectRootURL(
    const std::optional<fs::path>& workspaceURL, const std::optional<fs::path>& documentURL) {
  return detail::findProjectRootURL(workspaceURL, documentURL, detail::ProjectRootFileSystem::real());
}

}  // namespace tarvix
