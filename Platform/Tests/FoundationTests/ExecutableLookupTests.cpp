// Finding a program on PATH: order, what is skipped, and a path taken as it is.
#include "Foundation/ExecutableLookup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Lays out three folders under a temporary root, points PATH at them and checks which file a bare
// name finds and how a path is treated. PATH belongs to the whole process, so SetUp saves it and
// TearDown puts it back. The process id in the root's name keeps parallel runs apart.
class ExecutableLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("lookup-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* folder : {"first", "second", "third"}) fs::create_directories(root_ / folder);
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(root_);
  }
  // The mode is set by chmod after the write, because a stream creates its file without execute
  // bits.
  fs::path file(const std::string& relative, mode_t mode) {
    const auto path = root_ / relative;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path root_;
  std::string savedPath_;
};

TEST_F(ExecutableLookupTest, TheFirstExecutableRegularFileWins) {
  file("first/tool", 0644);                       // not executable
  // A folder's execute bit means it can be searched, so a check of that bit alone would stop here
  // and never reach third.
  fs::create_directories(root_ / "second/tool");  // a folder, though searchable
  const auto wanted = file("third/tool", 0755);
  file("third/other", 0755);
  ::setenv("PATH",
           ((root_ / "first").string() + ":" + (root_ / "second").string() + ":" + (root_ / "third").string())
               .c_str(),
           1);
  EXPECT_EQ(findExecutableOnPath("tool"), wanted);
  EXPECT_EQ(findExecutableOnPath("missing"), std::nullopt);

  EXPECT_EQ(findExecutableOnPath(wanted.string()), wanted);  // a path is not looked up
  // A path that fails the check is not retried by its last part, though PATH would find
  // third/tool.
  EXPECT_EQ(findExecutableOnPath((root_ / "first/tool").string()), std::nullopt);
  EXPECT_TRUE(isExecutableFile(wanted));
  EXPECT_FALSE(isExecutableFile(root_ / "second/tool"));
}

}  // namespace
}  // namespace tarvix
