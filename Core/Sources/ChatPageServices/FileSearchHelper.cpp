/*
 * Holds a search back until typing pauses, then walks the project tree on the main executor. A
 * search with a known root cancels the pending timer, raises generation_ and schedules a closure
 * that carries the keyword, the root and the generation it was made with. The closure does its
 * work only if the helper still lives and that number is still current. matchingPaths does the
 * walk and uses no member state.
 */
#include "ChatPageServices/FileSearchHelper.h"

#include "ChatPageServices/ChatProjectRoot.h"
#include "Foundation/FileURL.h"
#include "Foundation/RegularExpression.h"

#include <algorithm>
#include <set>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The keyword as a literal pattern: ASCII punctuation escaped, so "[", "^" or "\" match themselves.
RegularExpression literalCaseInsensitive(const std::string& keyword) {
  std::string pattern = "(?i)";
  for (unsigned char c : keyword) {
    // Letters and digits stay bare because a backslash could give them a meaning, as in "\d", and
    // bytes from 0x80 up are parts of UTF-8 characters that must stay whole. "a.b" becomes
    // "(?i)a\.b".
    if (c < 0x80 && !std::isalnum(c)) pattern += '\\';
    pattern += static_cast<char>(c);
  }
  return RegularExpression(pattern);
}

bool isExcluded(const std::string& relativePath) {
  // A text match, not one on whole names: "/BuildTools/x.m" and "/src/Archive.m" are left out too.
  return relativePath.find("/Archive") != std::string::npos ||
         relativePath.find("/Build") != std::string::npos;
}

}  // namespace

std::shared_ptr<FileSearchHelper> FileSearchHelper::make() {
  return std::shared_ptr<FileSearchHelper>(new FileSearchHelper());
}

FileSearchHelper::~FileSearchHelper() {
  cancelPending();
}

void FileSearchHelper::cancelPending() {
  // A timer is cancelled on the clock that scheduled it, which is why search keeps that clock in
  // clock_.
  if (searchTimer_ && clock_) clock_->cancel(*searchTimer_);
  searchTimer_.reset();
  ++generation_;  // a firing already posted finds itself outdated
}

void FileSearchHelper::search(std::string keyword, std::optional<std::string> type, Completion completion) {
  auto root = chatPageProjectRoot();
  if (!root) {
    completion(std::nullopt, std::nullopt);
    return;
  }
  cancelPending();
  clock_ = Clock::current();
  // Read after cancelPending has raised the number, so closures of earlier searches hold a lower
  // one.
  const std::uint64_t generation = generation_;
  std::weak_ptr<FileSearchHelper> weak = weak_from_this();
  auto run = [weak, generation, keyword = std::move(keyword), type = std::move(type), root = std::move(*root),
              completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    self->searchTimer_.reset();
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> failure;
    try {
      paths = matchingPaths(keyword, type, root);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    completion(std::move(paths), std::move(failure));
  };
  searchTimer_ =
      clock_->schedule(clock_->now() + kDelay, [run = std::move(run)] { MainExecutor::shared()->post(run); });
}

std::vector<std::string> FileSearchHelper::matchingPaths(const std::string& keyword,
                                                         const std::optional<std::string>& type,
                                                         const fs::path& root) {
  const auto pattern = literalCaseInsensitive(keyword);
  const bool wantsFolders = type == "folder";
  const std::string prefix = pathWithoutTrailingSlashes(root);

  std::set<std::string> found;
  std::error_code error;
  fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied, error), end;
  // A failure to open the root or to advance ends the walk, and the paths found so far are
  // returned.
  for (; !error && entry != end; entry.increment(error)) {
    const std::string absolute = entry->path().string();
    if (!absolute.starts_with(prefix + "/")) continue;
    // The prefix is cut without its slash, so paths keep a leading "/", which also lets "/Build"
    // match a folder directly under the root.
    const std::string relative = absolute.substr(prefix.size());
    if (entry->path().filename().string().starts_with('.') || isExcluded(relative)) {
      // Keeps the walk from descending into a skipped folder; continue alone would pass over the
      // folder but still visit its contents.
      entry.disable_recursion_pending();
      continue;
    }
    const bool isFile = entry->symlink_status().type() == fs::file_type::regular;  // throws when unreadable
    // Equal flags mean the wrong kind: a file when folders are wanted, or a non-file when files
    // are.
    if (isFile == wantsFolders) continue;
    if (pattern.isMatch(relative)) found.insert(relative);
  }
  return {found.begin(), found.end()};
}

}  // namespace tarvix
