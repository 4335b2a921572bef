// The chat page's file search: a keyword typed in the page's file chooser, matched without regard to
// case against the paths of the project's files (or folders), relative to the project root. Typing
// starts a search per keystroke; only the last within 0.8 seconds runs.
//
//   auto helper = FileSearchHelper::make();
//   helper->search("app", "file", [](auto paths, auto error) { ... });
//
// Main executor only: the wait is a one-shot timer on the clock whose firing posts to the main
// executor, where the walk and the completion run.
#pragma once

#include "Concurrency/Concurrency.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class FileSearchHelper : public std::enable_shared_from_this<FileSearchHelper> {
 public:
  using Completion =
      std::function<void(std::optional<std::vector<std::string>> paths, std::optional<std::string> error)>;

  static constexpr Clock::Duration kDelay = std::chrono::milliseconds(800);

  static std::shared_ptr<FileSearchHelper> make();
  ~FileSearchHelper();
  FileSearchHelper(const FileSearchHelper&) = delete;
  FileSearchHelper& operator=(const FileSearchHelper&) = delete;

  /// Without an Xcode or a project root, calls `completion` at once with neither list nor error and
  /// leaves a pending search alone. Otherwise drops the pending search (its completion is never
  /// called) and runs this one 0.8 seconds later on the project root of this moment, unless a newer
  /// search came first or the helper is gone by then. `type` "folder" searches folders, anything
  /// else files.
  void search(std::string keyword, std::optional<std::string> type, Completion completion);

  /// The paths below `root` ("/src/App.m") whose text holds `keyword` as a run of characters compared
  /// without regard to case, in sorted order. Hidden entries and whatever lies under a path (below the
  /// root) holding "/Archive" or "/Build" are left out; links are not followed and count as folders.
  /// Throws std::filesystem::filesystem_error when an entry cannot be examined.
  static std::vector<std::string> matchingPaths(const std::string& keyword,
                                                const std::optional<std::string>& type,
                                                const std::filesystem::path& root);

 private:
  FileSearchHelper() = default;
  void cancelPending();

  std::shared_ptr<Clock> clock_;
  std::optional<Clock::TimerId> searchTimer_;
  std::uint64_t generation_ = 0;
};

}  // namespace tarvix
