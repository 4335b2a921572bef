// The file side of logging: a folder of log files named by their creation time, the current one
// replaced when it is a day old or 1 MiB large, and only the newest files kept within a quota.
// Lines are written in the order handed over, by a thread of the logger's own.
//
// Time is each line's creation time, taken by the caller from the Clock, so that tests roll files on
// the manual clock and the writer thread never reads a clock. Files and the folders made for them
// are readable by their owner only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/Clock.h"

namespace tarvix {

/// "yyyy'-'MM'-'dd'--'HH'-'mm'-'ss'-'SSS'" in the user's locale and time zone, the form of log file
/// names and line timestamps. Not safe to share between threads.
class LogTimestampFormat {
 public:
  LogTimestampFormat();
  ~LogTimestampFormat();
  LogTimestampFormat(const LogTimestampFormat&) = delete;
  LogTimestampFormat& operator=(const LogTimestampFormat&) = delete;

  std::string format(Clock::WallTime time) const;
  /// The time a text in this form stands for; none for any other text.
  std::optional<Clock::WallTime> parse(std::string_view text) const;

 private:
  struct Formatter;
  std::unique_ptr<Formatter> formatter_;
};

class RollingFileLogger {
 public:
  struct Options {
    std::filesystem::path folder;
    std::chrono::seconds rollingFrequency{86400};
    std::uintmax_t maximumFileSize = 1024 * 1024;
    std::size_t maximumNumberOfLogFiles = 7;
    std::uintmax_t logFilesDiskQuota = 20 * 1024 * 1024;
  };

  explicit RollingFileLogger(Options options);
  /// Writes what is queued, then stops its thread.
  ~RollingFileLogger();
  RollingFileLogger(const RollingFileLogger&) = delete;
  RollingFileLogger& operator=(const RollingFileLogger&) = delete;

  const std::filesystem::path& folder() const { return options_.folder; }

  /// Queues "<timestamp of created>  <text>\n"; `created` is also the moment that decides whether the
  /// current file is due to roll. With `waitUntilWritten`, returns after the line and every line
  /// queued before it were written (or failed).
  void write(std::string text, Clock::WallTime created, bool waitUntilWritten);
  /// Waits until every line queued so far is written.
  void flush();

  /// The log files of the folder, oldest first: the files named by their creation time (with a
  /// " 2", " 3", ... where a name was taken), nothing else.
  std::vector<std::filesystem::path> logFiles() const;

 private:
  struct Line {
    std::string text;
    Clock::WallTime created;
  };
  struct LogFile {
    std::filesystem::path path;
    Clock::WallTime created;
    int suffix = 1;
  };

  void run();
  void writeLine(const Line& line);
  bool openCurrentFile(Clock::WallTime now);
  bool continueNewestFile(Clock::WallTime now);
  bool createFile(Clock::WallTime now);
  void deleteOldFiles();
  void closeCurrentFile();
  std::vector<LogFile> listLogFiles(const LogTimestampFormat& format) const;

  const Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> queue_;
  std::uint64_t queued_ = 0;   // lines handed over
  std::uint64_t written_ = 0;  // lines done with
  bool stopping_ = false;

  // The writer thread's own.
  LogTimestampFormat format_;
  bool looked_for_existing_ = false;
  int fd_ = -1;
  std::filesystem::path currentPath_;
  Clock::WallTime currentCreated_{};
  std::uintmax_t currentSize_ = 0;

  std::thread thread_;
};

}  // namespace tarvix
