// Local code search: keywords, the rg run with its watchdog, the reading of rg's grouped output and
// the merge of overlapping chunks.
#include "Taskweave/LocalCodeSearch.h"

#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "Taskweave/LiveWorkspace.h"
#include "Taskweave/ProjectFiles.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace tarvix::Taskweave {
namespace fs = std::filesystem;

namespace {

// At least three ASCII letters, each of which may be followed by hyphens or underscores, then any
// further word characters. "a_b-c9" matches whole; "ab1" does not, having two letters before the
// digit; "foo.bar" gives "foo" and "bar". A match begins with a letter, so it never looks like an
// option to rg.
constexpr std::string_view kKeywordPattern = R"(([a-zA-Z][-_]*){3,}\w*)";
constexpr std::string_view kDroppedKeywords[] = {"someKeywordToIgnore", "anotherKeywordToIgnore"};
constexpr const char* kExecutableInBundle = "/ripgrep/bin/rg";

// rg stops the watchdog and the read when the run ends, however it ends (a cancelled task included).
struct RipgrepRun {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Process> process;
  Clock::TimerId watchdog = 0;
  // Shared with the timer's callback, which may outlive this object, and atomic so that callback
  // and reader need not run on one thread.
  std::shared_ptr<std::atomic<bool>> timedOut = std::make_shared<std::atomic<bool>>(false);

  RipgrepRun(std::shared_ptr<Clock> clock, std::shared_ptr<Process> process, Clock::Duration timeout)
      : clock(std::move(clock)), process(std::move(process)) {
    // The callback holds the process weakly, so a pending timer does not keep a finished process
    // alive.
    std::weak_ptr<Process> weak = this->process;
    watchdog = this->clock->schedule(this->clock->now() + timeout, [weak, flag = timedOut] {
      auto running = weak.lock();
      if (!running || !running->isRunning()) return;
      // Set before the process is ended, so whoever sees the process end because of the timeout
      // also finds the flag set.
      flag->store(true);
      running->terminate();
    });
  }
  ~RipgrepRun() {
    // The timer goes first, then the process if it still runs. This covers each way out of
    // readRipgrep after launch, including an exception while output is awaited.
    clock->cancel(watchdog);
    if (process->isRunning()) process->terminate();
  }
  // A copy would cancel the same timer and end the same process when destroyed, while the first
  // run is still reading.
  RipgrepRun(const RipgrepRun&) = delete;
  RipgrepRun& operator=(const RipgrepRun&) = delete;
};

// Checks the two values that come from outside before they become rg arguments. ripgrepArguments
// puts no "--" before the keyword, so a leading hyphen has to be refused here.
void refuseUnsafeArguments(const std::string& keyword, const std::string& root) {
  if (keyword.empty() || keyword.starts_with('-')) {
    throw std::invalid_argument("Refusing the keyword \"" + keyword + "\": rg would read it as an option.");
  }
  // The length 3 is given explicitly, because the set begins with NUL and would otherwise be taken
  // as an empty string.
  if (keyword.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    throw std::invalid_argument("Refusing a keyword that holds a NUL or a line break.");
  }
  // An absolute path begins with a separator, so it cannot pass for an option, and it does not
  // depend on the working directory.
  if (!fs::path(root).is_absolute()) {
    throw std::invalid_argument("Refusing the search root \"" + root + "\": it is not an absolute path.");
  }
}

ProcessEnvironment ripgrepEnvironment() {
  auto environment = currentProcessEnvironment();
  // rg reads extra options from the file this variable names; they could change the output format
  // that the parser relies on.
  environment.erase("RIPGREP_CONFIG_PATH");
  return environment;
}

// A decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // from_chars accepts a minus sign but not a plus sign, so the plus is removed beforehand.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits were checked already, so what remains to fail here is a number too large for 64
  // bits; it counts as no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The last component of a folder's path, trailing separators aside.
std::string lastPathComponent(const fs::path& folder) {
  auto path = folder.lexically_normal();
  // "/work/app/" has an empty filename after normalising, so its parent "/work/app" is used and
  // the result is "app". The root "/" is left alone and gives an empty name.
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path.filename().string();
}

// The byte length of a blank (a tab or a space separator) that starts at `offset`, or 0.
std::size_t blankLength(std::string_view text, std::size_t offset) {
  // Reading past the end gives 0, which matches no blank, so a sequence cut off at the end is not
  // taken for one.
  auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
  const auto first = byte(offset);
  if (first == ' ' || first == '\t') return 1;
  if (first == 0xC2 && byte(offset + 1) == 0xA0) return 2;                              // U+00A0
  if (first == 0xE1 && byte(offset + 1) == 0x9A && byte(offset + 2) == 0x80) return 3;  // U+1680
  if (first == 0xE3 && byte(offset + 1) == 0x80 && byte(offset + 2) == 0x80) return 3;  // U+3000
  if (first == 0xE2 && byte(offset + 1) == 0x80) {
    const auto last = byte(offset + 2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xAF) return 3;  // U+2000...U+200A, U+202F
  }
  if (first == 0xE2 && byte(offset + 1) == 0x81 && byte(offset + 2) == 0x9F) return 3;  // U+205F
  return 0;
}

std::string_view trimmingBlanks(std::string_view text) {
  while (!text.empty()) {
    const auto length = blankLength(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  for (;;) {
    bool trimmed = false;
    // UTF-8 cannot be read backwards by one fixed step, so each possible length is tried. The
    // blank must fill exactly the rest of the text: for a final U+00A0, length 1 fails on byte A0
    // and length 2 matches C2 A0.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      if (blankLength(text, text.size() - length) == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

// Cuts rg's output into the file sections the parse reads: the texts between "\n\n" separators, found
// front to back as in the whole output. Output may be handed over in pieces as it arrives, so that
// its sections are read while rg still runs; every byte is copied once, into the buffer of the section
// not yet complete.
class SectionSplitter {
 public:
  explicit SectionSplitter(std::function<void(std::string_view)> onSection)
      : onSection_(std::move(onSection)) {}

  /// Hands on every section that this piece completes.
  void append(std::string_view piece) {
    pending_.append(piece);
    std::size_t start = 0;
    for (;;) {
      // With the pieces "a\n" and "\nb", the first leaves "a\n" pending with the scan at 1. The
      // second makes "a\n\nb", the separator is found at 1, "a" is handed on and "b" stays
      // pending.
      const auto separator = pending_.find("\n\n", scanFrom_);
      if (separator == std::string::npos) break;
      // The view points into `pending_`, which is shortened below, so the receiver must copy
      // whatever it keeps.
      onSection_(std::string_view(pending_).substr(start, separator - start));
      start = separator + 2;
      scanFrom_ = start;
    }
    pending_.erase(0, start);
    // The last byte may be the first half of a separator that the next piece completes.
    scanFrom_ = pending_.empty() ? 0 : pending_.size() - 1;
  }
  /// Hands on the last section (possibly empty), as the whole output's reading ends with one.
  void finish() {
    onSection_(pending_);
    pending_.clear();
    scanFrom_ = 0;
  }

 private:
  std::function<void(std::string_view)> onSection_;
  std::string pending_;
  std::size_t scanFrom_ = 0;
};

// One group of match lines as rg printed it: views into its output.
struct KeywordBlockView {
  std::string_view filePath;
  std::vector<std::string_view> lines;
  std::int64_t startLine = -1;
  std::int64_t endLine = -1;
};

// Reads one file section and hands `visit` each block, in order, without copying a line.
template <class Visit>
void forEachBlockInSection(std::string_view section, Visit visit) {
  const auto lines = splitAtLineBreaks(section);
  // The first line is the file's path; without a line after it there is nothing to report.
  if (lines.size() < 2) return;
  KeywordBlockView group{lines.front(), {}, -1, -1};
  for (std::size_t index = 1; index < lines.size(); ++index) {
    auto line = lines[index];
    if (line == "--") {
      // At a "--" line the group is handed on even if it has no lines, whereas the last group is
      // visited only when it has some. chunkOf drops the empty ones.
      visit(group);
      group = KeywordBlockView{lines.front(), {}, -1, -1};
      continue;
    }
    // At most two pieces at the first ":", empty pieces dropped.
    while (line.starts_with(':')) line.remove_prefix(1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // "12:int x" gives 12 and the text "int x". In "12-int x", the form rg uses for context lines,
    // the part before the first colon is not a number, so the line is skipped.
    const auto number = decimalInteger(line.substr(0, colon));
    if (!number) continue;
    // Only the first colon separates, so "7:a:b" keeps "a:b" as its text. A number without a colon
    // counts as an empty line of code.
    const auto text = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // -1 marks a group with no line yet. The first number read sets the start, and each one moves
    // the end.
    if (group.startLine == -1) group.startLine = *number;
    group.endLine = *number;
    group.lines.push_back(text);
  }
  if (!group.lines.empty()) visit(group);
}

// The chunk of one block (of owned or viewed lines); a block without lines has none.
template <class Block>
std::optional<CodeChunk> chunkOf(const Block& block, const std::string& repo) {
  if (block.lines.empty()) return std::nullopt;
  // One line break between neighbouring lines, none after the last; the count lets the string be
  // reserved once.
  std::size_t size = block.lines.size() - 1;
  for (const auto& line : block.lines) size += line.size();
  std::string content;
  content.reserve(size);
  for (const auto& line : block.lines) {
    if (&line != &block.lines.front()) content += '\n';
    content += line;
  }
  CodeChunk chunk;
  chunk.repo = repo;
  chunk.path = std::string(block.filePath);
  chunk.content = std::move(content);
  chunk.contentStart = Position{block.startLine - 1, 0, 0};
  chunk.contentEnd =
      Position{block.endLine - 1, static_cast<std::int64_t>(text::graphemeCount(block.lines.back())), 0};
  chunk.codeChunkValid = true;
  return chunk;
}

CodeChunk mergedChunk(const CodeChunk& current, const Position& start, const Position& end,
                      std::string_view file) {
  CodeChunk merged;
  merged.repo = current.repo;
  merged.path = current.path;
  merged.contentStart = start;
  merged.contentEnd = end;
  // The text is taken from the file itself and not joined from the two chunks, so overlapping
  // lines are not doubled and lines between matches are included.
  merged.content = rangeText(file, start.line, start.column, end.line, end.column);
  merged.codeChunkValid = true;
  return merged;
}

void mergeGroup(std::vector<CodeChunk> group, const fs::path& root, std::vector<CodeChunk>& merged) {
  sortByStartLine(group);
  // The file is read once per group and only when a merge needs it.
  std::optional<std::optional<std::string>> file;
  auto readFile = [&]() -> const std::optional<std::string>& {
    if (!file) {
      auto resolved = resolvedProjectPath(root, group.front().path);
      file = resolved ? readUTF8File(*resolved) : std::nullopt;
    }
    return *file;
  };
  // The group must not be empty. `current` grows as long as the following chunks touch it, and is
  // stored once one does not.
  CodeChunk current = group.front();
  for (std::size_t index = 1; index < group.size(); ++index) {
    const auto& next = group[index];
    const auto c = current.contentStart.line;
    const auto ce = current.contentEnd.line;
    std::optional<Position> start;
    if (c <= next.contentStart.line && next.contentStart.line <= ce + 1) {
      start = current.contentStart;
    } else if (c - 1 <= next.contentEnd.line && next.contentEnd.line <= ce) {
      start = next.contentStart.line < c ? next.contentStart : current.contentStart;
    }
    // When the file cannot be read, chunks stay separate with the text rg gave, so no result is
    // lost.
    if (!start || !readFile()) {
      merged.push_back(std::move(current));
      current = next;
      continue;
    }
    // A chunk that lies inside the current one must not shorten it: 10 to 30 followed by 15 to 20
    // stays 10 to 30.
    const auto end = next.contentEnd.line > ce ? next.contentEnd : current.contentEnd;
    current = mergedChunk(current, *start, end, *readFile());
  }
  merged.push_back(std::move(current));
}

}  // namespace

// MARK: Searching

LocalCodeSearch::LocalCodeSearch() : LocalCodeSearch(Options{}) {}

LocalCodeSearch::LocalCodeSearch(Options options) : options_(std::move(options)) {
  // Ensures that projectRoot() always has a function to call. It is called anew for each keyword,
  // so a search follows the project open at that moment.
  if (!options_.projectRoot) options_.projectRoot = liveProjectRoot;
}

std::optional<fs::path> LocalCodeSearch::projectRoot() const {
  return options_.projectRoot();
}

// Runs one rg process after another, in the order the keywords were found. A keyword without hits
// still gets an entry, with an empty chunk list; cancellation ends the whole search.
Task<std::vector<KeywordSearchData>> LocalCodeSearch::searchLocalCode(
    std::vector<std::string> queries) const {
  std::vector<std::string> keywords;
  try {
    keywords = extractKeywords(queries);
  } catch (const RegularExpressionError&) {
    co_return std::vector<KeywordSearchData>();
  }
  // Caps the number of rg runs; keywords found later in the queries are the ones dropped.
  if (keywords.size() > kMaxKeywords) keywords.resize(kMaxKeywords);
  std::vector<KeywordSearchData> results;
  for (auto& keyword : keywords) {
    auto search = searchKeyword(keyword);
    auto chunks = co_await std::move(search);
    // The keyword can be moved now because searchKeyword took its own copy.
    results.push_back(KeywordSearchData{std::move(keyword), std::move(chunks)});
  }
  co_return results;
}

Task<std::vector<CodeChunk>> LocalCodeSearch::searchKeyword(std::string keyword) const {
  const auto root = projectRoot();
  if (!root) co_return std::vector<CodeChunk>();
  const auto rootPath = root->string();
  const auto repo = lastPathComponent(*root);
  std::vector<std::string> excluded = {"build", "output"};
  // Sections become chunks as rg's output arrives. Ill-formed UTF-8 is read as U+FFFD section by
  // section, which reads it as the whole output would: sections end at ASCII bytes, which are never
  // part of a multi-byte sequence.
  std::vector<CodeChunk> chunks;
  // The callback refers to `chunks` and `repo`, which are declared earlier and therefore outlive
  // the splitter. chunkOf copies path and text out of the views, so nothing refers to a section
  // after its callback.
  SectionSplitter sections([&chunks, &repo](std::string_view section) {
    const auto addChunks = [&chunks, &repo](std::string_view text) {
      forEachBlockInSection(text, [&chunks, &repo](const KeywordBlockView& block) {
        if (auto chunk = chunkOf(block, repo)) chunks.push_back(std::move(*chunk));
      });
    };
    if (text::isValidUTF8(section)) {
      addChunks(section);
    } else {
      // The repaired text is a temporary that lives until addChunks returns, long enough for the
      // views into it.
      addChunks(text::replacingInvalidUTF8(section));
    }
  });
  bool ran = false;
  std::string failure;
  try {
    auto run = readRipgrep(keyword, rootPath, std::move(excluded), kTimeout,
                           [&sections](std::string_view piece) { sections.append(piece); });
    ran = co_await std::move(run);
  } catch (const CancellationError&) {
    // Passed on, so that a cancelled search is not mistaken for one without hits. Other errors are
    // printed and give an empty list.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    printRequiredLine(failure);
    co_return std::vector<CodeChunk>();
  }
  if (!ran) co_return std::vector<CodeChunk>();
  // The last file's section has no separator after it, so without this call its matches would be
  // missing.
  sections.finish();
  co_return chunks;
}

// Collects the output of readRipgrep into one string. None means that the bundled rg was not
// found; a refused argument or a failed launch reaches the caller as an exception.
Task<std::optional<std::string>> LocalCodeSearch::runRipgrep(std::string keyword, std::string root,
                                                             std::vector<std::string> excludedDirectories,
                                                             Clock::Duration timeout) const {
  std::string output;
  auto run = readRipgrep(std::move(keyword), std::move(root), std::move(excludedDirectories), timeout,
                         [&output](std::string_view piece) { output.append(piece); });
  const bool ran = co_await std::move(run);
  if (!ran) co_return std::nullopt;
  if (text::isValidUTF8(output)) co_return std::move(output);
  co_return text::replacingInvalidUTF8(output);
}

// Launches rg and passes its raw bytes to `onOutput` as they arrive, cut at kMaxOutputBytes. False
// means the bundle was missing and nothing ran; true says only that rg ran, whatever its exit
// status, and output stopped by the timeout or the cap still counts.
Task<bool> LocalCodeSearch::readRipgrep(std::string keyword, std::string root,
                                        std::vector<std::string> excludedDirectories, Clock::Duration timeout,
                                        std::function<void(std::string_view)> onOutput) const {
  refuseUnsafeArguments(keyword, root);
  auto bin = Bundle::main()->resourceBundle("bin");
  if (!bin) {
    printRequiredLine("Failed to find bundled rg");
    co_return false;
  }
  ProcessSpec launch;
  launch.executable = bin->bundlePath().string() + kExecutableInBundle;
  launch.arguments = ripgrepArguments(keyword, root, excludedDirectories);
  launch.environment = ripgrepEnvironment();
  launch.standardInput = StandardInput::inherit;
  launch.standardOutput = StandardOutput::pipe;
  launch.standardError = StandardError::inherit;
  auto process = Process::launch(launch);
  auto clock = options_.clock ? options_.clock : Clock::current();
  // Starts the watchdog right after launch. From here on, leaving the function in any way also
  // ends rg.
  RipgrepRun run(std::move(clock), process, timeout);

  auto stream = process->takeStandardOutput();
  std::size_t size = 0;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) break;
    // `size` is below the cap whenever this line is reached, so the subtraction cannot wrap. If 10
    // bytes are left and 4096 arrive, only the first 10 are passed on.
    const std::string_view piece = std::string_view(*chunk).substr(0, kMaxOutputBytes - size);
    size += piece.size();
    onOutput(piece);
    if (size >= kMaxOutputBytes) {
      process->terminate();
      break;
    }
  }
  auto ended = process->termination();
  // Waiting for the end comes before reading the timeout flag, so a timeout that ended the process
  // is reported.
  co_await ended;
  if (run.timedOut->load()) printRequiredLine("Process was terminated due to timeout.");
  co_return true;
}

std::vector<std::string> ripgrepArguments(const std::string& keyword, const std::string& root,
                                          const std::vector<std::string>& excludedDirectories) {
  // rg leaves out headings and line numbers when it writes to a pipe, so both are requested: the
  // parser needs the path on its own line and a number before each match. The keyword is matched
  // literally and as a whole word.
  std::vector<std::string> arguments = {"--fixed-strings",
                                        "--line-number",
                                        "--heading",
                                        "--crlf",
                                        "--word-regexp",
                                        "--context=10",
                                        "--max-columns=300",
                                        "--max-columns-preview",
                                        "--max-filesize=1M",
                                        keyword,
                                        root};
  for (const auto& directory : excludedDirectories) {
    arguments.push_back("--glob");
    arguments.push_back("!**/" + directory + "/**");
  }
  return arguments;
}

// MARK: Keywords and rg's output

std::vector<std::string> extractKeywords(const std::vector<std::string>& texts) {
  static const RegularExpression pattern(kKeywordPattern);
  std::vector<std::string> keywords;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    for (const auto& match : pattern.matches(text)) {
      auto keyword = match.text(0);
      // The whole match is compared, case included, so a longer word that contains a listed one is
      // kept.
      if (std::find(std::begin(kDroppedKeywords), std::end(kDroppedKeywords), keyword) !=
          std::end(kDroppedKeywords)) {
        continue;
      }
      // The set removes duplicates, while the vector keeps the order of first appearance, which
      // decides what survives the cap in searchLocalCode.
      if (seen.insert(keyword).second) keywords.push_back(std::move(keyword));
    }
  }
  return keywords;
}

// Reads a complete output with the same splitter and block reader as searchKeyword, but copies the
// lines, so the result does not depend on `output` staying alive.
std::vector<KeywordBlockMatch> parseKeywordBlocks(std::string_view output) {
  std::vector<KeywordBlockMatch> blocks;
  SectionSplitter sections([&blocks](std::string_view section) {
    forEachBlockInSection(section, [&blocks](const KeywordBlockView& block) {
      blocks.push_back({std::string(block.filePath),
                        std::vector<std::string>(block.lines.begin(), block.lines.end()), block.startLine,
                        block.endLine});
    });
  });
  sections.append(output);
  sections.finish();
  return blocks;
}

std::vector<CodeChunk> makeCodeChunks(const std::vector<KeywordBlockMatch>& blocks, const std::string& repo) {
  std::vector<CodeChunk> chunks;
  for (const auto& block : blocks) {
    if (auto chunk = chunkOf(block, repo)) chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

// MARK: Merging and orderings

std::vector<CodeChunk> mergeOverlappingCodeChunks(const std::vector<CodeChunk>& chunks,
                                                  const fs::path& root) {
  // The map sorts by path, so this list keeps the order in which files first appeared, and the
  // result follows it.
  std::vector<std::string> order;
  std::map<std::string, std::vector<CodeChunk>> groups;
  for (const auto& chunk : chunks) {
    auto [found, inserted] = groups.try_emplace(chunk.path);
    if (inserted) order.push_back(chunk.path);
    found->second.push_back(chunk);
  }
  std::vector<CodeChunk> merged;
  // Each path is listed once, so its group is moved out only once and is never empty.
  for (const auto& path : order) mergeGroup(std::move(groups[path]), root, merged);
  return merged;
}

void sortByKeywordLength(std::vector<KeywordSearchData>& results) {
  // Longest keyword first, counted in graphemes; keywords of equal length keep their order.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return text::graphemeCount(a.keyword) > text::graphemeCount(b.keyword);
  });
}

void sortByStartLine(std::vector<CodeChunk>& chunks) {
  // Stable, so chunks that start on the same line stay in the order they were found. mergeGroup
  // relies on the ascending starts.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const auto& a, const auto& b) { return a.contentStart.line < b.contentStart.line; });
}

// MARK: Texts

std::string webSearchQuery(std::string_view text) {
  static constexpr std::string_view tag = "\u00A0#网络检索\u00A0";
  const auto found = text.find(tag);
  // Without the tag the whole text is the query and is returned untrimmed.
  if (found == std::string_view::npos) return std::string(text);
  auto rest = text.substr(found + tag.size());
  // The query ends at the next "#", where another tag may begin: " swift actors #next" after the
  // tag gives "swift actors".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return std::string(trimmingBlanks(rest));
}

std::string taskDescription(TaskType type, std::string_view searchText) {
  switch (type) {
    case TaskType::thought:
      return "解析您的目标";
    case TaskType::search:
      return std::string(searchText);
    case TaskType::answer:
      return "构建您的答案";
    default:
      // Task types other than the three above have no description.
      return "";
  }
}

}  // namespace tarvix::Taskweave
