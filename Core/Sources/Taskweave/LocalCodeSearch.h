// The local half of Taskweave's search: keywords drawn from a question, each searched in the project
// open in Xcode with the rg that ships in the service's resource bundle "bin", rg's grouped output
// read into blocks of match lines, each block turned into a `CodeChunk`; and the merge of chunks of
// one file whose lines overlap or touch.
//
//   LocalCodeSearch search;
//   auto results = co_await search.searchLocalCode({analysis.codeSearchQueries..., query});
//
// rg runs as a child process that the task awaits, so the caller's actor is never blocked; a
// watchdog on the clock ends a run after its time limit, and keywords are searched one after
// another. rg's environment is the service's without RIPGREP_CONFIG_PATH, whose options could change
// the output format read here. Failures never reach the caller: they give fewer or no chunks, with
// a line on standard output for a run that could not start or timed out.
//
// Threading: a `LocalCodeSearch` holds only its options; its operations may run on any executor.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Taskweave/Records.h"
#include "Taskweave/StreamEvents.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::Taskweave {

/// One group of match lines of one file as rg prints it. `startLine` and `endLine` are rg's 1-based
/// numbers; -1 while unset.
struct KeywordBlockMatch {
  std::string filePath;
  std::vector<std::string> lines;
  std::int64_t startLine = -1;
  std::int64_t endLine = -1;
  friend bool operator==(const KeywordBlockMatch&, const KeywordBlockMatch&) = default;
};

class LocalCodeSearch {
 public:
  static constexpr std::size_t kMaxKeywords = 6;
  static constexpr std::chrono::seconds kTimeout{6};
  /// Output beyond this stops the read (and rg); what came is parsed.
  static constexpr std::size_t kMaxOutputBytes = 32 * 1024 * 1024;

  struct Options {
    /// The folder searched; the live project root of the active Xcode (none while no Xcode runs)
    /// when not given.
    std::function<std::optional<std::filesystem::path>()> projectRoot;
    /// The watchdog's clock; Clock::current() when none.
    std::shared_ptr<Clock> clock;
  };

  LocalCodeSearch();
  explicit LocalCodeSearch(Options options);

  /// One entry per searched keyword (at most six), in keyword order, each with what it found.
  Task<std::vector<KeywordSearchData>> searchLocalCode(std::vector<std::string> queries) const;
  /// The chunks of one keyword in the project; none on any failure.
  Task<std::vector<CodeChunk>> searchKeyword(std::string keyword) const;
  /// rg's standard output, ill-formed UTF-8 read as U+FFFD; none when the resource bundle "bin" is
  /// missing. Throws std::invalid_argument for a keyword that rg would read as an option or that
  /// spans lines, or a root that is not absolute; ProcessLaunchError when rg cannot start.
  Task<std::optional<std::string>> runRipgrep(std::string keyword, std::string root,
                                              std::vector<std::string> excludedDirectories,
                                              Clock::Duration timeout) const;

  /// The folder searched now, if any.
  std::optional<std::filesystem::path> projectRoot() const;

 private:
  /// Runs rg and hands its standard output to `onOutput` piece by piece as it comes (at most
  /// `kMaxOutputBytes` in all); false, with nothing handed, when the resource bundle "bin" is missing.
  /// Fails as `runRipgrep` does.
  Task<bool> readRipgrep(std::string keyword, std::string root, std::vector<std::string> excludedDirectories,
                         Clock::Duration timeout, std::function<void(std::string_view)> onOutput) const;

  Options options_;
};

/// rg's arguments for one keyword, in their fixed order.
std::vector<std::string> ripgrepArguments(const std::string& keyword, const std::string& root,
                                          const std::vector<std::string>& excludedDirectories);

/// Distinct keywords of the texts, in order of first appearance. Throws RegularExpressionError only
/// if the keyword pattern does not compile.
std::vector<std::string> extractKeywords(const std::vector<std::string>& texts);

std::vector<KeywordBlockMatch> parseKeywordBlocks(std::string_view output);

/// One chunk per block with lines, in order; lines 0-based, the end just past the last line.
std::vector<CodeChunk> makeCodeChunks(const std::vector<KeywordBlockMatch>& blocks, const std::string& repo);

/// Chunks of one `path` (as written) whose lines overlap or touch become one, its text read again
/// from the file through `resolvedProjectPath` under `root`; a file that cannot be read there keeps
/// its chunks apart. Files come in order of first appearance.
std::vector<CodeChunk> mergeOverlappingCodeChunks(const std::vector<CodeChunk>& chunks,
                                                  const std::filesystem::path& root);

/// Longest keyword (in characters) first; stable.
void sortByKeywordLength(std::vector<KeywordSearchData>& results);
/// Smallest start line first; stable.
void sortByStartLine(std::vector<CodeChunk>& chunks);

/// The web-search part of a question: the text after the web-search tag up to the next "#",
/// trimmed of blanks; the question itself when it has no tag.
std::string webSearchQuery(std::string_view text);

/// The caption of a task the conversation creates.
std::string taskDescription(TaskType type, std::string_view searchText);

}  // namespace tarvix::Taskweave
