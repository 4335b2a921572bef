// The algorithms shared by the tree-based finders, run over a finder whose "syntax tree" is a table of
// scopes, and the line-window finder.
#include "FocusedCodeFinder/FocusedCodeFinder.h"

#include <gtest/gtest.h>

#include <map>

#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "Foundation/Text.h"

namespace tarvix {

namespace {

using testing::makeDocument;
using testing::numberedLines;
using Document = FocusedCodeFinder::Document;

/// One scope of the table: the hooks report it for ranges it strictly encloses.
struct TableScope {
  CursorRange range;
  std::string signature;
  std::string name;
  // When false, a caret's search for the code to focus passes this scope over, but a selection
  // still lists it in its chain.
  bool canBeUsedAsCodeRange = true;
  /// A node the language finder does not report as a scope (it yields no NodeInfo).
  bool reported = true;
};

struct TableTree {
  std::vector<TableScope> scopes;
};

/// A tree-based finder over a table: the node is the scope's index.
class TableFinder : public BaseKnownLanguageFocusedCodeFinder<TableTree, std::size_t, std::size_t> {
 public:
  TableFinder(std::int64_t budget, std::vector<TableScope> scopes)
      : BaseKnownLanguageFocusedCodeFinder(budget), scopes_(std::move(scopes)) {}

  bool parses = true;
  std::vector<std::string> imports = {"<Foundation/Foundation.h>"};
  std::vector<std::string> includes = {"\"local.h\""};
  std::vector<std::string> typeNames;
  /// Name → declaring file's text; names not here resolve to nothing.
  std::map<std::string, std::pair<std::string, std::string>> declarations;
  // Mutable because the lookup hook is const. It holds the names in the order the search asked for
  // them, which shows where a walk stopped.
  mutable std::vector<std::string> lookedUp;

  std::optional<TableTree> parseSyntaxTree(const Document&) const override {
    if (!parses) return std::nullopt;
    return TableTree{scopes_};
  }

  ContextInfo collectContextNodes(const Document&, const TableTree& tree, const CursorRange& range,
                                  const TextProvider&, const RangeConverter&) const override {
    // ContextInfo takes includes before imports. Both are lists of strings, so swapping them would
    // compile and mix up the two results.
    ContextInfo info{{}, includes, imports};
    for (std::size_t index = 0; index < tree.scopes.size(); ++index) {
      if (tree.scopes[index].range.strictlyContains(range)) info.nodes.push_back(index);
    }
    std::stable_sort(info.nodes.begin(), info.nodes.end(), [&](std::size_t lhs, std::size_t rhs) {
      return tree.scopes[lhs].range.start > tree.scopes[rhs].range.start;
    });
    return info;
  }

  std::optional<NodeInfo> contextContainingNode(const std::size_t& node, const TextProvider&,
                                                const RangeConverter&) const override {
    const TableScope& scope = scopes_[node];
    if (!scope.reported) return std::nullopt;
    return NodeInfo{node, scope.signature, scope.name, scope.canBeUsedAsCodeRange};
  }

  std::pair<TextProvider, RangeConverter> createTextProviderAndRangeConverter(
      const Document&, const TableTree& tree) const override {
    // Text is empty because signatures and names come straight from the table. The converter
    // captures a copy of the scopes, so it stays usable after the tree passed in is gone.
    return {[](const std::size_t&) { return std::string(); },
            [scopes = tree.scopes](const std::size_t& node) { return scopes[node].range; }};
  }

  std::vector<std::string> collectIdentifierTypes(const Document&, const TableTree&, const CursorRange&,
                                                  const TextProvider&, const RangeConverter&) const override {
    return typeNames;
  }

  std::optional<NeighborSourceContext::Context> findNeighborSourceContext(
      const ActiveDocumentNeighborSourceContext&, const Document&, const std::string& symbol) const override {
    // Logged before the lookup so that names that resolve to nothing are recorded too.
    lookedUp.push_back(symbol);
    const auto found = declarations.find(symbol);
    if (found == declarations.end()) return std::nullopt;
    SymbolOccurrence occurrence;
    occurrence.symbol.name = symbol;
    occurrence.location.path = found->second.first;
    // The whole declaring text serves as the signature, and its line count is what the search
    // charges against the budget.
    return NeighborSourceContext::Context{symbol, occurrence, found->second.second};
  }

 private:
  std::vector<TableScope> scopes_;
};

/// 300 lines "line i;\n".
Document threeHundredLines() {
  return makeDocument(numberedLines(300, [](std::size_t i) { return "line " + std::to_string(i) + ";"; }));
}

// Joins lines first to last, both included. Lines keep their endings, so the result equals that
// stretch of the document's text. Both indexes must exist, as nothing here checks them.
std::string linesOf(const Document& document, std::int64_t first, std::int64_t last) {
  std::string joined;
  for (std::int64_t i = first; i <= last; ++i) joined += document.lines[static_cast<std::size_t>(i)];
  return joined;
}

std::int64_t lengthOf(const Document& document, std::int64_t line) {
  return static_cast<std::int64_t>(text::graphemeCount(document.lines[static_cast<std::size_t>(line)]));
}

// The line budget.

TEST(FocusedCodeLineBudget, ACaretInAScopeLongerThanTheBudgetKeepsAWindowFromHalfTheBudgetAbove) {
  struct Case {
    std::int64_t scopeLines, budget, caretOffset, first, last;
  };
  // The window starts half the budget above the caret, but not above the scope, and then runs for
  // the budget or to the scope's end. For {150, 100, 119}: 119 - 50 = 69, and 69 + 99 = 168 is cut
  // to 149. For {40, 10, 10}: 10 - 5 = 5, and 5 + 9 = 14.
  const Case cases[] = {
      {150, 100, 119, 69, 149},  // 81 lines: the window is not moved up to use the whole budget
      {150, 100, 140, 90, 149},  // 60 lines
      {150, 100, 10, 0, 99},     // starts at the scope's first line when that is nearer
      {40, 10, 10, 5, 14},      {40, 10, 39, 34, 39},
      {40, 1, 20, 20, 20},      {40, 0, 20, 20, 20},  // a budget below 1 counts as 1
      {40, -2, 39, 39, 39},                           // -2 would start the window on line 40, past the scope
      {40, -2, 0, 0, 0},
  };
  const Document document = threeHundredLines();
  // A start other than 0 keeps scope offsets and document lines apart, so code that mixes them up
  // fails.
  const std::int64_t start = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE("scope of " + std::to_string(c.scopeLines) + " lines, budget " + std::to_string(c.budget) +
                 ", offset " + std::to_string(c.caretOffset));
    // The scope ends at character 5, yet a cut window ends at the full length of its last line,
    // even when that is also the scope's last line, as for offset 140.
    const CursorRange scope({start, 0}, {start + c.scopeLines - 1, 5});
    const TableFinder finder(c.budget, {{scope, "func f()", "f"}});
    const CodeContext context =
        finder.findFocusedCode(document, CursorRange::cursor({start + c.caretOffset, 2}));
    EXPECT_EQ(context.focusedCode, linesOf(document, start + c.first, start + c.last));
    EXPECT_EQ(context.focusedRange,
              CursorRange({start + c.first, 0}, {start + c.last, lengthOf(document, start + c.last)}));
    EXPECT_EQ(context.smallestContextRange, scope);
  }
}

TEST(FocusedCodeLineBudget, AScopeWithinTheBudgetIsKeptWholeWithItsCharacters) {
  const Document document = threeHundredLines();
  const CursorRange scope({20, 4}, {59, 1});
  const CodeContext context =
      TableFinder(40, {{scope, "func f()", "f"}}).findFocusedCode(document, CursorRange::cursor({30, 0}));
  EXPECT_EQ(context.focusedCode, linesOf(document, 20, 59));
  EXPECT_EQ(context.focusedRange, scope);
}

TEST(FocusedCodeLineBudget, ASelectionKeepsAllItsLinesWhateverTheBudget) {
  const Document document = threeHundredLines();
  const CursorRange selection({10, 3}, {259, 2});
  const CodeContext context = TableFinder(100, {}).findFocusedCode(document, selection);
  EXPECT_EQ(context.focusedCode, linesOf(document, 10, 259));
  EXPECT_EQ(context.focusedRange, selection);
  EXPECT_EQ(context.smallestContextRange, selection);
}

TEST(FocusedCodeLineBudget, ALineEndingCountsAsOneCharacterOfTheLastLine) {
  std::string text;
  // "é5\r\n" is five bytes and four UTF-16 units but three graphemes, so the expected end at
  // character 3 tells the three ways of counting apart.
  for (int i = 0; i < 10; ++i) text += "é" + std::to_string(i) + "\r\n";
  const Document document = makeDocument(text);
  const CodeContext context = TableFinder(2, {{CursorRange({0, 0}, {9, 3}), "s", "s"}})
                                  .findFocusedCode(document, CursorRange::cursor({5, 0}));
  EXPECT_EQ(context.focusedCode, "é4\r\né5\r\n");
  EXPECT_EQ(context.focusedRange, CursorRange({4, 0}, {5, 3}));  // "é", "5" and "\r\n"
}

// The scope chain.

class FocusedCodeChain : public ::testing::Test {
 protected:
  const Document document = threeHundredLines();
  // The four scopes nest: type holds method, method holds unreported, and that holds block. A
  // caret at (13, 4) is in all of them, while one at (15, 4) is in type and method but past the
  // other two.
  const TableScope type{CursorRange({2, 0}, {100, 1}), "@interface Foo : Bar", "Foo"};
  const TableScope method{CursorRange({10, 0}, {20, 1}), "- (void)run", "run"};
  const TableScope block{CursorRange({12, 2}, {14, 3}), "{", "", false};
  const TableScope unreported{CursorRange({11, 0}, {15, 0}), "", "", true, false};
};

TEST_F(FocusedCodeChain, ACaretInAMethodOfAClassListsTheClassOnly) {
  const TableFinder finder(100, {type, method});
  const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor({15, 4}));
  // The method becomes the focused code and so leaves the chain, which then holds what encloses
  // it.
  EXPECT_EQ(context.scope, CodeContext::Scope::scope({{type.signature, type.name, type.range}}));
  EXPECT_EQ(context.scopeContexts().size(), 1u);
  EXPECT_EQ(context.contextRange, type.range);
  EXPECT_EQ(context.smallestContextRange, method.range);
  EXPECT_EQ(context.focusedCode, linesOf(document, 10, 20));
  EXPECT_EQ(context.focusedRange, method.range);
  EXPECT_EQ(context.imports, std::vector<std::string>{"<Foundation/Foundation.h>"});
  EXPECT_EQ(context.includes, std::vector<std::string>{"\"local.h\""});
}

TEST_F(FocusedCodeChain, InnerNodesPassedOverForTheFocusAreNotInTheChain) {
  // Innermost first: the block (not usable), then the method (usable): both leave the chain.
  const TableFinder finder(100, {type, method, block, unreported});
  const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor({13, 4}));
  EXPECT_EQ(context.smallestContextRange, method.range);
  EXPECT_EQ(context.scope, CodeContext::Scope::scope({{type.signature, type.name, type.range}}));
}

// A selection is its own focus, so no scope is taken out of the chain to serve as one: the
// unusable block is listed, and just the unreported scope is missing.
TEST_F(FocusedCodeChain, ASelectionListsEveryReportedEnclosingScopeOutermostFirst) {
  const TableFinder finder(100, {type, method, block, unreported});
  const CursorRange selection({13, 0}, {13, 5});
  const CodeContext context = finder.findFocusedCode(document, selection);
  EXPECT_EQ(context.scope, CodeContext::Scope::scope({{type.signature, type.name, type.range},
                                                      {method.signature, method.name, method.range},
                                                      {block.signature, block.name, block.range}}));
  EXPECT_EQ(context.contextRange, type.range);
  EXPECT_EQ(context.smallestContextRange, selection);
  EXPECT_EQ(context.focusedRange, selection);
  EXPECT_EQ(context.focusedCode, document.lines[13]);
}

TEST_F(FocusedCodeChain, ACaretInAnOutermostFunctionHasScopeFile) {
  const CodeContext context =
      TableFinder(100, {method}).findFocusedCode(document, CursorRange::cursor({15, 4}));
  // The method takes the focus and nothing encloses it, so the empty chain is reported as file
  // scope with a zero context range.
  EXPECT_EQ(context.scope, CodeContext::Scope::file());
  EXPECT_EQ(context.contextRange, CursorRange::zero());
  EXPECT_EQ(context.smallestContextRange, method.range);
}

TEST_F(FocusedCodeChain, ASelectionInNoScopeHasScopeFileAndItsLines) {
  const CursorRange selection({150, 2}, {152, 0});
  const CodeContext context = TableFinder(100, {type, method}).findFocusedCode(document, selection);
  EXPECT_EQ(context.scope, CodeContext::Scope::file());
  EXPECT_EQ(context.contextRange, CursorRange::zero());
  EXPECT_EQ(context.focusedCode, linesOf(document, 150, 152));
  EXPECT_EQ(context.focusedRange, selection);
}

TEST_F(FocusedCodeChain, ACaretInNoUsableScopeGetsTheEightLineWindowWithTheFilesImports) {
  for (const std::vector<TableScope>& scopes : {std::vector<TableScope>{}, std::vector<TableScope>{block}}) {
    const CodeContext context =
        TableFinder(100, scopes).findFocusedCode(document, CursorRange::cursor({13, 4}));
    EXPECT_EQ(context.scope, CodeContext::Scope::top());
    // 13 - 8 = 5 and 13 + 8 = 21. The context goes five lines further each way: 5 - 5 = 0 and 21 +
    // 5 = 26.
    EXPECT_EQ(context.focusedRange, CursorRange({5, 0}, {21, lengthOf(document, 21)}));  // 17 lines
    EXPECT_EQ(context.focusedCode, linesOf(document, 5, 21));
    EXPECT_EQ(context.contextRange, CursorRange({0, 0}, {26, lengthOf(document, 26)}));
    // The line-window finder reports no imports itself, so these come from the tree walk.
    EXPECT_EQ(context.imports, std::vector<std::string>{"<Foundation/Foundation.h>"});
    EXPECT_EQ(context.includes, std::vector<std::string>{"\"local.h\""});
  }
}

TEST_F(FocusedCodeChain, NoTreeAnswersTheEmptyContexts) {
  TableFinder finder(100, {type, method});
  // The scopes given above are lost with the tree. A nullopt tree gives the empty context and not
  // the caret's line window.
  finder.parses = false;
  EXPECT_EQ(finder.findFocusedCode(document, CursorRange::cursor({15, 4})), CodeContext::empty());
  EXPECT_EQ(finder.findNeighborSource({}, document, CursorRange({0, 0}, {50, 0})),
            NeighborSourceContext::empty());
  EXPECT_EQ(NeighborSourceContext::empty().document.documentURL, "/");
}

TEST(CodeContextRecords, TheEmptyContextAndScopeEquality) {
  const CodeContext empty = CodeContext::empty();
  EXPECT_EQ(empty.scope.kind(), CodeContext::Scope::Kind::file);
  EXPECT_EQ(empty.contextRange, CursorRange::zero());
  EXPECT_EQ(empty.focusedRange, CursorRange::zero());
  EXPECT_TRUE(empty.focusedCode.empty() && empty.imports.empty() && empty.includes.empty());
  // The two differ in name alone, so the comparisons below show that order counts and that the
  // name takes part in equality.
  const FocusedScope a{"s", "a", CursorRange::zero()};
  const FocusedScope b{"s", "b", CursorRange::zero()};
  EXPECT_EQ(CodeContext::Scope::scope({a, b}), CodeContext::Scope::scope({a, b}));
  EXPECT_NE(CodeContext::Scope::scope({a, b}), CodeContext::Scope::scope({b, a}));
  EXPECT_NE(CodeContext::Scope::file(), CodeContext::Scope::top());
}

// The line window.

TEST(LineWindow, CaretsAndSelections) {
  struct Case {
    std::string name;
    std::int64_t proposedSearchRange;
    CursorRange range;
    std::int64_t first, last, contextFirst, contextLast;
  };
  const Case cases[] = {
      {"a caret on line 2 (Markdown)", 5, CursorRange::cursor({2, 3}), 0, 10, 0, 15},
      {"a caret mid-file", 5, CursorRange::cursor({15, 0}), 10, 20, 5, 25},
      {"a caret near the end", 5, CursorRange::cursor({27, 0}), 22, 29, 17, 29},
      {"a caret N lines below the last line", 5, CursorRange::cursor({34, 0}), 29, 29, 24, 29},
      {"a caret above the first line", 5, CursorRange::cursor({-7, 0}), 0, 10, 0, 15},
      {"the fallback window", 8, CursorRange::cursor({20, 0}), 12, 28, 7, 29},
      {"a selection (plain text)", 5, CursorRange({7, 2}, {9, 1}), 7, 9, 4, 12},
      {"a selection past the end", 5, CursorRange({27, 0}, {40, 0}), 27, 29, 24, 29},
      {"a selection from above the first line", 5, CursorRange({-3, 0}, {1, 0}), 0, 1, 0, 4},
  };
  const Document document =
      makeDocument(numberedLines(30, [](std::size_t i) { return "l" + std::to_string(i); }) + "x");
  ASSERT_EQ(document.lines.size(), 31u);
  const Document thirty{
      document.documentURL, document.content, {document.lines.begin(), document.lines.end() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodeContext context =
        UnknownLanguageFocusedCodeFinder(c.proposedSearchRange).findFocusedCode(thirty, c.range);
    EXPECT_EQ(context.scope, CodeContext::Scope::top());
    EXPECT_EQ(context.focusedCode, linesOf(thirty, c.first, c.last));
    const CursorRange context_({c.contextFirst, 0}, {c.contextLast, lengthOf(thirty, c.contextLast)});
    EXPECT_EQ(context.contextRange, context_);
    EXPECT_EQ(context.smallestContextRange, context_);
    if (c.range.isEmpty()) {
      EXPECT_EQ(context.focusedRange, CursorRange({c.first, 0}, {c.last, lengthOf(thirty, c.last)}));
    } else {
      EXPECT_EQ(context.focusedRange, c.range);  // as passed in, not clamped
    }
    EXPECT_TRUE(context.imports.empty() && context.includes.empty());
  }
}

TEST(LineWindow, WhatAnswersTheEmptyContext) {
  const Document thirty =
      makeDocument(numberedLines(29, [](std::size_t i) { return "l" + std::to_string(i); }) + "x");
  const UnknownLanguageFocusedCodeFinder finder;
  // At the limits of the type, adding or subtracting the window size without clamping would
  // overflow a signed integer, which is undefined.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const std::int64_t tiny = std::numeric_limits<std::int64_t>::min();
  for (const CursorRange& range :
       {CursorRange::cursor({35, 0}), CursorRange::cursor({huge, huge}), CursorRange({30, 0}, {31, 0}),
        CursorRange({10, 0}, {8, 0}), CursorRange({huge, 0}, {huge, 0}), CursorRange({0, 0}, {tiny, 0})}) {
    EXPECT_EQ(finder.findFocusedCode(thirty, range), CodeContext::empty()) << ::testing::PrintToString(range);
  }
  // An empty text still gets a window, whereas a document with no lines at all gets the empty
  // context. The scope tells them apart: top here, file in the empty context.
  EXPECT_EQ(finder.findFocusedCode(makeDocument(""), CursorRange::zero()).scope, CodeContext::Scope::top());
  EXPECT_EQ(finder.findFocusedCode(Document{"/a.md", "", {}}, CursorRange::zero()), CodeContext::empty());
  EXPECT_FALSE(finder.findFocusedCode(thirty, CursorRange::cursor({tiny, 0})).focusedCode.empty());
}

TEST(LineWindow, FindsNoNeighbours) {
  const Document document = makeDocument("Foo bar\n", "/notes.md");
  // The answer names the document but has no entries, which differs from
  // NeighborSourceContext::empty(), whose document URL is "/".
  const NeighborSourceContext context =
      UnknownLanguageFocusedCodeFinder().findNeighborSource({}, document, CursorRange({0, 0}, {1, 0}));
  EXPECT_EQ(context.document, document);
  EXPECT_TRUE(context.context.empty());
}

// The neighbour search.

std::string linesOfText(int count) {
  // A text of count lines has count - 1 breaks and no trailing one, so signatureLineCount returns
  // exactly count. A count below 1 still gives one line.
  std::string text = "line";
  for (int i = 1; i < count; ++i) text += "\nline";
  return text;
}

TEST(NeighbourSearch, TheFirstEntryThatWouldExceedTheBudgetEndsTheWalk) {
  // 150 lines fit in 200; 150 + 60 = 210 do not, and that ends the walk, though the 10 lines of
  // "Small" would have fitted at 160. "Middle" is in the log because an entry must be resolved
  // before its lines can be counted.
  TableFinder finder(200, {});
  finder.typeNames = {"Big", "Middle", "Small"};
  finder.declarations = {{"Big", {"/p/Big.h", linesOfText(150)}},
                         {"Middle", {"/p/Middle.h", linesOfText(60)}},
                         {"Small", {"/p/Small.h", linesOfText(10)}}};
  const Document document = threeHundredLines();
  const NeighborSourceContext context =
      finder.findNeighborSource({}, document, CursorRange({0, 0}, {299, 0}));
  ASSERT_EQ(context.context.size(), 1u);
  EXPECT_EQ(context.context[0].name, "Big");
  EXPECT_EQ(context.document, document);
  EXPECT_EQ(finder.lookedUp, (std::vector<std::string>{"Big", "Middle"}));  // "Small" is never looked up
}

TEST(NeighbourSearch, UnresolvedNamesAndDuplicatesAreSkipped) {
  TableFinder finder(200, {});
  // A name that resolves to nothing is passed over and does not end the walk. "B" repeats the path
  // and text of "A", while "C" has the same text in another file and so counts as a new entry.
  finder.typeNames = {"Missing", "A", "B", "C"};
  finder.declarations = {{"A", {"/p/Shared.h", "@interface A\n@end"}},
                         {"B", {"/p/Shared.h", "@interface A\n@end"}},  // the same file and text: one entry
                         {"C", {"/p/Other.h", "@interface A\n@end"}}};
  const NeighborSourceContext context =
      finder.findNeighborSource({}, threeHundredLines(), CursorRange({0, 0}, {9, 0}));
  ASSERT_EQ(context.context.size(), 2u);
  EXPECT_EQ(context.context[0].name, "A");
  EXPECT_EQ(context.context[1].name, "C");
}

TEST(NeighbourSearch, EntriesEqualByFileAndText) {
  SymbolOccurrence here;
  here.location.path = "/p/A.h";
  here.symbol.name = "A";
  // The name and the line change here and leave the entries equal; changing the path further down
  // does not.
  SymbolOccurrence elsewhere = here;
  elsewhere.symbol.name = "B";
  elsewhere.location.line = 40;
  EXPECT_EQ((NeighborSourceContext::Context{"A", here, "text"}),
            (NeighborSourceContext::Context{"B", elsewhere, "text"}));
  elsewhere.location.path = "/p/B.h";
  EXPECT_NE((NeighborSourceContext::Context{"A", here, "text"}),
            (NeighborSourceContext::Context{"A", elsewhere, "text"}));
}

TEST(NeighbourSearch, SignatureLinesCountEveryBreakCharacterOnItsOwn) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"", 1},         {"one line", 1},       {"a\n", 2},  {"a\nb", 2}, {"a\r\nb", 3}, {"a\vb\fc", 3},
      {"a\u0085b", 2}, {"a\u2028b\u2029", 3}, {"\n\n", 3}, {"é😀", 1},
  };
  for (const auto& [signature, lines] : cases) {
    EXPECT_EQ(detail::signatureLineCount(signature), lines) << signature;
  }
}

}  // namespace
}  // namespace tarvix
