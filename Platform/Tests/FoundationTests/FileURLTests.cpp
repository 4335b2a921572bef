// File URLs and paths: what the parser accepts and refuses, and that a written path reads back.
#include "Foundation/FileURL.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvix {
namespace {

// Runs tables of URLs and paths through the parser, the writer and the trimming of slashes, with
// nullopt for a refusal. What fileURL writes must come back from localPathOfFileURL as the same
// path. That parser keeps a trailing slash, while pathOfFileURL drops it, and the last test pins
// this down.
TEST(FileURL, LocalPathOfFileURL) {
  struct Case {
    std::string url;
    std::optional<std::filesystem::path> path;
  };
  // Escapes are decoded once, so %2541 becomes %41 and not A. The query and fragment are cut off,
  // dot segments are resolved, and the host may be empty or localhost. An escaped nul is refused.
  const Case cases[] = {
      {"file:///tmp/a.swift", "/tmp/a.swift"},
      {"file://localhost/tmp/a", "/tmp/a"},
      {"file:///tmp/My%20App.app/", "/tmp/My App.app/"},
      {"file:///tmp/a.rb?x=1#y", "/tmp/a.rb"},
      {"file:///tmp/x/../y/./z", "/tmp/y/z"},
      {"file:///tmp/%2541", "/tmp/%41"},
      {"file://otherhost/tmp/a", std::nullopt},
      {"file:relative", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"/tmp/a", std::nullopt},
      {"file:///tmp/100%", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(localPathOfFileURL(url), path) << url;
}

TEST(FileURL, AWrittenPathReadsBack) {
  // These names hold characters that mean something in a URL; a bare % in 100%, for one, would
  // make the parser refuse the text.
  for (const std::string path : {"/Users/a b/Café.app", "/tmp/x#y?z", "/tmp/100%/a+b@c", "/tmp/tab\there"}) {
    EXPECT_EQ(localPathOfFileURL(fileURL(path, false)), std::filesystem::path(path)) << path;
    // Paths compare part by part and a trailing slash adds an empty last part, so this tells a
    // folder's path from a file's.
    EXPECT_EQ(localPathOfFileURL(fileURL(path, true)), std::filesystem::path(path + "/")) << path;
  }
  EXPECT_EQ(fileURL("/tmp/a+b@c", false), "file:///tmp/a+b@c");
  EXPECT_EQ(fileURL("/tmp/dir/", true), "file:///tmp/dir/");
}

TEST(FileURL, PathWithoutTrailingSlashes) {
  struct Case {
    std::string path, expected;
  };
  // Trimming stops at the root: // becomes /, not an empty path.
  const Case cases[] = {
      {"/Users/me/App/", "/Users/me/App"},
      {"/Users/me/App//", "/Users/me/App"},
      {"/Users/me/App", "/Users/me/App"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"relative/", "relative"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(pathWithoutTrailingSlashes(path), expected) << path;
}

TEST(FileURL, PathOfFileURLHasNoTrailingSlash) {
  EXPECT_EQ(pathOfFileURL("file:///Applications/Xcode.app/"),
            std::filesystem::path("/Applications/Xcode.app"));
  EXPECT_EQ(pathOfFileURL("file:///tmp/My%20App/main.m"), std::filesystem::path("/tmp/My App/main.m"));
  EXPECT_EQ(pathOfFileURL("file:///"), std::filesystem::path("/"));
  EXPECT_EQ(pathOfFileURL("file://otherhost/tmp/"), std::nullopt);
  EXPECT_EQ(pathOfFileURL("/tmp/a"), std::nullopt);
}

}  // namespace
}  // namespace tarvix
