// Rolling log files on the manual clock: a new file a day or 1 MiB on, the newest seven kept within
// 20 MiB, the newest continued at start, taken names, and files that are not ours.
#include "Logger/RollingFileLogger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CommonTesting/TemporaryHome.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a RollingFileLogger on a temporary folder and compares the files it leaves with names
// worked out from a manual clock. Tests that need files of an earlier run make them with oldFile
// before the logger, since what it finds there decides whether it continues a file or starts one.
// Text goes in stamped with the clock's current time, and the result is read back through logFiles
// or from the disk. Helpers share the folder, the clock and the name format, so advancing the
// clock moves both the stamps and the expected names.
class RollingFileLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<RollingFileLogger> makeLogger() {
    return std::make_unique<RollingFileLogger>(RollingFileLogger::Options{.folder = folder});
  }
  void write(RollingFileLogger& logger, const std::string& text) {
    logger.write(text, clock->wallNow(), true);
  }
  std::vector<std::string> names(const RollingFileLogger& logger) const {
    std::vector<std::string> result;
    for (const auto& file : logger.logFiles()) result.push_back(file.filename().string());
    return result;
  }
  std::string nameAt(Clock::WallTime time) const { return format.format(time); }
  // A log file left by an earlier run, `age` before now.
  fs::path oldFile(Clock::Duration age, std::uintmax_t size) {
    fs::create_directories(folder);
    // The age lives only in the name: the file itself is made now, whatever `age` says.
    const auto path =
        folder / nameAt(clock->wallNow() - std::chrono::duration_cast<Clock::WallTime::duration>(age));
    std::ofstream(path).close();
    fs::resize_file(path, size);
    return path;
  }

  fs::path folder = testing::makeTemporaryDirectory("tarvix-logs") / "com.orvan.tarvix";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after `clock`, which it is initialized from; it is also destroyed first.
  ScopedClock scoped{clock};
  LogTimestampFormat format;
};

TEST_F(RollingFileLoggerTest, StartsANewFileWhenTheCurrentOneIsADayOld) {
  auto logger = makeLogger();
  const auto start = clock->wallNow();
  write(*logger, "one");
  clock->advance(86399s);
  write(*logger, "two");
  EXPECT_EQ(names(*logger), (std::vector<std::string>{nameAt(start)}));
  // 86399 + 1 = 86400 s after the first write: the file is exactly a day old, and that age already
  // starts the next one.
  clock->advance(1s);
  write(*logger, "three");
  EXPECT_EQ(names(*logger), (std::vector<std::string>{nameAt(start), nameAt(start + 86400s)}));
}

TEST_F(RollingFileLoggerTest, StartsANewFileWhenTheCurrentOneReaches1MiB) {
  auto logger = makeLogger();
  const std::string line(1023, 'x');  // with the stamp and separators, over 1 KiB a line
  for (int count = 0; count < 990; ++count) logger->write(line, clock->wallNow(), false);
  logger->flush();
  ASSERT_EQ(logger->logFiles().size(), 1u);
  EXPECT_LT(fs::file_size(logger->logFiles().front()), 1024u * 1024u);

  // 1090 lines of over 1 KiB are past 1 MiB (1090 * 1024 = 1,116,160 against 1,048,576), so the
  // limit is crossed in this loop. The clock has not moved, so only the size can cause the new
  // file.
  for (int count = 0; count < 100; ++count) logger->write(line, clock->wallNow(), false);
  write(*logger, "next");
  const auto files = logger->logFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GE(fs::file_size(files.front()), 1024u * 1024u);
  EXPECT_LT(fs::file_size(files.front()), 1024u * 1024u + 1100u) << "rolled at the first line past the limit";
}

TEST_F(RollingFileLoggerTest, EightDaysOfDailyRollingLeaveSevenFiles) {
  auto logger = makeLogger();
  const auto start = clock->wallNow();
  // Days 0 to 7 each get a file; the last advance is followed by no write, so day 8 has none. Of
  // these eight, day 0 goes.
  for (int day = 0; day < 8; ++day) {
    write(*logger, "day " + std::to_string(day));
    clock->advance(86400s);
  }
  auto kept = names(*logger);
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.front(), nameAt(start + 86400s)) << "the oldest was deleted";
  EXPECT_EQ(kept.back(), nameAt(start + 7 * 86400s));
}

TEST_F(RollingFileLoggerTest, KeepsTheNewestFilesWithinTwentyMiB) {
  const auto oldest = oldFile(5h, 9 * 1024 * 1024);
  const auto older = oldFile(4h, 9 * 1024 * 1024);
  const auto newer = oldFile(3h, 9 * 1024 * 1024);
  const auto huge = oldFile(2h, 30 * 1024 * 1024);  // past the size limit: not continued
  const auto foreign = folder / "notes.txt";
  std::ofstream(foreign) << "not a log file";

  auto logger = makeLogger();
  write(*logger, "fresh");
  // The huge file alone breaks the quota, so everything older than the new file goes.
  EXPECT_EQ(names(*logger), (std::vector<std::string>{nameAt(clock->wallNow())}));
  // Its name is not a timestamp, so it is neither listed nor deleted, even with the quota broken.
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(RollingFileLoggerTest, ANewFileMakesRoomByDeletingTheOldestFirst) {
  const auto oldest = oldFile(5h, 9 * 1024 * 1024);
  const auto older = oldFile(4h, 9 * 1024 * 1024);
  const auto newer = oldFile(3h, 3 * 1024 * 1024);  // full: not continued
  auto logger = makeLogger();
  write(*logger, "fresh");
  // 9 + 9 + 3 = 21 MiB is past the 20 MiB quota; without the oldest it is 12 MiB and the new line,
  // so the deleting stops there.
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
}

TEST_F(RollingFileLoggerTest, ContinuesTheNewestFileWithinItsLimits) {
  const auto earlier = oldFile(2h, 10);
  auto logger = makeLogger();
  write(*logger, "continued");
  EXPECT_EQ(logger->logFiles(), (std::vector<fs::path>{earlier}));
  // The 10 old bytes, then the line: its stamp, 2 bytes between, 9 for the text and 1 to end it.
  EXPECT_EQ(fs::file_size(earlier), 10u + nameAt(clock->wallNow()).size() + 2 + 9 + 1);
}

TEST_F(RollingFileLoggerTest, ATakenNameGetsANumber) {
  const auto taken = oldFile(0s, 1024 * 1024);  // this very millisecond, and full
  auto logger = makeLogger();
  write(*logger, "numbered");
  EXPECT_EQ(names(*logger),
            (std::vector<std::string>{taken.filename().string(), taken.filename().string() + " 2"}));
}

TEST(LogTimestampFormatTest, ParsesOnlyItsOwnForm) {
  const LogTimestampFormat format;
  const Clock::WallTime time(std::chrono::milliseconds(1'709'629'622'123));
  const auto text = format.format(time);
  EXPECT_EQ(format.parse(text), time);
  // The last text is the moment of `time` in UTC without zero padding, which a lenient parser
  // would accept.
  for (const std::string& other : std::vector<std::string>{"", "notes", text + "x", "2024-3-5--9-7-2-123"}) {
    EXPECT_EQ(format.parse(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace tarvix
