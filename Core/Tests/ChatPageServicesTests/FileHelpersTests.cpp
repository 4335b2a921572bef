// The selected-files record and the file search on a project open in a scripted Xcode.
#include "ChatPageServices/FileSearchHelper.h"
#include "ChatPageServices/SelectedFilesRecord.h"
#include "ChatProjectFixture.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Runs the selected-files record and the file search over a temporary project on disk. Tests write
// files, call the functions, then compare the returned paths or the raw settings entry, which
// record() and stored() read directly so that what is kept can be told apart from what
// readSelectedFiles() filters out. Recording and helper->search() take their project from the live
// Xcode model, so openProject() comes first in those tests; matchingPaths() is given its root
// instead. The delayed search moves only when a test advances the manual clock.
class FileHelpersTest : public ChatProjectTest {
 protected:
  // The stored record, as the settings hold it.
  PropertyListDictionary record() const {
    // A missing entry and one of another type both come back as an empty dictionary.
    auto stored = sharedUserDefaults()->object(std::string(taskweaveSelectedFilesStorageKey));
    const auto* dictionary = stored ? stored->get<PropertyListDictionary>() : nullptr;
    return dictionary ? *dictionary : PropertyListDictionary{};
  }
  // The key is a project's root path. An unknown key gives an empty list, but an entry that exists
  // must be an array of strings, because the results of get() are dereferenced directly.
  Paths stored(const std::string& key) const {
    Paths paths;
    const auto all = record();
    auto found = all.find(key);
    if (found == all.end()) return paths;
    for (const auto& element : *found->second.get<PropertyListArray>())
      paths.push_back(*element.get<std::string>());
    return paths;
  }
};

TEST_F(FileHelpersTest, TheRecordKeepsTheNewestTenExistingPathsOfEachProject) {
  openProject();
  // Another project's entry is in place before anything is recorded, so the check on "/other" can
  // show that writing this project's list leaves it alone.
  sharedUserDefaults()->set(
      std::string(taskweaveSelectedFilesStorageKey),
      PropertyList(PropertyListDictionary{{"/other", PropertyList(PropertyListArray{"/o.m"})}}));
  for (int index = 0; index < 11; ++index) write("f" + std::to_string(index) + ".m");
  write("Folder/inside.m");

  recordSelectedFile("/missing.m");
  EXPECT_EQ(stored(project.string()), Paths{});
  recordSelectedFile("/f0.m");
  recordSelectedFile("/f0.m");
  EXPECT_EQ(stored(project.string()), Paths{"/f0.m"});
  // With f0 already stored, f1 to f10 make eleven distinct paths. The oldest, f0, drops out and
  // f10 ends up last.
  for (int index = 1; index < 11; ++index) recordSelectedFile("/f" + std::to_string(index) + ".m");
  const Paths kept = stored(project.string());
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "/f0.m"), 0);
  EXPECT_EQ(kept.back(), "/f10.m");
  EXPECT_EQ(stored("/other"), Paths{"/o.m"});

  recordSelectedFile("/Folder");
  EXPECT_EQ(readSelectedFiles().folders, Paths{"/Folder"});
  // Recording the folder pushed f1 out, leaving f2 to f10 and "/Folder". Deleting it from disk
  // makes reading skip it, which leaves nine files, while the stored list still ends with it.
  fs::remove_all(project / "Folder");
  const auto read = readSelectedFiles();
  EXPECT_TRUE(read.folders.empty());
  EXPECT_EQ(std::count(read.files.begin(), read.files.end(), "/Folder"), 0);
  EXPECT_EQ(read.files.size(), 9u);
  EXPECT_EQ(stored(project.string()).back(), "/Folder");
}

TEST_F(FileHelpersTest, WithoutXcodeNothingIsRecordedOrRead) {
  openProject(false);
  // The file exists, so the empty record comes from there being no project and not from a missing
  // path.
  write("a.m");
  recordSelectedFile("/a.m");
  EXPECT_TRUE(record().empty());
  EXPECT_TRUE(readSelectedFiles().files.empty());
}

TEST_F(FileHelpersTest, KeywordsMatchLiterallyWithoutRegardToCase) {
  // Three names hold characters with a meaning in regular expressions. The hidden entries, Build
  // and Archive are there to be left out of the results.
  for (const char* file : {"src/App.m", "src/View.swift", "Docs/readme.md", "lib/UPPER.h", "a[b.txt", "x^y.m",
                           "back\\slash.m", ".hidden/secret.m", ".env", "Build/out.o", "Sub/Archive/old.m"}) {
    write(file);
  }
  // The link leads back to the project itself. It is listed as a folder, but following it would
  // find every file again under "/loop".
  fs::create_directory_symlink(project, project / "loop");
  struct Case {
    std::string keyword;
    std::optional<std::string> type;
    Paths found;
  };
  // Keywords match the path and not just the name: "SRC" finds both files below src. No type and
  // "other" both find files here. Results are sorted by character code, so "/Docs" comes before
  // "/a[b.txt".
  for (const Case& testCase : std::vector<Case>{
           {"SRC", "file", {"/src/App.m", "/src/View.swift"}},
           {"upper", std::nullopt, {"/lib/UPPER.h"}},
           {"docs", "folder", {"/Docs"}},
           {"",
            "file",
            {"/Docs/readme.md", "/a[b.txt", "/back\\slash.m", "/lib/UPPER.h", "/src/App.m", "/src/View.swift",
             "/x^y.m"}},
           {"", "folder", {"/App.xcodeproj", "/Docs", "/Sub", "/lib", "/loop", "/src"}},
           {"a[b", "file", {"/a[b.txt"}},
           {"^", "other", {"/x^y.m"}},
           {"\\", "file", {"/back\\slash.m"}},
           {".*", "file", {}},
           {"secret", "file", {}},
           {"out", "file", {}},
       }) {
    EXPECT_EQ(FileSearchHelper::matchingPaths(testCase.keyword, testCase.type, project), testCase.found)
        << '"' << testCase.keyword << '"';
  }
}

// The folder Builds lies above the search root and hides nothing, while Build below the root is
// still skipped.
TEST_F(FileHelpersTest, AProjectUnderABuildsFolderIsSearchable) {
  const fs::path root = project / "Builds" / "App";
  write("Builds/App/main.m");
  write("Builds/App/Build/gen.m");
  EXPECT_EQ(FileSearchHelper::matchingPaths("", "file", root), Paths{"/main.m"});
}

TEST_F(FileHelpersTest, OnlyTheLastSearchWithinTheDelayIsAnswered) {
  openProject();
  write("src/App.m");
  auto helper = FileSearchHelper::make();
  std::vector<std::pair<std::string, std::optional<Paths>>> answers;
  const auto recordAs = [&](std::string name) {
    // The name is copied because the callback runs later, from the clock, when recordAs's
    // parameter is gone.
    return [&answers, name](std::optional<Paths> paths, std::optional<std::string>) {
      answers.emplace_back(name, std::move(paths));
    };
  };
  helper->search("zzz", "file", recordAs("first"));
  clock->advance(std::chrono::milliseconds(100));
  helper->search("app", "file", recordAs("second"));
  // This is 899 ms after the first search and 799 ms after the second. Silence here shows that the
  // first was dropped and that the second started a full 800 ms delay of its own.
  clock->advance(std::chrono::milliseconds(799));
  EXPECT_TRUE(answers.empty());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "second");
  EXPECT_EQ(answers[0].second, Paths{"/src/App.m"});
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(answers.size(), 1u);

  helper->search("app", "file", recordAs("gone"));
  // Releasing the helper drops its pending search, so the count stays at one.
  helper.reset();
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(FileHelpersTest, WithoutXcodeASearchAnswersAtOnceWithNothing) {
  openProject(false);
  auto helper = FileSearchHelper::make();
  int calls = 0;
  helper->search("app", "file", [&](std::optional<Paths> paths, std::optional<std::string> error) {
    ++calls;
    EXPECT_FALSE(paths.has_value());
    EXPECT_FALSE(error.has_value());
  });
  // The clock has not moved since the call, so the answer came from within search() itself.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarvix
