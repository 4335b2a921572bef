// Local code search: keywords, rg's output read into chunks, the merge, and rg itself run from the
// resource bundle "bin" (the real rg, or stand-in scripts that record or stall).
#include "Taskweave/LocalCodeSearch.h"

#include "CommonTesting/BundleTree.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/HostileFiles.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "Foundation/Process.h"
#include "Taskweave/ProjectFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace tarvix::Taskweave {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Creates the parent folders, which an ofstream does not do, and writes the bytes unchanged, so
// that invalid UTF-8 and CRLF reach the disk as given.
void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Stream buffer iterators copy every byte, white space included. A file that can't be opened reads
// as empty.
std::string readAll(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// A service bundle whose bin.bundle holds rg (a copy of the real one, or a script), installed as the
// main bundle, and a project folder to search.
class LocalCodeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bundle::setMainForTesting(tree_.bundle(testing::BundleKind::service));
    project_ = fs::canonical(testing::makeTemporaryDirectory("LocalCodeSearchProject"));
  }
  // The main bundle is process-wide, so it is reset here or the next test would see a bundle whose
  // folder is gone.
  void TearDown() override {
    Bundle::setMainForTesting(std::nullopt);
    fs::remove_all(project_);
  }

  fs::path rgPath() const { return tree_.ripgrep(); }

  bool installRealRipgrep() { return tree_.placeSystemRipgrep(); }

  // Puts a shell script where rg is looked up. A file written by ofstream is not executable, so
  // the permission has to be added for the launch to work.
  void installScript(const std::string& body) {
    writeFile(rgPath(), "#!/bin/sh\n" + body);
    fs::permissions(rgPath(), fs::perms::owner_all);
  }

  // The root is copied into the callback. Only the test of the time limit passes a clock, to step
  // through it by hand.
  LocalCodeSearch search(std::shared_ptr<Clock> clock = nullptr) const {
    return LocalCodeSearch({.projectRoot = [root = project_] { return std::optional<fs::path>(root); },
                            .clock = std::move(clock)});
  }

  testing::BundleTree tree_;
  fs::path project_;
};

// MARK: Keywords

TEST(ExtractKeywords, TakesThreeLettersOrMoreAsWholeWords) {
  struct Case {
    std::string text;
    std::set<std::string> keywords;
  };
  // The rule counts letters, not characters: "x86" has three characters but one letter and is
  // dropped, while "max_count_10" stays whole with its digits. Hyphens and underscores join a
  // word, a dot splits it, and words ending in KeywordToIgnore are left out.
  const std::vector<Case> cases = {
      {"fix getUserName and x86 ab", {"fix", "getUserName", "and"}},
      {"a-b-c", {"a-b-c"}},
      {"max_count_10", {"max_count_10"}},
      {"foo.bar", {"foo", "bar"}},
      {"use someKeywordToIgnore and anotherKeywordToIgnore", {"use", "and"}},
      {"abc中文 x", {"abc中文"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto keywords = extractKeywords({c.text});
    EXPECT_EQ(std::set<std::string>(keywords.begin(), keywords.end()), c.keywords) << c.text;
    // The sets above hide duplicates; comparing the sizes brings them out.
    EXPECT_EQ(keywords.size(), c.keywords.size()) << c.text;
  }
}

TEST(ExtractKeywords, SearchesAWordOfTwoTextsOnce) {
  // Words keep the order of their first appearance across both texts, and the repeated ones are
  // dropped.
  EXPECT_THAT(extractKeywords({"fooBar baz", "baz fooBar qux"}), ElementsAre("fooBar", "baz", "qux"));
}

// MARK: rg's output

TEST(ParseKeywordBlocks, ReadsGroupsOfMatchLines) {
  const auto blocks = parseKeywordBlocks("/p/A.m\n12:let a = foo\n13-\n14:foo()\n--\n40:foo\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (KeywordBlockMatch{"/p/A.m", {"let a = foo", "foo()"}, 12, 14}));
  EXPECT_EQ(blocks[1], (KeywordBlockMatch{"/p/A.m", {"foo"}, 40, 40}));

  const auto chunks = makeCodeChunks(blocks, "p");
  ASSERT_EQ(chunks.size(), 2u);
  // rg counts lines from 1 and chunks count from 0, so 12 to 14 becomes 11 to 13. The end column 5
  // is the length of the last match, "foo()".
  EXPECT_EQ(chunks[0].contentStart, (Position{11, 0, 0}));
  EXPECT_EQ(chunks[0].contentEnd, (Position{13, 5, 0}));
  // Only the match lines are joined, so the content can have fewer lines than the range covers.
  EXPECT_EQ(chunks[0].content, "let a = foo\nfoo()");
  EXPECT_EQ(chunks[0].repo, "p");
  EXPECT_EQ(chunks[0].path, "/p/A.m");
  EXPECT_TRUE(chunks[0].codeChunkValid);
  EXPECT_FALSE(chunks[0].commentContent || chunks[0].distance || chunks[0].symbolName ||
               chunks[0].symbolType);
  EXPECT_EQ(chunks[1].contentStart.line, 39);
}

TEST(ParseKeywordBlocks, EdgesOfMatchLines) {
  struct Case {
    std::string output;
    std::vector<KeywordBlockMatch> blocks;
  };
  // The first separator after the number decides: "7-x:y" is context despite its colon, and
  // "5:x:y" is a match with the text "x:y". An empty match still counts, CRLF endings are
  // stripped, a blank line lets a new heading follow, and a heading without matches gives no
  // block.
  const std::vector<Case> cases = {
      {"/p/A.m\n7:\n", {{"/p/A.m", {""}, 7, 7}}},
      {"/p/A.m\n7-x:y\n8:z\n", {{"/p/A.m", {"z"}, 8, 8}}},
      {"/p/A.m\r\n3:foo bar\r\n4-ctx\r\n", {{"/p/A.m", {"foo bar"}, 3, 3}}},
      {"/p/A.m\n1:a\n\n/p/B.m\n2:b\n", {{"/p/A.m", {"a"}, 1, 1}, {"/p/B.m", {"b"}, 2, 2}}},
      {"/p/A.m\n5:x:y\n", {{"/p/A.m", {"x:y"}, 5, 5}}},
      {"", {}},
      {"/p/A.m\n", {}},
      {"/p/A.m", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKeywordBlocks(c.output), c.blocks) << c.output;
}

// MARK: Merging

CodeChunk chunk(std::string path, std::int64_t start, std::int64_t end, std::int64_t endColumn = 0) {
  CodeChunk result;
  result.repo = "repo";
  result.path = std::move(path);
  result.content = "as found";
  result.contentStart = {start, 0, 0};
  result.contentEnd = {end, endColumn, 0};
  return result;
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(testing::makeTemporaryDirectory("MergeProject"));
    std::string text;
    // Each line carries its own number, so merged text shows exactly which lines were read.
    for (int line = 0; line < 30; ++line) text += "line" + std::to_string(line) + "\n";
    writeFile(root_ / "src" / "A.m", text);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(MergeTest, TouchingChunksMergeAndGappedOnesStayApart) {
  const auto touching =
      mergeOverlappingCodeChunks({chunk("/src/A.m", 13, 20, 3), chunk("/src/A.m", 10, 12)}, root_);
  ASSERT_EQ(touching.size(), 1u);
  EXPECT_EQ(touching[0].contentStart, (Position{10, 0, 0}));
  EXPECT_EQ(touching[0].contentEnd, (Position{20, 3, 0}));
  std::string expected;
  for (int line = 10; line < 20; ++line) expected += "line" + std::to_string(line) + "\n";
  EXPECT_EQ(touching[0].content, expected + "lin");

  const auto gapped =
      mergeOverlappingCodeChunks({chunk("/src/A.m", 10, 12), chunk("/src/A.m", 14, 20)}, root_);
  ASSERT_EQ(gapped.size(), 2u);
  EXPECT_EQ(gapped[0].content, "as found");

  // The ranges overlap but the paths differ, so nothing is merged.
  const auto twoFiles =
      mergeOverlappingCodeChunks({chunk("/src/A.m", 10, 12), chunk("/src/B.m", 11, 12)}, root_);
  EXPECT_EQ(twoFiles.size(), 2u);
}

TEST_F(MergeTest, AnEndColumnPastItsLineTakesTheWholeLine) {
  const auto merged = mergeOverlappingCodeChunks({chunk("src/A.m", 1, 2), chunk("src/A.m", 2, 3, 99)}, root_);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "line1\nline2\nline3");
}

TEST_F(MergeTest, AbsolutePathsUnderTheRootAreReadAsTheyAre) {
  const auto path = (root_ / "src" / "A.m").string();
  // The path already contains the root and must not be appended to it again. It also stays
  // absolute in the result.
  const auto merged = mergeOverlappingCodeChunks({chunk(path, 0, 0, 5), chunk(path, 1, 1, 5)}, root_);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "line0\nline1");
  EXPECT_EQ(merged[0].path, path);
}

TEST_F(MergeTest, FilesOutsideTheProjectAreNeverReadForAMerge) {
  const auto outside = root_.parent_path() / (root_.filename().string() + "-outside.txt");
  writeFile(outside, "secret\nsecret\n");
  fs::create_symlink(outside, root_ / "link.txt");
  const auto relative = "../" + outside.filename().string();
  for (const auto& path : {relative, std::string("link.txt"), outside.string()}) {
    const auto merged = mergeOverlappingCodeChunks({chunk(path, 0, 0), chunk(path, 1, 1)}, root_);
    ASSERT_EQ(merged.size(), 2u) << path;
    EXPECT_EQ(merged[0].content, "as found") << path;
  }
  fs::remove(outside);
}

// Files of the project that never end: a merge keeps the chunk as found, and the file reader says
// why, both at once, never waiting on a FIFO or reading a device or a 2 GB file to its end.
TEST_F(MergeTest, FilesThatNeverEndAreNeitherWaitedOnNorReadToTheirEnd) {
  const testing::HostileFiles hostile(root_ / "odd");
  for (const auto& kind : hostile.kinds()) {
    SCOPED_TRACE(kind.name);
    // The path is given relative to the root, as a server chunk would be, and its two ranges
    // touch, so the merge has a reason to open the file.
    const auto relative = "/odd/" + kind.path.filename().string();
    std::vector<CodeChunk> merged;
    ASSERT_TRUE(hostile.withinBoundedTime([&] {
      merged = mergeOverlappingCodeChunks({chunk(relative, 0, 0), chunk(relative, 1, 1)}, root_);
    }));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].content, "as found");

    std::string error;
    std::optional<std::string> text;
    // Called with the path directly, without the merge, so that the reader's own refusal and its
    // message can be checked.
    ASSERT_TRUE(hostile.withinBoundedTime([&] { text = readUTF8File(kind.path, &error); }));
    EXPECT_EQ(text, std::nullopt);
    const std::string opened = "The file \"" + kind.path.string() + "\" couldn't be opened";
    // The links are refused as links: the reader's paths were resolved inside the project already.
    const std::string reason = kind.name == "sparse" ? " because it is larger than 33554432 bytes."
                               : kind.name == "fifo" ? " because it is not a regular file."
                                                     : " because it is a link.";
    EXPECT_EQ(error, opened + reason);
  }
}

TEST(RangeText, CutsLinesAndColumns) {
  const std::string file = "zero\none\ntwo\n";
  // Lines and columns count from 0 and the end column is exclusive: columns 1 to 3 of "one" give
  // "ne".
  EXPECT_EQ(rangeText(file, 1, 1, 1, 3), "ne");
  EXPECT_EQ(rangeText(file, 0, 2, 2, 1), "ro\none\nt");
  // An end before the start, by line or by column, gives empty text, whereas a line outside the
  // file gives no value at all.
  EXPECT_EQ(rangeText(file, 2, 0, 1, 0), "");
  EXPECT_EQ(rangeText(file, 1, 2, 1, 1), "");
  EXPECT_EQ(rangeText(file, 0, 0, 4, 0), std::nullopt);
  EXPECT_EQ(rangeText(file, -1, 0, 0, 0), std::nullopt);
  // Columns count characters, not bytes. Each of these letters takes two bytes in UTF-8, so a byte
  // range of 1 to 2 would cut the first one in half.
  EXPECT_EQ(rangeText("äöü\n", 0, 1, 0, 2), "ö");
}

// MARK: Project paths

TEST(ResolvedProjectPath, KeepsOnlyFilesUnderTheRoot) {
  // Made canonical because the results are resolved paths and are compared with paths built from
  // this base.
  const auto base = fs::canonical(testing::makeTemporaryDirectory("ProjectPaths"));
  const auto root = base / "p";
  writeFile(root / "src" / "a.m", "a");
  // The folder "p2" starts with the same text as the root "p", so a plain prefix comparison would
  // wrongly accept it.
  writeFile(base / "p2" / "x", "x");
  writeFile(base / "outside.txt", "secret");
  fs::create_symlink(base / "outside.txt", root / "out-link");
  fs::create_symlink(root / "src" / "a.m", root / "in-link");

  struct Case {
    std::string path;
    std::optional<fs::path> resolved;
  };
  // A leading slash means the project root unless the path already lies under it. Links are
  // followed before the check, so in-link gives its target and out-link gives nothing. A missing
  // file has no result either.
  const std::vector<Case> cases = {
      {"/src/a.m", root / "src" / "a.m"}, {"./src/a.m", root / "src" / "a.m"},
      {"src/a.m", root / "src" / "a.m"},  {(root / "src" / "a.m").string(), root / "src" / "a.m"},
      {"in-link", root / "src" / "a.m"},  {"../outside.txt", std::nullopt},
      {"/../outside.txt", std::nullopt},  {"src/../../outside.txt", std::nullopt},
      {"out-link", std::nullopt},         {(base / "p2" / "x").string(), std::nullopt},
      {"/src/missing.m", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvedProjectPath(root, c.path), c.resolved) << c.path;
  // The root must be absolute, even when the path itself would be acceptable.
  EXPECT_EQ(resolvedProjectPath("relative/root", "src/a.m"), std::nullopt);
  fs::remove_all(base);
}

TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(isWithin("/p/x", "/p"));
  // A trailing slash on the root makes no difference, and the root counts as within itself.
  EXPECT_TRUE(isWithin("/p/x", "/p/"));
  EXPECT_TRUE(isWithin("/p", "/p"));
  EXPECT_FALSE(isWithin("/p2/x", "/p"));
  EXPECT_FALSE(isWithin("/", "/p"));
}

// MARK: Texts and orderings

TEST(WebSearchQuery, TakesTheTaggedTextUpToTheNextHash) {
  // The tag includes the no-break spaces on both sides, not ordinary blanks.
  const std::string tag = "\u00A0#网络检索\u00A0";
  EXPECT_EQ(webSearchQuery("please " + tag + " swift actors #other"), "swift actors");
  // Ideographic, tab and no-break spaces are trimmed from the ends, but line breaks are kept, as
  // the next case shows.
  EXPECT_EQ(webSearchQuery("please" + tag + "\u3000swift actors\t\u00A0"), "swift actors");
  EXPECT_EQ(webSearchQuery(tag + "\nline\n"), "\nline\n");
  // Without the exact tag the whole text is the query, and a hash in it cuts nothing off. The next
  // case has ordinary blanks and so counts as untagged.
  EXPECT_EQ(webSearchQuery("no tag #here"), "no tag #here");
  EXPECT_EQ(webSearchQuery("#网络检索 plain blanks"), "#网络检索 plain blanks");
}

TEST(TaskDescription, CaptionsByTaskType) {
  EXPECT_EQ(taskDescription(TaskType::thought, "x"), "解析您的目标");
  // Only the search task shows the text passed in; thought and answer have fixed captions, and a
  // plan has none.
  EXPECT_EQ(taskDescription(TaskType::search, "find it"), "find it");
  EXPECT_EQ(taskDescription(TaskType::answer, "x"), "构建您的答案");
  EXPECT_EQ(taskDescription(TaskType::plan, "x"), "");
}

TEST(Orderings, AreStable) {
  // Length is counted in characters: the Chinese keyword has three, like "abc" and "xyz", though
  // it takes nine bytes and would come first if bytes were counted. Equal lengths keep their input
  // order.
  std::vector<KeywordSearchData> results = {{"abc", {}}, {"abcdef", {}}, {"xyz", {}}, {"中文字", {}}};
  sortByKeywordLength(results);
  EXPECT_EQ(results[0].keyword, "abcdef");
  EXPECT_EQ(results[1].keyword, "abc");
  EXPECT_EQ(results[2].keyword, "xyz");
  EXPECT_EQ(results[3].keyword, "中文字");

  std::vector<CodeChunk> chunks = {chunk("b", 5, 5), chunk("a", 1, 1), chunk("c", 5, 6)};
  sortByStartLine(chunks);
  EXPECT_EQ(chunks[0].path, "a");
  EXPECT_EQ(chunks[1].path, "b");
  EXPECT_EQ(chunks[2].path, "c");
}

// MARK: rg

TEST_F(LocalCodeSearchTest, RealRipgrepFindsEachKeywordOfTheQuestion) {
  if (!installRealRipgrep()) GTEST_SKIP() << "rg is not installed";
  writeFile(project_ / "Sources" / "User.m",
            "// fix the name\nNSString *getUserName(void);\nint and_more;\n");
  // This file holds the keyword but lies under build, which the search excludes, so getUserName
  // must be found only once.
  writeFile(project_ / "build" / "Gen.m", "getUserName\n");
  writeFile(project_ / "Sources" / "Other.m", "int x86; int ab;\ncall and stop\n");

  auto results = runOnMainUntilDone(search().searchLocalCode({"fix getUserName and x86 ab"}));
  // Collected by keyword, so the test doesn't depend on the order of the results.
  std::map<std::string, std::vector<CodeChunk>> found;
  for (auto& result : results) found[result.keyword] = result.codeChunks;
  // "x86" and "ab" are no keywords, which leaves fix, getUserName and and.
  ASSERT_EQ(found.size(), 3u);
  ASSERT_EQ(found["getUserName"].size(), 1u);
  const auto& user = found["getUserName"][0];
  EXPECT_EQ(user.path, (project_ / "Sources" / "User.m").string());
  EXPECT_EQ(user.repo, project_.filename().string());
  EXPECT_EQ(user.content, "NSString *getUserName(void);");
  EXPECT_EQ(user.contentStart.line, 1);
  EXPECT_EQ(found["fix"].size(), 1u);
  ASSERT_EQ(found["and"].size(), 1u);  // "and_more" is no whole word
  EXPECT_EQ(found["and"][0].content, "call and stop");
}

TEST_F(LocalCodeSearchTest, InvalidUTF8InTheOutputBecomesReplacementCharacters) {
  if (!installRealRipgrep()) GTEST_SKIP() << "rg is not installed";
  // The byte E9 is not valid UTF-8 here. The space after it also ends the hex escape, which would
  // otherwise take in any hex digits that follow.
  writeFile(project_ / "Latin1.m", "caf\xe9 fooBar\n");
  auto chunks = runOnMainUntilDone(search().searchKeyword("fooBar"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "caf\uFFFD fooBar");
}

// The search reads rg's output while it arrives: pieces that end inside a line, inside a character,
// inside an ill-formed sequence or between the two line breaks of a separator give exactly the chunks
// of the whole output read at once.
TEST_F(LocalCodeSearchTest, OutputArrivingInPiecesGivesTheChunksOfTheWholeOutput) {
  // The doubled backslashes leave octal escapes for the shell's printf. Bytes 303 and 251 form one
  // character split over two pieces, while 351 stands alone and is ill-formed, so it becomes a
  // replacement character.
  const std::vector<std::string> pieces = {"/p/A.m\n1:caf\\303",
                                           "\\251 fooBar\n",
                                           "\n/p/B.m\n2:b fooBar\n3-context\n",
                                           "\n",
                                           "\n/p/C.m\n4:\\351 fooBar\r\n--\n9:fooBar end",
                                           "\n\n\n/p/D.m\n7:last fooBar"};
  std::string script;
  // The pause keeps the pieces apart, so that they tend to arrive in separate reads.
  for (const auto& piece : pieces) script += "printf '" + piece + "'\nsleep 0.05\n";
  installScript(script);

  const auto chunks = runOnMainUntilDone(search().searchKeyword("fooBar"));
  // The same script run through runRipgrep gives its output as one text, which is parsed in one go
  // for comparison.
  const auto whole =
      runOnMainUntilDone(search().runRipgrep("fooBar", project_.string(), {}, std::chrono::seconds(6)));
  ASSERT_TRUE(whole);
  const auto expected = makeCodeChunks(parseKeywordBlocks(*whole), project_.filename().string());
  // Checked against literal texts as well, because the two ways of reading could agree on the same
  // wrong result.
  std::vector<std::string> contents;
  for (const auto& chunk : chunks) contents.push_back(chunk.content.value_or("(none)"));
  EXPECT_THAT(contents,
              ElementsAre("caf\u00e9 fooBar", "b fooBar", "\uFFFD fooBar", "fooBar end", "last fooBar"));
  // Every field alike, not only the identity that chunks compare by.
  const auto asJSON = [](const std::vector<CodeChunk>& list) {
    std::vector<std::string> texts;
    for (const auto& chunk : list) texts.push_back(chunk.toJSON().dump());
    return texts;
  };
  EXPECT_EQ(asJSON(chunks), asJSON(expected));
}

TEST_F(LocalCodeSearchTest, RunsRipgrepWithItsFixedArgumentsAndWithoutTheUsersConfiguration) {
  const auto record = project_ / "argv.txt";
  // The script writes one argument to a line, so "two words" on a single line shows that the
  // keyword was passed unsplit. The form ${NAME-unset} prints "unset" only if the variable is
  // absent; an empty one would show as "config=".
  installScript("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                "'\necho \"config=${RIPGREP_CONFIG_PATH-unset}\" >> '" + record.string() + "'\n");
  // Set in the test's own environment, which a child process would normally inherit. It is unset
  // again before the checks, so it does not reach later tests.
  setenv("RIPGREP_CONFIG_PATH", "/tmp/some-config", 1);
  auto chunks = runOnMainUntilDone(search().searchKeyword("two words"));
  unsetenv("RIPGREP_CONFIG_PATH");
  EXPECT_TRUE(chunks.empty());
  // The whole list is compared, order included: options, keyword, root, then the excluded folders.
  EXPECT_EQ(readAll(record),
            "--fixed-strings\n--line-number\n--heading\n--crlf\n--word-regexp\n--context=10\n"
            "--max-columns=300\n--max-columns-preview\n--max-filesize=1M\ntwo words\n" +
                project_.string() + "\n--glob\n!**/build/**\n--glob\n!**/output/**\nconfig=unset\n");
}

TEST_F(LocalCodeSearchTest, RefusesKeywordsAndRootsBeforeRgRuns) {
  const auto record = project_ / "ran.txt";
  installScript("touch '" + record.string() + "'\n");
  // A leading hyphen would make rg take the keyword for an option, and a line break or NUL can't
  // be part of a one-line keyword. The explicit length 3 is needed because the literal would
  // otherwise end at its NUL.
  const std::vector<std::string> keywords = {"-e", "--pre=sh", "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const auto& keyword : keywords) {
    // searchKeyword turns the refusal into an empty result, while runRipgrep reports it by
    // throwing.
    EXPECT_TRUE(runOnMainUntilDone(search().searchKeyword(keyword)).empty());
    EXPECT_THROW(
        runOnMainUntilDone(search().runRipgrep(keyword, project_.string(), {}, std::chrono::seconds(6))),
        std::invalid_argument);
  }
  EXPECT_THROW(
      runOnMainUntilDone(search().runRipgrep("fooBar", "relative/root", {}, std::chrono::seconds(6))),
      std::invalid_argument);
  // The script would have created this file, so its absence proves that no refused call got as far
  // as a launch.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(LocalCodeSearchTest, WithoutRgOrWithoutARootNothingIsFound) {
  // bin.bundle exists but holds no rg: the launch fails and the keyword finds nothing.
  EXPECT_TRUE(runOnMainUntilDone(search().searchKeyword("fooBar")).empty());
  // The missing program surfaces as a launch error here; searchKeyword above turned the same
  // failure into no chunks.
  EXPECT_THROW(
      runOnMainUntilDone(search().runRipgrep("fooBar", project_.string(), {}, std::chrono::seconds(6))),
      ProcessLaunchError);
  LocalCodeSearch rootless({.projectRoot = [] { return std::optional<fs::path>(); }});
  EXPECT_TRUE(runOnMainUntilDone(rootless.searchKeyword("fooBar")).empty());
  // With the whole resource bundle gone there is no path to launch, and runRipgrep answers with no
  // value instead of throwing.
  fs::remove_all(tree_.resourceBundle());
  EXPECT_EQ(runOnMainUntilDone(search().runRipgrep("fooBar", project_.string(), {}, std::chrono::seconds(6))),
            std::nullopt);
}

TEST_F(LocalCodeSearchTest, ARunStillWritingEndsAtSixSecondsWithWhatItWrote) {
  auto clock = std::make_shared<ManualClock>();
  const auto started = project_ / "started";
  // The match is printed before the marker file is touched, so once the file exists the match has
  // been written. After that the script writes context lines for ever and ends only when it is
  // stopped.
  installScript("printf '/p/A.m\\n12:fooBar one\\n'\ntouch '" + started.string() +
                "'\nwhile :; do printf '13-more\\n'; sleep 0.05; done\n");
  // Kept in a variable because the spawned search may still use it; a temporary would be destroyed
  // at the end of the statement.
  const auto searcher = search(clock);
  auto handle = spawn(sharedPool(), searcher.searchKeyword("fooBar"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
  // The time limit must already be waiting on the clock, or the advance below would pass before it
  // starts and the search would never end.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // One millisecond short of six seconds the run must still be going; the next advance reaches the
  // limit exactly.
  clock->advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(handle.isDone());
  clock->advance(std::chrono::milliseconds(1));
  auto chunks = handle.wait();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "fooBar one");
  EXPECT_EQ(chunks[0].contentStart.line, 11);
  // No sleep may be left behind on the clock once the search is over.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(LocalCodeSearchTest, OutputPastItsBoundStopsTheReadAndIsParsed) {
  // With exec, yes takes the place of the shell, so stopping the process stops the writer itself
  // and leaves no child running.
  installScript("printf '/p/A.m\\n'\nexec yes '7:fooBar " + std::string(200, 'x') + "'\n");
  // The limit of 60 seconds is generous so that the size bound ends the run, not the time.
  auto output =
      runOnMainUntilDone(search().runRipgrep("fooBar", project_.string(), {}, std::chrono::seconds(60)));
  ASSERT_TRUE(output);
  // The output is cut at exactly the bound, possibly in the middle of a line, and must still
  // parse.
  EXPECT_EQ(output->size(), LocalCodeSearch::kMaxOutputBytes);
  const auto blocks = parseKeywordBlocks(*output);
  ASSERT_EQ(blocks.size(), 1u);
  // Each line is 210 bytes: 9 for "7:fooBar ", 200 for the filler and a line break. More than
  // 100,000 of them means over 21 million bytes were kept, all in one block because no separator
  // occurs.
  EXPECT_GT(blocks[0].lines.size(), 100'000u);
}

}  // namespace
}  // namespace tarvix::Taskweave
