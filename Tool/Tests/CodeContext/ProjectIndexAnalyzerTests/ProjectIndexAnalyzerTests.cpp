// The analyzer against real stand-ins: projects on disk, indexed by the xcodebuild stand-in's build
// into a temporary home's DerivedData, an Xcode folder carrying the index-store library, and test
// xcodebuild scripts first on PATH where a test needs one that waits, lies or hangs.
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"

#include <gtest/gtest.h>

#include <thread>

#include "Concurrency/Clock.h"
#include "ProjectFixture.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using testing::kSources;
using testing::writeFile;
using testing::writeScript;
using ProjectIndexAnalyzerTests = testing::ProjectFixture;

TEST_F(ProjectIndexAnalyzerTests, NothingWhileSettingUpThenFound) {
  const fs::path project = makeProject("App", kSources);
  // The gate holds the set-up open until its file is written below. Without it a quick set-up
  // could finish before the two negative checks run, and they would fail by chance.
  const fs::path gate = gateXcodebuild();
  Analyzer analyzer;
  analyzer.prepare(project.string());
  EXPECT_FALSE(analyzer.typeDefinitionOccurrence("Model")) << "the set-up has only started";
  EXPECT_FALSE(analyzer.isReady());
  writeFile(gate, "");
  analyzer.waitForSetUps();
  const auto model = analyzer.typeDefinitionOccurrence("Model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->location.path, (project / "Sources/Model.swift").string());
  EXPECT_EQ(model->symbol.kind, SymbolKind::struct_);
  EXPECT_EQ(model->location.line, 4);
  // The same project again: nothing is reset or repeated.
  analyzer.prepare(project.string());
  // No waitForSetUps comes before this check, on purpose. A second set-up would leave the analyzer
  // not ready at this point, as it does after a switch to another project.
  EXPECT_TRUE(analyzer.isReady());
}

TEST_F(ProjectIndexAnalyzerTests, SwitchingProjectsResetsTheProjectCacheButKeepsTheSystemCache) {
  const fs::path sdk = home_.path() / "SDK";
  writeFile(sdk / "NSThing.h", "@interface NSThing : NSObject\n@end\n");
  const fs::path projectA = makeProject("A", kSources, sdk);
  // B declares NSThing in its own sources, so a lookup in B could succeed on its merits. When it
  // still fails below, the cause is the name remembered from A.
  const fs::path projectB = makeProject("B", {{"Sources/NSThing.h", "@interface NSThing : NSObject\n@end\n"},
                                              {"Sources/Other.swift", "struct Other {}\n"}});
  Analyzer analyzer;
  analyzer.prepare(projectA.string());
  analyzer.waitForSetUps();
  ASSERT_TRUE(analyzer.typeDefinitionOccurrence("Model"));
  // This lookup is also a step of the test: it makes the analyzer note NSThing as a system name,
  // which the later check in B depends on.
  EXPECT_FALSE(analyzer.declarationOccurrence("NSThing")) << "the SDK's declaration is a system one";

  analyzer.prepare(projectB.string());
  // Readiness belongs to the current project, so it drops as soon as prepare gets a different
  // path, even though A was fully set up.
  EXPECT_FALSE(analyzer.isReady());
  analyzer.waitForSetUps();
  EXPECT_FALSE(analyzer.typeDefinitionOccurrence("Model")) << "A's cache went with A";
  EXPECT_TRUE(analyzer.typeDefinitionOccurrence("Other"));
  EXPECT_FALSE(analyzer.declarationOccurrence("NSThing")) << "names once system stay rejected";

  analyzer.prepare(projectA.string());
  // Going back to A finds nothing at first, because the switch to B threw A's results away and
  // they are not kept aside for a return.
  EXPECT_FALSE(analyzer.typeDefinitionOccurrence("Model")) << "A's set-up runs again";
  analyzer.waitForSetUps();
  EXPECT_TRUE(analyzer.typeDefinitionOccurrence("Model"));
}

TEST_F(ProjectIndexAnalyzerTests, TheFiltersOfTheTwoLookups) {
  const fs::path project = makeProject("App", kSources);
  const fs::path sibling = home_.path() / "Projects" / "AppExtras";
  // Records of the project's own store that point elsewhere: a folder whose name only starts like the
  // project's, and a file outside every project.
  const fs::path store = derivedDataRoot() / *Analyzer::newestDerivedDataFolder(derivedDataRoot(), "App") /
                         "Index.noindex" / "DataStore";
  // The extra records go in before the first analyzer of this test is created, so each set-up
  // works on a store that already holds them.
  writeIndexRecord(store,
                   {(sibling / "Near.swift").string(),
                    "App",
                    false,
                    {{"s:Near", "Near", "struct", IndexSymbolRoles::definition, "", "", false, 1, 8}}});
  writeIndexRecord(store, {"/elsewhere/Far.h",
                           "App",
                           false,
                           {{"c:Far", "Far", "class", IndexSymbolRoles::declaration, "", "", false, 1, 12}}});
  writeIndexRecord(store,
                   {(project / "Decl.swift").string(),
                    "App",
                    false,
                    {{"s:Decl", "DeclOnly", "struct", IndexSymbolRoles::declaration, "", "", false, 1, 8}}});
  auto analyzer = readyAnalyzer(project);

  // The flags are the expected outcomes of typeDefinitionOccurrence and declarationOccurrence for
  // the same name. DeclOnly and Kind are the rows where the two differ.
  struct Case {
    std::string name;
    bool swiftFound;
    bool objectiveCFound;
  };
  const std::vector<Case> cases = {
      {"Model", true, true},      // struct, defined and declared in the project
      {"View", true, true},       // class
      {"Drawable", true, true},   // protocol
      {"Kind", false, true},      // an enum is no type the Swift lookup wants
      {"Legacy", true, true},     // declared by the interface, defined by the implementation
      {"DeclOnly", false, true},  // declared only
      {"Near", false, false},     // "/…/AppExtras" is not inside "/…/App"
      {"Far", false, false},      // outside the project: no file there is read
      {"Missing", false, false},
  };
  for (const Case& entry : cases) {
    // Each lookup gets its own analyzer because a hit is cached for both. With a shared one, the
    // declaration lookup's hit for DeclOnly could later be handed to the Swift lookup, which must
    // reject it, and the row would depend on the order of the calls.
    Analyzer fresh;
    fresh.prepare(project.string());
    fresh.waitForSetUps();
    EXPECT_EQ(fresh.typeDefinitionOccurrence(entry.name).has_value(), entry.swiftFound) << entry.name;
    Analyzer other;
    other.prepare(project.string());
    other.waitForSetUps();
    EXPECT_EQ(other.declarationOccurrence(entry.name).has_value(), entry.objectiveCFound) << entry.name;
  }
  // One cache serves both lookups.
  const auto legacy = analyzer->declarationOccurrence("Legacy");
  // The assertion keeps the next comparison meaningful: two empty results would also be equal.
  ASSERT_TRUE(legacy);
  EXPECT_EQ(analyzer->typeDefinitionOccurrence("Legacy"), legacy);
}

TEST_F(ProjectIndexAnalyzerTests, DeclarationTextsWithoutComments) {
  const fs::path project = makeProject("App", kSources);
  auto analyzer = readyAnalyzer(project);
  const auto model = analyzer->typeDefinitionOccurrence("Model");
  ASSERT_TRUE(model);
  // Removing comments keeps the line breaks, so positions by line still hold: three empty lines
  // lead the text, and a space stays where a comment followed the url. The "//" inside the string
  // literal is not taken for a comment, nor is the single slash of the division.
  EXPECT_EQ(analyzer->typeDeclarationText(*model),
            "\n\n\nstruct Model: Codable {\n  let url = \"https://example.com/a\" \n  var half: Int { total "
            "/ 2 }\n}");
  const auto legacy = analyzer->declarationOccurrence("Legacy");
  ASSERT_TRUE(legacy);
  // In contrast to typeDeclarationText, this gives the text of the file through its last line
  // break, again with comments taken out.
  EXPECT_EQ(analyzer->definingFileText(*legacy), "@interface Legacy : NSObject\n- (void)run; \n@end\n");

  // The later of two declarations of one name; none when the file lost it or is gone.
  writeFile(project / "Sources/Model.swift",
            "struct Model { let a = 1 }\nenum E {\n  struct Model { let b = 2 }\n}\n");
  EXPECT_EQ(analyzer->typeDeclarationText(*model), "\n  struct Model { let b = 2 }");
  writeFile(project / "Sources/Model.swift", "struct Renamed {}\n");
  EXPECT_FALSE(analyzer->typeDeclarationText(*model));
  fs::remove(project / "Sources/Model.swift");
  EXPECT_FALSE(analyzer->typeDeclarationText(*model));
  EXPECT_FALSE(analyzer->definingFileText(*model));
}

TEST_F(ProjectIndexAnalyzerTests, APathWithSpacesAndQuotes) {
  // The space and the double quotes have to survive the whole way from the project path through
  // the build to the index lookup. Quoting lost at one step would leave Model unfound.
  const fs::path project = makeProject("My \"App\" 2", kSources);
  auto analyzer = readyAnalyzer(project);
  EXPECT_TRUE(analyzer->typeDefinitionOccurrence("Model"));
}

TEST_F(ProjectIndexAnalyzerTests, BadIndexesGiveNothing) {
  // A DerivedData folder without an index.
  const fs::path bare = home_.path() / "Projects" / "Bare";
  fs::create_directories(bare / "Bare.xcodeproj");
  // The folder name fits the project, so the choice of folder succeeds and the lookup fails later,
  // for want of an index inside it.
  fs::create_directories(derivedDataRoot() / "Bare-abc");
  EXPECT_FALSE(readyAnalyzer(bare)->typeDefinitionOccurrence("Model"));

  // No DerivedData folder for the project at all, and no project.
  EXPECT_FALSE(readyAnalyzer(home_.path() / "Projects" / "Nothing")->typeDefinitionOccurrence("Model"));

  // Corrupt and truncated records leave the rest usable.
  const fs::path project = makeProject("App", kSources);
  // The folder name is dereferenced without a check, which holds because makeProject has already
  // produced a DerivedData folder for App.
  const fs::path records = derivedDataRoot() / *Analyzer::newestDerivedDataFolder(derivedDataRoot(), "App") /
                           "Index.noindex" / "DataStore" / "records";
  writeFile(records / "garbage.record", "\x01\x02 not a record");
  // The header and the file line are well formed, but the text stops in the middle of the
  // occurrence. Cut must not appear with half its fields.
  writeFile(records / "cut.record", "tarvix-index-record 1\nfile\t/x\tApp\t0\nocc\ts:Cut\tCut");
  auto analyzer = readyAnalyzer(project);
  EXPECT_TRUE(analyzer->typeDefinitionOccurrence("Model"));
  EXPECT_FALSE(analyzer->typeDefinitionOccurrence("Cut"));

  // No index-store library: no index.
  fs::remove(indexStoreLibraryPath());
  // The same project answered a moment ago, so the missing library is the one difference that can
  // explain the empty result.
  EXPECT_FALSE(readyAnalyzer(project)->typeDefinitionOccurrence("Model"));
}

TEST_F(ProjectIndexAnalyzerTests, TheIndexDatabaseIsOwnerOnlyAndGoesWithItsWorkspace) {
  const fs::path project = makeProject("App", kSources);
  fs::path database;
  {
    // The inner block ends the workspace's life before the last check. The path is copied out
    // because the workspace can no longer be asked for it by then.
    FocusedCodeFinder::Workspace workspace(
        IndexStorePath{project.string(), *Analyzer::newestDerivedDataFolder(derivedDataRoot(), "App")});
    ASSERT_TRUE(workspace.index());
    database = workspace.databasePath();
    // The mask keeps the nine read, write and execute bits and drops special bits such as setgid,
    // which a parent directory may pass on. What remains must be 0700.
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(database.filename().string().starts_with("index_"));
    FocusedCodeFinder::Workspace other(
        IndexStorePath{project.string(), *Analyzer::newestDerivedDataFolder(derivedDataRoot(), "App")});
    // Both workspaces are alive and built from the same store path. With a shared database, the
    // end of one would delete the other's.
    EXPECT_NE(other.databasePath(), database) << "one database per workspace";
  }
  EXPECT_FALSE(fs::exists(database));
}

TEST_F(ProjectIndexAnalyzerTests, TheDerivedDataChoice) {
  const fs::path root = home_.path() / "DD";
  const auto make = [&](const std::string& name, int age) {
    fs::create_directories(root / name);
    // The date is set after the folder is created, since creation stamps it with the current time.
    // The age is in hours, so a larger number means an older folder.
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  make("App-old", 5);
  make("App-new", 1);
  make("AppKitDemo-newest", 0);
  make("App", 0);
  // Two younger folders must lose to App-new, which is one hour old: "AppKitDemo-newest" has the
  // wrong name before the dash, and plain "App" has no dash and suffix.
  EXPECT_EQ(Analyzer::newestDerivedDataFolder(root, "App"), "App-new");
  EXPECT_EQ(Analyzer::newestDerivedDataFolder(root, "AppKitDemo"), "AppKitDemo-newest");
  EXPECT_EQ(Analyzer::newestDerivedDataFolder(root, "Other"), std::nullopt);
  EXPECT_EQ(Analyzer::newestDerivedDataFolder(home_.path() / "none", "App"), std::nullopt);

  // Equal dates: the first one listed stays.
  const fs::path ties = home_.path() / "Ties";
  // One time value is taken for the three folders. A call to now() for each would give slightly
  // different dates and no tie.
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {"T-a", "T-b", "T-c"}) {
    fs::create_directories(ties / name);
    fs::last_write_time(ties / name, time);
  }
  // The order of a directory listing is unspecified, so the expected name is read from a listing
  // instead of being written down.
  EXPECT_EQ(Analyzer::newestDerivedDataFolder(ties, "T"),
            fs::directory_iterator(ties)->path().filename().string());
}

TEST_F(ProjectIndexAnalyzerTests, TheBuildNameFromXcodebuild) {
  const fs::path folder = home_.path() / "Projects" / "Listed";
  fs::create_directories(folder);
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"workspace before project", R"({"project":{"name":"P"},"workspace":{"name":"W"}})", "W"},
      {"project", R"({"project":{"name":"P","schemes":["P"]}})", "P"},
      {"workspace without a name", R"({"workspace":{"schemes":[]},"project":{"name":"P"}})", "P"},
      {"no name", R"({"project":{"name":1}})", std::nullopt},
      {"not an object", R"(["P"])", std::nullopt},
      {"not JSON", "xcodebuild: error: nothing here", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& entry : cases) {
    writeFile(folder / "answer.json", entry.output);
    // The script reads answer.json by a relative path, so it also shows that xcodebuild is run in
    // the project folder. Its exit status of 3 shows that the name comes from the output even when
    // the command reports failure.
    writeScript(home_.path() / "bin" / "xcodebuild", "cat answer.json\nexit 3\n");
    EXPECT_EQ(Analyzer::buildName(folder.string()), entry.name) << entry.what;
  }
}

TEST_F(ProjectIndexAnalyzerTests, AHungXcodebuildIsEndedAfter60SecondsOnTheClock) {
  const fs::path folder = home_.path() / "Projects" / "Hung";
  fs::create_directories(folder);
  // With exec the sleep takes over the shell's process, so ending that process ends the sleep too
  // and leaves no child behind.
  writeScript(home_.path() / "bin" / "xcodebuild", "exec sleep 600\n");
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  // The starting value differs from nullopt, so the last check proves that buildName returned and
  // gave no name.
  std::optional<std::string> name = "unset";
  std::thread running([&] { name = Analyzer::buildName(folder.string()); });
  // buildName must already be waiting on the clock before time moves. If the clock advanced first,
  // the limit would be counted from the later time and 60 seconds would not reach it.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(clock->sleeperCount(), 1u) << "still waiting before the limit";
  clock->advance(std::chrono::seconds(1));
  // Joining comes before name is read, because the other thread writes it.
  running.join();
  EXPECT_EQ(name, std::nullopt);
}

// Paths are normalised before they are compared: "/p/App/Sub/../A.swift" counts as
// "/p/App/A.swift". The project folder is not inside itself, and an empty project path contains
// nothing.
TEST(ProjectIndexAnalyzerPathTests, InProjectComparesWholeComponents) {
  EXPECT_TRUE(isInProject("/p/App/A.swift", "/p/App"));
  EXPECT_TRUE(isInProject("/p/App/A.swift", "/p/App/"));
  EXPECT_TRUE(isInProject("/p/App/Sub/../A.swift", "/p/App"));
  EXPECT_FALSE(isInProject("/p/AppKit/A.swift", "/p/App"));
  EXPECT_FALSE(isInProject("/p/App", "/p/App"));
  EXPECT_FALSE(isInProject("/q/A.swift", "/p/App"));
  EXPECT_FALSE(isInProject("/p/App/A.swift", ""));
}

}  // namespace
}  // namespace tarvix
