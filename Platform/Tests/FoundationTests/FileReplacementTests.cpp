// Replacing a file whole: the contents and mode it leaves, and that a failure leaves nothing behind.
#include "Foundation/FileReplacement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Writes files with replaceFileAtomically in a folder made for each test, then reads back the
// bytes, the permission bits and the number of entries. Both tests end by expecting a single entry
// in the folder, which is how a temporary file left behind would show.
std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Counts direct entries only, so a folder with something inside it is one.
std::size_t entryCount(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The mask drops the file type: 0100600 becomes 0600. The struct starts zeroed, so a failed stat
// gives 0, which matches neither mode expected below.
mode_t permissions(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

class FileReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("replace-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(FileReplacementTest, WritesANewFileAndReplacesAnOldOne) {
  const auto file = folder_ / "settings.plist";
  replaceFileAtomically(file, "first");
  EXPECT_EQ(contents(file), "first");
  EXPECT_EQ(permissions(file), 0600u);

  // The length is given because a bare literal would end at its nul: 6 + 1 + 8 = 15 bytes.
  replaceFileAtomically(file, std::string("second\0with nul", 15), 0644);
  EXPECT_EQ(contents(file), std::string("second\0with nul", 15));
  // The new mode counts, not the 0600 of the file that was replaced.
  EXPECT_EQ(permissions(file), 0644u);
  replaceFileAtomically(file, "");
  EXPECT_EQ(contents(file), "");
  EXPECT_EQ(entryCount(folder_), 1u);  // no temporary left beside it
}

TEST_F(FileReplacementTest, AFailureNamesThePathAndLeavesNothingBehind) {
  EXPECT_THROW(replaceFileAtomically(folder_ / "missing" / "file", "x"), std::system_error);

  const auto occupied = folder_ / "occupied";
  fs::create_directories(occupied / "inside");  // a non-empty folder cannot be renamed over
  try {
    replaceFileAtomically(occupied, "x");
    // Without this, a call that does not throw would pass unnoticed.
    ADD_FAILURE() << "replaced a folder";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(occupied.string()), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  // The one entry is occupied itself, so the failed rename left no temporary, and the first call
  // did not create the missing folder.
  EXPECT_EQ(entryCount(folder_), 1u);
}

}  // namespace
}  // namespace tarvix
