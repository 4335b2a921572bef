// The project-root rule over real folders, the window's document and workspace URLs, and the
// playground adjustment.
#include "CommonTesting/TemporaryHome.h"
#include "XcodeInspector/XcodeWindowInspector.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::XcodeFixture;

// Gives each test a temporary folder of its own; the helpers take paths relative to it, so the
// cases stay readable and leave nothing behind.
class ProjectRootTest : public ::testing::Test {
 protected:
  ~ProjectRootTest() override { fs::remove_all(root); }

  // Creates missing parents and accepts folders that already exist, so the cases may list nested
  // paths in any order.
  void makeDirectory(const std::string& relative) { fs::create_directories(root / relative); }
  void writeFile(const std::string& relative, const std::string& contents) {
    // An output stream does not create folders, so the parent has to exist first. Binary mode
    // keeps the bytes as given, which the case with invalid UTF-8 relies on.
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << contents;
  }
  // A missing path stays missing instead of turning into the root folder itself, so the rule sees
  // the difference between no workspace and some workspace.
  std::optional<FileURL> at(const std::optional<std::string>& relative) const {
    if (!relative) return std::nullopt;
    return root / *relative;
  }

  fs::path root = tarvix::testing::makeTemporaryDirectory("ProjectRoot");
};

// One layout and its answer, with paths relative to the temporary root. The workspace and the
// document are only passed as URLs; they exist on disk just where the directories or files list
// them.
struct RootCase {
  const char* name;
  std::vector<std::string> directories;
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::string> workspace;
  std::optional<std::string> document;
  std::optional<std::string> expected;
};

// The search climbs from the workspace, or from the document when there is no workspace. The
// outermost repository on the way wins; without one, the first existing folder that is no bundle
// does. The temporary folder must therefore not lie inside a repository itself.
TEST_F(ProjectRootTest, TheOutermostRepositoryElseTheFirstFolder) {
  // A .git that is a file and not a folder, pointing into the worktrees folder of another
  // repository.
  const std::string worktreePointer = "gitdir: /Users/a/main/.git/worktrees/wt\n";
  // The cases share one root, so each starts with a folder name of its own to keep its .git from
  // reaching the others. In "nested repositories" both outer and outer/inner hold a .git, and
  // outer wins. In "workspace before document" the document lies in a repository, yet the
  // workspace decides and gives wd/B. Bundle extensions match by case: App.XCODEPROJ counts as a
  // plain folder, so the .git inside it makes it the root.
  const std::vector<RootCase> cases = {
      {"project bundle skipped",
       {"a/Proj/App.xcodeproj", "a/Proj/.git"},
       {},
       "a/Proj/App.xcodeproj",
       {},
       "a/Proj"},
      {"nested repositories",
       {"outer/.git", "outer/inner/.git", "outer/inner/App.xcworkspace"},
       {},
       "outer/inner/App.xcworkspace",
       {},
       "outer"},
      {"submodule inside a repository",
       {"sub1/outer/.git", "sub1/outer/sub/App.xcodeproj"},
       {{"sub1/outer/sub/.git", "gitdir: ../.git/modules/sub\n"}},
       "sub1/outer/sub/App.xcodeproj",
       {},
       "sub1/outer"},
      {"submodule alone",
       {"sub2/sub/App.xcodeproj"},
       {{"sub2/sub/.git", "gitdir: ../.git/modules/sub\n"}},
       "sub2/sub/App.xcodeproj",
       {},
       "sub2/sub"},
      {"linked worktree",
       {"w1/wt"},
       {{"w1/wt/.git", worktreePointer}},
       "w1/wt/App.xcodeproj",
       "w1/wt/main.m",
       "w1/wt"},
      {"worktree under a repository",
       {"w2/top/.git", "w2/top/wt"},
       {{"w2/top/wt/.git", worktreePointer}},
       "w2/top/wt/App.xcodeproj",
       {},
       "w2/top"},
      {"foreign .git file",
       {"f/p"},
       {{"f/p/.git", "gitdir: /srv/git/p.git\n"}},
       "f/p/App.xcodeproj",
       {},
       "f/p"},
      {"unreadable .git file",
       {"u/p"},
       {{"u/p/.git", "\xFF\xFE/.git/worktrees/x"}},
       "u/p/App.xcodeproj",
       {},
       "u/p"},
      {"no repository", {"n/Proj/App.xcworkspace"}, {}, "n/Proj/App.xcworkspace", {}, "n/Proj"},
      {"document only", {"d/Notes"}, {{"d/Notes/main.m", "int main;"}}, {}, "d/Notes/main.m", "d/Notes"},
      {"workspace before document", {"wd/A/.git", "wd/B"}, {}, "wd/B/App.xcodeproj", "wd/A/main.m", "wd/B"},
      {"playground skipped",
       {"pg/Demo.playground/.git"},
       {{"pg/Demo.playground/Contents.swift", ""}},
       {},
       "pg/Demo.playground/Contents.swift",
       "pg"},
      {"upper-case bundle not skipped",
       {"uc/App.XCODEPROJ/.git"},
       {},
       "uc/App.XCODEPROJ",
       {},
       "uc/App.XCODEPROJ"},
      {"trailing slash", {"ts/Proj/.git"}, {}, "ts/Proj/App.xcodeproj/", {}, "ts/Proj"},
  };
  for (const auto& entry : cases) {
    for (const auto& directory : entry.directories) makeDirectory(directory);
    for (const auto& [path, contents] : entry.files) writeFile(path, contents);
    // The expected path goes through the same at() as the arguments, so all three share one root;
    // the case name tells which layout failed.
    EXPECT_EQ(WorkspaceXcodeWindowInspector::findProjectRootURL(at(entry.workspace), at(entry.document)),
              at(entry.expected))
        << entry.name;
  }
}

TEST_F(ProjectRootTest, NothingOnThePathExists) {
  const FileURL workspace("/nonexistent-tarvix-folder/Proj/App.xcworkspace");
  // With no existing folder below "/", a workspace is handed back unchanged, while the same URL
  // given as a document yields nothing. The "/" itself exists but is not accepted as an answer.
  EXPECT_EQ(WorkspaceXcodeWindowInspector::findProjectRootURL(workspace, std::nullopt), workspace);
  EXPECT_EQ(WorkspaceXcodeWindowInspector::findProjectRootURL(std::nullopt, workspace), std::nullopt);
  EXPECT_EQ(WorkspaceXcodeWindowInspector::findProjectRootURL(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ProjectRootWalkTest, AGitFolderInTheRootIsNeverLookedAt) {
  // "/.git" is listed as existing on purpose: as the outermost repository it would win if the walk
  // went that far.
  const std::set<FileURL> directories = {"/", "/.git", "/a"};
  std::vector<FileURL> asked;
  // Stands in for the disk and records each folder question, so the test can check what was asked
  // as well as the result. No .git text can be read.
  detail::ProjectRootFileSystem fileSystem{
      .isDirectory =
          [&](const FileURL& path) {
            asked.push_back(path);
            return directories.contains(path);
          },
      .readText = [](const FileURL&) { return std::optional<std::string>(); },
  };
  // The bundle is not among the folders, so /a is the first existing one and, with no repository
  // found, the answer.
  EXPECT_EQ(detail::findProjectRootURL(FileURL("/a/App.xcodeproj"), std::nullopt, fileSystem), FileURL("/a"));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), FileURL("/.git")), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), FileURL("/")), 0);
}

TEST_F(ProjectRootTest, PlaygroundDocumentsBecomeTheirSource) {
  // The folder stays empty: Contents.swift is appended because the playground is a folder, without
  // that file having to exist.
  makeDirectory("Demo.playground");
  // A plain file with the same extension, like a path that does not exist, comes back unchanged.
  writeFile("Plain.playground", "");
  EXPECT_EQ(WorkspaceXcodeWindowInspector::adjustFileURL(root / "Demo.playground"),
            root / "Demo.playground" / "Contents.swift");
  EXPECT_EQ(WorkspaceXcodeWindowInspector::adjustFileURL(root / "Plain.playground"),
            root / "Plain.playground");
  EXPECT_EQ(WorkspaceXcodeWindowInspector::adjustFileURL(root / "Missing.playground"),
            root / "Missing.playground");
  // Here it is a folder, but the extension is compared by case, so the path is left alone.
  makeDirectory("Upper.PLAYGROUND");
  EXPECT_EQ(WorkspaceXcodeWindowInspector::adjustFileURL(root / "Upper.PLAYGROUND"),
            root / "Upper.PLAYGROUND");
}

// The members are built in this order because the backend and the fixture both take the tree; they
// are destroyed in reverse, so the tree is released last.
class WindowURLTest : public ::testing::Test {
 protected:
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  // The functions under test receive an element and no tree, so the fake tree has to be installed
  // as the backend for as long as the test runs.
  ScopedAXBackend backend{tree};
  XcodeFixture xcode{tree, 4242};
};

TEST_F(WindowURLTest, DocumentTextsArePercentDecoded) {
  // Escapes are decoded to bytes and the result has to be UTF-8: %E4%B8%AD gives 中, while %FF
  // alone gives no URL. Malformed escapes (%zz, or %2 at the end) and a URL without a path are
  // rejected as a whole, not partly decoded. A text without a scheme is taken as a path.
  const std::vector<std::pair<std::string, std::optional<FileURL>>> cases = {
      {"file:///Users/a/My%20App/main.m", FileURL("/Users/a/My App/main.m")},
      {"file:///Users/a/%E4%B8%AD%E6%96%87.swift", FileURL("/Users/a/中文.swift")},
      {"/Users/a/plain.m", FileURL("/Users/a/plain.m")},
      {"file:///Users/a/100%zz.m", std::nullopt},
      {"file:///Users/a/cut%2", std::nullopt},
      {"file:///Users/a/%FF.m", std::nullopt},
      {"file://", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto window = xcode.addWorkspaceWindow({.documentText = text});
    EXPECT_EQ(windowDocumentURL(window.window), expected) << text;
  }
  // A window that reports no document text has no document URL.
  EXPECT_EQ(windowDocumentURL(xcode.addWorkspaceWindow({}).window), std::nullopt);
}

TEST_F(WindowURLTest, TheWorkspaceIsTheFirstChildDescribedByAPath) {
  // The children are examined in the order they are added. The empty text, the bare "/" and the
  // text starting with a line feed are passed over; the fourth child matches once its trailing
  // line feed is removed, so Other.xcodeproj is not chosen.
  auto window = xcode.addWindow("Xcode.WorkspaceWindow");
  tree->addChild(window, {{"AXDescription", std::string("")}});
  tree->addChild(window, {{"AXDescription", std::string("/")}});
  tree->addChild(window, {{"AXDescription", std::string("\n/Users/a/Leading.xcodeproj")}});  // not a path
  tree->addChild(window, {{"AXDescription", std::string("/Users/a/App.xcodeproj\n")}});
  tree->addChild(window, {{"AXDescription", std::string("/Users/a/Other.xcodeproj")}});
  EXPECT_EQ(WorkspaceXcodeWindowInspector::extractWorkspaceURL(window), FileURL("/Users/a/App.xcodeproj"));

  auto bare = xcode.addWindow("Xcode.WorkspaceWindow");
  // Neither child qualifies: the first description lacks the leading slash, and the second has its
  // path in the title, which does not count.
  tree->addChild(bare, {{"AXDescription", std::string("Users/a/App.xcodeproj")}});
  tree->addChild(bare, {{"AXTitle", std::string("/Users/a/App.xcodeproj")}});
  EXPECT_EQ(WorkspaceXcodeWindowInspector::extractWorkspaceURL(bare), std::nullopt);

  auto spaced = xcode.addWindow("Xcode.WorkspaceWindow");
  // Only line ends are cut from the tail; the space before them stays, since it can be part of a
  // file name.
  tree->addChild(spaced, {{"AXDescription", std::string("/Users/a/My App.xcodeproj \r\n")}});
  EXPECT_EQ(WorkspaceXcodeWindowInspector::extractWorkspaceURL(spaced),
            FileURL("/Users/a/My App.xcodeproj "));
}

}  // namespace
}  // namespace tarvix
