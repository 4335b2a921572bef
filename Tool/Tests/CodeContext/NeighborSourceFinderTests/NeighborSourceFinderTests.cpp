// The neighbour source context: when an editor snapshot recomputes the list, what a stored list is
// answered for, the searched range, Objective-C headers, and the dispatch by language.
#include "NeighborSourceFinder/NeighborSourceFinder.h"

#include <gtest/gtest.h>

#include "EditorModel/TextLines.h"
#include "FocusedCodeFinderTesting/FakeAnalyzer.h"

namespace tarvix {
namespace {

const CodeLanguage kSwift = CodeLanguage::builtIn(LanguageIdentifier::swift);

EditorInformation info(std::string text, CursorPosition caret, std::string relativePath = "A.swift",
                       CodeLanguage language = kSwift) {
  EditorInformation information;
  // The caret goes in twice, as the position and as an empty selection at the same place.
  information.editorContent.emplace(text, breakLines(text), std::vector<CursorRange>{{caret, caret}}, caret,
                                    0, std::vector<std::string>{});
  // Built before relativePath is moved from below; the other way round the URL could lose its file
  // name.
  information.documentURL = "file:///project/" + relativePath;
  information.projectRootURL = "file:///project/";
  information.relativePath = std::move(relativePath);
  information.language = std::move(language);
  return information;
}

EditorInformation withoutContent(std::string relativePath) {
  EditorInformation information = info("", {0, 0}, std::move(relativePath));
  // The path and the language stay, so a snapshot without content can still be told apart by file.
  information.editorContent.reset();
  return information;
}

std::string numbered(int lines) {
  std::string text;
  for (int line = 0; line < lines; ++line)
    text += "let v" + std::to_string(line) + ": T" + std::to_string(line) + "\n";
  return text;
}

class NeighborSourceFinderTests : public ::testing::Test {
 protected:
  NeighborSourceFinderTests() {
    // Each type gets a file of its own, so no two entries are duplicates and the names found show
    // how far the search reached.
    for (int line = 0; line < 20; ++line) {
      const std::string name = "T" + std::to_string(line);
      analyzer_->declare(name, "/project/" + name + ".swift", "struct " + name + " {}");
    }
  }

  ActiveDocumentNeighborSourceContext fresh() {
    return {"/", "/", "", kSwift, "", {}, CursorPosition::zero(), std::nullopt};
  }

  // No stored list and an empty one both give an empty vector, so tests that care about the
  // difference check neighborSourceContext itself.
  std::vector<std::string> names(const ActiveDocumentNeighborSourceContext& context) {
    std::vector<std::string> found;
    if (context.neighborSourceContext) {
      for (const auto& entry : context.neighborSourceContext->context) found.push_back(entry.name);
    }
    return found;
  }

  std::shared_ptr<FakeAnalyzer> analyzer_ = std::make_shared<FakeAnalyzer>();
};

TEST_F(NeighborSourceFinderTests, TheRecomputeDecisionTable) {
  const std::string text = numbered(12);
  struct Case {
    const char* what;
    EditorInformation next;
    bool recomputes;
  };
  const std::vector<Case> cases = {
      {"the caret moved along its line", info(text, {3, 9}), false},
      {"typing on the line", info(text + "let more = 1\n", {3, 4}), false},
      {"another line", info(text, {4, 4}), true},
      {"another file", info(text, {3, 4}, "B.swift"), true},
      {"no editor content, same file", withoutContent("A.swift"), false},
      {"no editor content, another file", withoutContent("B.swift"), true},
  };
  for (const Case& entry : cases) {
    auto context = fresh();
    update(context, info(text, {3, 4}), analyzer_);
    ASSERT_TRUE(context.neighborSourceContext) << entry.what;
    // Marks the stored list: a recompute replaces or drops it and the mark goes, otherwise the
    // mark survives. A fresh context per case keeps marks from carrying over.
    context.neighborSourceContext->document.documentURL = "/sentinel";
    update(context, entry.next, analyzer_);
    const bool replaced =
        !context.neighborSourceContext || context.neighborSourceContext->document.documentURL != "/sentinel";
    EXPECT_EQ(replaced, entry.recomputes) << entry.what;
  }
}

TEST_F(NeighborSourceFinderTests, TheFirstUpdateComparesWithTheEmptyStart) {
  const auto& shared = sharedActiveDocumentNeighborSourceContext();
  EXPECT_EQ(shared.projectURL, "/");
  EXPECT_EQ(shared.language, kSwift);
  EXPECT_FALSE(shared.neighborSourceContext);

  auto context = fresh();
  update(context, info(numbered(3), {0, 0}, ""), analyzer_);
  EXPECT_FALSE(context.neighborSourceContext) << "same empty path, caret line 0";
  context = fresh();
  update(context, info(numbered(3), {2, 0}, ""), analyzer_);
  EXPECT_TRUE(context.neighborSourceContext) << "another caret line";
  context = fresh();
  update(context, info(numbered(3), {0, 0}), analyzer_);
  EXPECT_TRUE(context.neighborSourceContext) << "a path";
  // The analyzer gets a plain path, without the URL's scheme and trailing slash.
  EXPECT_EQ(analyzer_->preparedProjectPaths().back(), "/project");
}

TEST_F(NeighborSourceFinderTests, TheSearchRunsFromTheTopToFiveLinesBelowTheCaret) {
  auto context = fresh();
  // 3 + 5 = 8, so the searched range ends at (8, 0).
  update(context, info(numbered(20), {3, 0}), analyzer_);
  // Lines 0 to 7 lie before (8, 0); T8 starts at (8, 7), beyond the range's end.
  EXPECT_EQ(names(context), (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7"}));
}

TEST_F(NeighborSourceFinderTests, ObjectiveCHeadersHaveNoNeighbours) {
  analyzer_->declare("Model", "/project/Model.m", "@interface Model\n@end\n");
  // Both files hold the same text with a type that resolves, so the file name ending in .h is what
  // leaves the header without a list.
  const std::string text = "@interface Foo : NSObject\n@property Model *model;\n@end\n";
  const CodeLanguage objectiveC = CodeLanguage::builtIn(LanguageIdentifier::objectiveC);
  auto header = fresh();
  update(header, info(text, {2, 0}, "Foo.h", objectiveC), analyzer_);
  EXPECT_FALSE(header.neighborSourceContext);
  auto implementation = fresh();
  update(implementation, info(text, {2, 0}, "Foo.m", objectiveC), analyzer_);
  EXPECT_EQ(names(implementation), (std::vector<std::string>{"Model"}));
}

TEST_F(NeighborSourceFinderTests, OtherLanguagesGetTheDocumentWithNoEntries) {
  auto context = fresh();
  // T1 and T2 are declared, so a search of this text could have found them. The list is present
  // but empty, whereas a header has no list.
  update(context, info("# T1 T2\n", {0, 0}, "README.md", CodeLanguage::builtIn(LanguageIdentifier::markdown)),
         analyzer_);
  ASSERT_TRUE(context.neighborSourceContext);
  EXPECT_EQ(context.neighborSourceContext->document.documentURL, "/project/README.md");
  EXPECT_TRUE(context.neighborSourceContext->context.empty());
}

TEST_F(NeighborSourceFinderTests, AStoredListIsForItsFileAndLineOnly) {
  auto context = fresh();
  const std::string text = numbered(6);
  update(context, info(text, {2, 0}), analyzer_);
  ASSERT_TRUE(context.neighborSourceContext);
  // Reading a stored list compares as updating does: the column is ignored, and a snapshot without
  // content is matched by file alone.
  EXPECT_TRUE(storedNeighborSourceContext(context, info(text, {2, 5})));
  EXPECT_TRUE(storedNeighborSourceContext(context, withoutContent("A.swift")));
  EXPECT_FALSE(storedNeighborSourceContext(context, info(text, {3, 0})));
  EXPECT_FALSE(storedNeighborSourceContext(context, info(text, {2, 0}, "B.swift")));
}

}  // namespace
}  // namespace tarvix
