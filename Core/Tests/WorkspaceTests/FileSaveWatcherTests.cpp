// The save watcher on real temporary files: only a link-count change fires it (a hard link, an
// editor-style save by rename), never a write in place or a chmod; it re-arms on the path after each
// firing and stops for good when the path cannot be opened.
#include "Workspace/FileSaveWatcher.h"

#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class FileSaveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    write(file, "int a;\n");
  }
  std::shared_ptr<FileSaveWatcher> watch() {
    return FileSaveWatcher::make(file, [this] { ++fired; });
  }
  // Events arrive through the inotify thread: wait for `count` firings, then a little more so that a
  // firing too many would show.
  bool firedExactly(int count) {
    const bool reached =
        MainExecutor::shared()->runUntil([&] { return fired >= count; }, std::chrono::seconds(5));
    MainExecutor::shared()->runUntil([] { return false; }, std::chrono::milliseconds(100));
    return reached && fired == count;
  }
  // An editor's save: a new file renamed over the old one.
  void saveByRename(const std::string& text) {
    write(folder / "save.tmp", text);
    fs::rename(folder / "save.tmp", file);
  }

  testing::TemporaryHome home;
  fs::path folder = home.path();
  fs::path file = folder / "main.m";
  int fired = 0;
};

TEST_F(FileSaveWatcherTest, AMissingFileIsNeverWatched) {
  auto watcher = FileSaveWatcher::make(folder / "missing.m", [this] { ++fired; });
  EXPECT_FALSE(watcher->isWatching());
  write(folder / "missing.m", "now here");
  fs::create_hard_link(folder / "missing.m", folder / "link.m");
  EXPECT_TRUE(firedExactly(0));
}

TEST_F(FileSaveWatcherTest, WritesAndAttributeChangesDoNotFireALinkDoesAndItReArms) {
  auto watcher = watch();
  ASSERT_TRUE(watcher->isWatching());
  write(file, "int b;\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::last_write_time(file, fs::file_time_type::clock::now());
  fs::create_hard_link(file, folder / "link.m");
  EXPECT_TRUE(firedExactly(1)) << "only the link counts";
  fs::remove(folder / "link.m");
  EXPECT_TRUE(firedExactly(2)) << "re-armed on the same path";
}

TEST_F(FileSaveWatcherTest, ASaveByRenameFiresOnceAndTheNewFileIsWatched) {
  auto watcher = watch();
  saveByRename("int c;\n");
  EXPECT_TRUE(firedExactly(1));
  saveByRename("int d;\n");
  EXPECT_TRUE(firedExactly(2));
}

TEST_F(FileSaveWatcherTest, APathGoneAtReArmingStopsTheWatcherForGood) {
  auto watcher = watch();
  fs::remove(file);
  EXPECT_TRUE(firedExactly(1));
  EXPECT_FALSE(watcher->isWatching());
  write(file, "back");
  fs::create_hard_link(file, folder / "link.m");
  EXPECT_TRUE(firedExactly(1));
}

TEST_F(FileSaveWatcherTest, AReplacedHandlerAloneIsCalledAndADestroyedWatcherCallsNothing) {
  auto watcher = watch();
  int replaced = 0;
  watcher->setChangeHandler([&replaced] { ++replaced; });
  saveByRename("x");
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return replaced == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(fired, 0);

  watcher.reset();
  saveByRename("y");
  EXPECT_TRUE(firedExactly(0));
  EXPECT_EQ(replaced, 1);
}

}  // namespace
}  // namespace tarvix
