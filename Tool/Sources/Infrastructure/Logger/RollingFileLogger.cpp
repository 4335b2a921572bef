// Rolling log files: naming by creation time, continuing, rolling, retention, and the writer thread.
#include "Logger/RollingFileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "Foundation/HomeDirectory.h"

namespace tarvix {

namespace fs = std::filesystem;

// MARK: Timestamps

struct LogTimestampFormat::Formatter {
  std::unique_ptr<icu::SimpleDateFormat> format;
};

namespace {

constexpr const char* kPattern = "yyyy'-'MM'-'dd'--'HH'-'mm'-'ss'-'SSS";

std::unique_ptr<icu::SimpleDateFormat> makeFormat(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  auto format =
      std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(kPattern), locale, status);
  if (U_FAILURE(status)) return nullptr;
  // Strict parsing makes an impossible field, such as month 13, fail instead of carrying over into
  // the next year.
  format->setLenient(false);
  return format;
}

}  // namespace

LogTimestampFormat::LogTimestampFormat() : formatter_(std::make_unique<Formatter>()) {
  formatter_->format = makeFormat(icu::Locale::getDefault());
  // If this fallback fails too, the format stays null: format() then returns an empty string and
  // parse() returns none.
  if (!formatter_->format) formatter_->format = makeFormat(icu::Locale("en_US_POSIX"));
}

LogTimestampFormat::~LogTimestampFormat() = default;

std::string LogTimestampFormat::format(Clock::WallTime time) const {
  if (!formatter_->format) return {};
  // Rounds down rather than toward zero, so times before the epoch behave like later ones: -0.5 ms
  // becomes -1, not 0.
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  icu::UnicodeString text;
  formatter_->format->format(static_cast<UDate>(milliseconds), text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

std::optional<Clock::WallTime> LogTimestampFormat::parse(std::string_view text) const {
  if (!formatter_->format || text.empty()) return std::nullopt;
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate date = formatter_->format->parse(unicode, position);
  // The parser may stop early and still return a date, so text left over after the timestamp has
  // to be rejected here.
  if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) return std::nullopt;
  const Clock::WallTime time(std::chrono::milliseconds(static_cast<std::int64_t>(date)));
  // Only the exact form counts: "2024-3-5..." parses but is not a name we gave.
  if (format(time) != text) return std::nullopt;
  return time;
}

// MARK: Files

namespace {

// "<timestamp>" or "<timestamp> <n>" for n >= 2.
std::optional<std::pair<Clock::WallTime, int>> parseLogFileName(const LogTimestampFormat& format,
                                                                std::string_view name) {
  int suffix = 1;
  std::string_view stamp = name;
  // The timestamp pattern has no blank of its own, so whatever follows the last blank must be the
  // counter. "<timestamp> 3" gives suffix 3, a bare timestamp keeps 1, and "<timestamp> 1" is
  // refused because createFile() never makes that name.
  if (auto blank = name.rfind(' '); blank != std::string_view::npos) {
    const auto digits = name.substr(blank + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), suffix);
    if (error != std::errc() || end != digits.data() + digits.size() || suffix < 2) return std::nullopt;
    stamp = name.substr(0, blank);
  }
  auto created = format.parse(stamp);
  if (!created) return std::nullopt;
  return std::pair(*created, suffix);
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

RollingFileLogger::RollingFileLogger(Options options) : options_(std::move(options)) {
  // Started in the body, when every member the thread uses has been initialized.
  thread_ = std::thread([this] { run(); });
}

RollingFileLogger::~RollingFileLogger() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // After the join no other thread uses the descriptor, so closing it here needs no lock.
  closeCurrentFile();
}

void RollingFileLogger::write(std::string text, Clock::WallTime created, bool waitUntilWritten) {
  std::unique_lock lock(mutex_);
  queue_.push_back({std::move(text), created});
  // The running count serves as this line's ticket: if four lines were queued before, it gets 5
  // and its caller waits until written_ reaches 5.
  const auto mine = ++queued_;
  // The writer and the waiting callers share one condition variable, so waking a single thread
  // could wake a caller and leave the writer asleep.
  changed_.notify_all();
  if (waitUntilWritten) changed_.wait(lock, [&] { return written_ >= mine; });
}

void RollingFileLogger::flush() {
  std::unique_lock lock(mutex_);
  // Fixing the target now keeps lines queued later by other threads from prolonging the wait.
  const auto last = queued_;
  changed_.wait(lock, [&] { return written_ >= last; });
}

std::vector<fs::path> RollingFileLogger::logFiles() const {
  // A formatter of its own, because format_ belongs to the writer thread and this may run on any
  // thread.
  const LogTimestampFormat format;
  std::vector<fs::path> paths;
  for (auto& file : listLogFiles(format)) paths.push_back(std::move(file.path));
  return paths;
}

void RollingFileLogger::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    // The whole batch is taken at once so that the disk work happens unlocked and callers can go
    // on queueing.
    auto lines = std::move(queue_);
    // A moved-from deque is valid but its content is unspecified, so it is emptied explicitly.
    queue_.clear();
    lock.unlock();
    for (const auto& line : lines) writeLine(line);
    lock.lock();
    // Lines that could not be written are counted as well; otherwise write() and flush() would
    // wait for them forever.
    written_ += lines.size();
    changed_.notify_all();
  }
}

void RollingFileLogger::writeLine(const Line& line) {
  const auto now = line.created;
  // The size is tested before the line is added, so a file can pass the limit by one entry: with
  // the default limit of 1048576 bytes, a file of 1048575 still takes the next line whole.
  const bool due = fd_ >= 0 && (now - currentCreated_ >= options_.rollingFrequency ||
                                currentSize_ >= options_.maximumFileSize);
  if (due) closeCurrentFile();
  if (fd_ < 0 && !openCurrentFile(now)) return;  // the line is lost; the next one tries again
  const std::string entry = format_.format(line.created) + "  " + line.text + "\n";
  if (!writeAll(fd_, entry)) {
    // With the descriptor gone, the next line opens a file again instead of repeating the write on
    // one that failed.
    closeCurrentFile();
    return;
  }
  currentSize_ += entry.size();
}

bool RollingFileLogger::openCurrentFile(Clock::WallTime now) {
  std::error_code error;
  if (!createOwnerOnlyDirectories(options_.folder, error)) return false;
  if (!looked_for_existing_) {
    // Set whatever the outcome, so an existing file is continued at most once per logger. Each
    // later opening, after a roll or a failed write, creates a new file.
    looked_for_existing_ = true;
    if (continueNewestFile(now)) return true;
  }
  return createFile(now);
}

bool RollingFileLogger::continueNewestFile(Clock::WallTime now) {
  auto files = listLogFiles(format_);
  if (files.empty()) return false;
  const auto& newest = files.back();
  const auto size = sizeOf(newest.path);
  // The same two limits as in writeLine(), so a file that would have to roll at once is not picked
  // up.
  if (now - newest.created >= options_.rollingFrequency || size >= options_.maximumFileSize) return false;
  // There is no O_CREAT: if the file has vanished since the listing, opening fails and
  // openCurrentFile() goes on to createFile().
  fd_ = ::open(newest.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return false;
  currentPath_ = newest.path;
  currentCreated_ = newest.created;
  currentSize_ = size;
  return true;
}

bool RollingFileLogger::createFile(Clock::WallTime now) {
  const std::string name = format_.format(now);
  if (name.empty()) return false;
  for (int suffix = 1; suffix < 1000; ++suffix) {
    auto path = options_.folder / (suffix == 1 ? name : name + " " + std::to_string(suffix));
    // O_EXCL makes testing and claiming the name one step, even between processes. A name already
    // taken moves on to the next suffix, so a second file of the same millisecond ends in " 2".
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == EEXIST) continue;
    if (fd_ < 0) return false;
    currentPath_ = std::move(path);
    currentCreated_ = now;
    currentSize_ = 0;
    // Comes after currentPath_ is set, since the cleanup relies on it to spare the file just
    // opened.
    deleteOldFiles();
    return true;
  }
  return false;
}

void RollingFileLogger::deleteOldFiles() {
  auto files = listLogFiles(format_);
  std::uintmax_t total = 0;
  std::vector<std::uintmax_t> sizes;
  for (const auto& file : files) total += sizes.emplace_back(sizeOf(file.path));
  std::size_t remaining = files.size();
  for (std::size_t index = 0; index < files.size(); ++index) {
    // Both limits must hold before deletion stops. With 9 small files and a maximum of 7, the two
    // oldest go; if the rest still exceed the quota, deletion continues.
    if (remaining <= options_.maximumNumberOfLogFiles && total <= options_.logFilesDiskQuota) return;
    if (files[index].path == currentPath_) continue;
    std::error_code error;
    // A file that could not be removed stays in both totals, and the next newer one is tried
    // instead.
    if (!fs::remove(files[index].path, error)) continue;
    --remaining;
    total -= sizes[index];
  }
}

void RollingFileLogger::closeCurrentFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  currentPath_.clear();
}

std::vector<RollingFileLogger::LogFile> RollingFileLogger::listLogFiles(
    const LogTimestampFormat& format) const {
  std::vector<LogFile> files;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty iteration, hence an empty
  // list rather than an exception.
  for (const auto& entry : fs::directory_iterator(options_.folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    if (auto parsed = parseLogFileName(format, entry.path().filename().string())) {
      files.push_back({entry.path(), parsed->first, parsed->second});
    }
  }
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    // Suffixes compare as numbers, so " 10" sorts after " 2" where plain name order would not.
    // continueNewestFile() relies on the newest being last.
    return a.created != b.created ? a.created < b.created : a.suffix < b.suffix;
  });
  return files;
}

}  // namespace tarvix
