// Where a program finds the platform's tools: beside the outermost application bundle that holds it,
// in its own folder when it is a tool, else beside itself; and the folder appended to PATH once.
#include "Foundation/PlatformTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarvix {
namespace {

TEST(PlatformToolsTest, TheFolderFollowsTheProgramsPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/t/Tarvix_for_Xcode.app/Contents/MacOS/Tarvix_for_Xcode", "/opt/t/PlatformTools"},
      {"/opt/t/Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/Contents/MacOS/TarvixService",
       "/opt/t/PlatformTools"},
      {"/opt/t/Tarvix_for_Xcode.app/Contents/PlugIns/Tarvix.appex/Contents/MacOS/Tarvix",
       "/opt/t/PlatformTools"},
      {"/opt/t/PlatformTools/SystemSettings", "/opt/t/PlatformTools"},
      {"/opt/t/Xcode.app/Contents/MacOS/Xcode", "/opt/t/PlatformTools"},
      {"/opt/build/Core/Tests/SomeTests/SomeTests", "/opt/build/Core/Tests/SomeTests/PlatformTools"},
      {"/opt/t/Tarvix_for_Xcode.app/Contents/MacOS/../MacOS/Tarvix_for_Xcode", "/opt/t/PlatformTools"},
  };
  for (const auto& [program, folder] : cases) {
    EXPECT_EQ(platformToolsDirectoryFor(program), std::filesystem::path(folder)) << program;
  }
}

TEST(PlatformToolsTest, ATestSetsTheFolderAndPathGetsItOnce) {
  setPlatformToolsDirectory("/opt/tools/PlatformTools");
  EXPECT_EQ(platformTool("pluginkit"), "/opt/tools/PlatformTools/pluginkit");
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  placePlatformToolsOnPath();
  placePlatformToolsOnPath();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin:/opt/tools/PlatformTools");
  ::setenv("PATH", before.c_str(), 1);
  setPlatformToolsDirectory(std::nullopt);
  EXPECT_EQ(platformToolsDirectory().filename(), "PlatformTools");
  EXPECT_TRUE(platformToolsDirectory().is_absolute());
}

}  // namespace
}  // namespace tarvix
