// The active document's context: when an editor snapshot recomputes the focused code, the line
// budget from the settings, expanding to the outermost scope, the annotation split and the
// dispatch by language.
#include "ActiveDocumentContext/ActiveDocumentContext.h"

#include <gtest/gtest.h>

#include "CommonTesting/TemporaryHome.h"
#include "EditorModel/TextLines.h"
#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "Foundation/UserDefaults.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

using Annotation = EditorInformation::LineAnnotation;

constexpr std::string_view kSwift = R"(import Foundation
struct Outer {
  func method() {
    let a = 1
    let b = 2
  }
}
)";

// Builds the snapshot that an editor would deliver. The caret position is the start of the first
// selection, or (0, 0) when there is none.
EditorInformation info(std::string text, std::vector<CursorRange> selections,
                       std::string relativePath = "A.swift",
                       CodeLanguage language = CodeLanguage::builtIn(LanguageIdentifier::swift)) {
  EditorInformation information;
  // Taken before the selections are moved into the editor content below, after which the vector
  // may be empty.
  const CursorPosition caret = selections.empty() ? CursorPosition::zero() : selections.front().start;
  information.editorContent.emplace(text, breakLines(text), std::move(selections), caret, 0,
                                    std::vector<std::string>{});
  // Must come before `relativePath` is moved from, or the URL would lose its file name.
  information.documentURL = "file:///project/" + relativePath;
  information.projectRootURL = "file:///project/";
  information.relativePath = std::move(relativePath);
  information.language = std::move(language);
  return information;
}

CursorRange caret(std::int64_t line, std::int64_t character = 0) {
  return {{line, character}, {line, character}};
}

class ActiveDocumentContextTests : public ::testing::Test {
 protected:
  // Settings are reset both before and after each test, so the small line budget that one test
  // stores does not reach another.
  void SetUp() override {
    UserDefaults::resetForTesting();
    setSharedUserDefaults(nullptr);
  }
  void TearDown() override { UserDefaults::resetForTesting(); }

  testing::TemporaryHome home_;
};

// The focused code is computed again when the file, the text or the first selection differs, or
// when there is no editor content. A missing selection, or a change in the second one only, keeps
// the old result.
TEST_F(ActiveDocumentContextTests, TheRecomputeDecisionTable) {
  const std::string text(kSwift);
  struct Case {
    const char* what;
    EditorInformation next;
    bool recomputes;
  };
  EditorInformation withoutContent = info(text, {caret(3, 4)});
  withoutContent.editorContent.reset();
  const std::vector<Case> cases = {
      {"another file", info(text, {caret(3, 4)}, "B.swift"), true},
      {"no editor content", withoutContent, true},
      {"typing, the selection stayed", info(text + "// more\n", {caret(3, 4)}), true},
      {"the caret moved", info(text, {caret(4, 4)}), true},
      {"the caret moved within its line", info(text, {caret(3, 5)}), true},
      {"same text, no selection", info(text, {}), false},
      {"same text, same first selection, another second one", info(text, {caret(3, 4), caret(1, 0)}), false},
  };
  for (const Case& entry : cases) {
    // A fresh context for each case, brought to the same starting snapshot, so that no case
    // depends on the one before it.
    ActiveDocumentContext context;
    context.update(info(text, {caret(3, 4)}));
    ASSERT_TRUE(context.focusedContext);
    // No computation would produce this text from the sample, so finding it after the second
    // update means that the focused code was left alone.
    context.focusedContext->code = "sentinel";
    context.update(entry.next);
    EXPECT_EQ(context.focusedContext->code != "sentinel", entry.recomputes) << entry.what;
    if (!entry.recomputes) {
      // The first update had filled the imports with "Foundation". An update that keeps the
      // focused code still empties the list, and only a recomputation fills it again.
      EXPECT_TRUE(context.imports.empty()) << entry.what;
    }
  }
}

TEST_F(ActiveDocumentContextTests, TheFirstUpdateComputesAndCopiesTheEditorState) {
  ActiveDocumentContext context;
  EXPECT_FALSE(context.focusedContext);
  context.update(info(std::string(kSwift), {caret(3, 4)}));
  ASSERT_TRUE(context.focusedContext);
  EXPECT_EQ(context.documentURL, "/project/A.swift");
  EXPECT_EQ(context.imports, (std::vector<std::string>{"Foundation"}));
  EXPECT_EQ(context.focusedContext->codeRange, (CursorRange{{2, 2}, {5, 3}}));
  ASSERT_EQ(context.focusedContext->context.size(), 1u);
  EXPECT_EQ(context.focusedContext->context[0].signature, "struct Outer");
}

TEST_F(ActiveDocumentContextTests, WithoutEditorContentEverythingIsEmpty) {
  ActiveDocumentContext context;
  EditorInformation information = info("x", {});
  information.editorContent.reset();
  context.update(information);
  // The focused context exists but is empty. It is none only before the first update, so callers
  // can tell "nothing there" from "never computed".
  ASSERT_TRUE(context.focusedContext);
  EXPECT_TRUE(context.fileContent.empty());
  EXPECT_EQ(context.selectionRange, CursorRange::zero());
  EXPECT_TRUE(context.focusedContext->context.empty());
  EXPECT_TRUE(context.focusedContext->code.empty());
}

TEST_F(ActiveDocumentContextTests, TheLineBudgetComesFromTheSettings) {
  std::string text = "func long() {\n";
  for (int line = 1; line <= 198; ++line) text += "  step(" + std::to_string(line) + ")\n";
  text += "}\n";
  set(*sharedUserDefaults(), std::int64_t(30), &UserDefaultPreferenceKeys::maxFocusedCodeLineCount);
  ActiveDocumentContext context;
  context.update(info(text, {caret(100, 4)}));
  EXPECT_EQ(context.focusedContext->codeRange.start.line, 85);
  EXPECT_EQ(context.focusedContext->codeRange.end.line - context.focusedContext->codeRange.start.line + 1,
            30);
}

TEST_F(ActiveDocumentContextTests, ExpandingTakesTheOutermostScopeWhole) {
  ActiveDocumentContext context;
  context.update(info(std::string(kSwift), {caret(3, 4)}));
  context.expandFocusRange();
  EXPECT_EQ(context.focusedContext->smallestContextRange, (CursorRange{{1, 0}, {6, 1}}));
  EXPECT_EQ(context.focusedContext->codeRange.start.line, 1);
  EXPECT_EQ(context.focusedContext->codeRange.end.line, 6);

  // A selection without an enclosing scope has the zero context range: like a caret at (0, 0).
  ActiveDocumentContext flat;
  flat.update(info("let a = 1\nlet b = 2\n", {{{1, 0}, {1, 3}}}));
  ASSERT_TRUE(flat.focusedContext->context.empty());
  ASSERT_EQ(flat.focusedContext->contextRange, CursorRange::zero());
  flat.expandFocusRange();
  ActiveDocumentContext atTop;
  atTop.update(info("let a = 1\nlet b = 2\n", {caret(0, 0)}));
  EXPECT_EQ(flat.focusedContext->codeRange, atTop.focusedContext->codeRange);
  EXPECT_EQ(flat.focusedContext->code, atTop.focusedContext->code);

  ActiveDocumentContext none;
  // Expanding before any update has nothing to start from and leaves the context unset.
  none.expandFocusRange();
  EXPECT_FALSE(none.focusedContext);
}

TEST_F(ActiveDocumentContextTests, MovingAroundALineIsACaretAtItsStart) {
  ActiveDocumentContext context;
  context.update(info(std::string(kSwift), {caret(0)}));
  context.moveToCodeAroundLine(3);
  // This is a copy, so the next move, which replaces the context's own value, does not change what
  // it is compared with.
  const auto aroundLine = context.focusedContext;
  context.moveToCodeContainingRange(caret(3, 0));
  EXPECT_EQ(context.focusedContext, aroundLine);
  context.moveToFocusedCode();
  EXPECT_EQ(context.focusedContext->codeRange.start.line, 0);
}

TEST_F(ActiveDocumentContextTests, AnnotationsSplitAtTheFocusedLines) {
  ActiveDocumentContext context;
  EditorInformation information = info(std::string(kSwift), {caret(3, 4)});
  information.editorContent->lineAnnotations = {{"Error", 1, "before"},
                                                {"Error", 2, "first"},
                                                {"Warning", 5, "last"},
                                                {"Error", 6, "after"},
                                                {"Warning", 4, "inside"}};
  context.update(information);
  std::vector<std::string> inside;
  std::vector<std::string> other;
  for (const Annotation& each : context.focusedContext->lineAnnotations) inside.push_back(each.message);
  for (const Annotation& each : context.focusedContext->otherLineAnnotations) other.push_back(each.message);
  EXPECT_EQ(inside, (std::vector<std::string>{"first", "last", "inside"}));
  EXPECT_EQ(other, (std::vector<std::string>{"before", "after"}));
}

// Document and range are the same in every case, so only the language decides. The scope kind
// shows which finder answered: C, Objective-C and Objective-C++ give a file scope, while C++ gets
// the plain window like Markdown, plain text and an unknown language.
TEST_F(ActiveDocumentContextTests, TheFinderByLanguage) {
  const auto document = testing::makeDocument("@interface Foo : NSObject\n- (void)run;\n@end\n", "/p/Foo.h");
  const auto range = caret(1, 3);
  struct Case {
    CodeLanguage language;
    CodeContext::Scope::Kind scope;
  };
  const std::vector<Case> cases = {
      {CodeLanguage::builtIn(LanguageIdentifier::objectiveC), CodeContext::Scope::Kind::file},
      {CodeLanguage::builtIn(LanguageIdentifier::objectiveCpp), CodeContext::Scope::Kind::file},
      {CodeLanguage::builtIn(LanguageIdentifier::c), CodeContext::Scope::Kind::file},
      {CodeLanguage::builtIn(LanguageIdentifier::cpp), CodeContext::Scope::Kind::top},
      {CodeLanguage::builtIn(LanguageIdentifier::markdown), CodeContext::Scope::Kind::top},
      {CodeLanguage::plaintext(), CodeContext::Scope::Kind::top},
      {CodeLanguage::other("rust"), CodeContext::Scope::Kind::top},
  };
  for (const Case& entry : cases) {
    const CodeContext found = FocusedCodeFinder::findFocusedCode(document, range, entry.language, 100);
    EXPECT_EQ(found.scope.kind(), entry.scope) << entry.language.rawValue();
  }
  // The tree-based finders see the file's imports; the window does not.
  const auto swift = testing::makeDocument(kSwift, "/p/A.swift");
  EXPECT_EQ(FocusedCodeFinder::findFocusedCode(swift, caret(3, 4),
                                               CodeLanguage::builtIn(LanguageIdentifier::swift), 100)
                .imports,
            (std::vector<std::string>{"Foundation"}));
}

}  // namespace
}  // namespace tarvix
