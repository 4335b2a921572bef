// The syntax tree layer: units on the way in and out, the parser (and a grammar tree-sitter refuses),
// the innermost-node search, the dump, the sequences and the visitor, and input that is deep, long,
// wide or broken.
#include "ASTParser/ASTParser.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "ASTParser/ASTTraversal.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// The parser is local and gone when this returns, so each test that uses the result relies on the
// tree keeping itself and its source text alive without the parser.
ASTTree parse(std::string_view text) {
  ASTParser parser(ParsableLanguage::objectiveC);
  return parser.parse(text);
}

// Copying the C string into a std::string makes the `==` in the tests below compare characters;
// two `const char*` values would compare addresses.
std::string type(TSNode node) {
  return ts_node_type(node);
}

/// The first node in pre-order whose type is `wanted`.
std::optional<TSNode> find(const ASTTree& tree, std::string_view wanted) {
  // The root is dereferenced unchecked, so `tree` must come from a parse that succeeded. The node
  // handed back points into `tree` and must not outlive it.
  TreeCursor cursor(*tree.rootNode());
  // The predicate names nodes whose children are to be skipped; answering false for all of them
  // makes the search cover the whole tree.
  for (const TSNode& node : deepFirstSearch(cursor, [](const TSNode&) { return false; })) {
    if (type(node) == wanted) return node;
  }
  return std::nullopt;
}

/// `levels` nested blocks inside a function: a tree about 3 × levels deep.
std::string nestedBraces(std::size_t levels) {
  // The head "void f(void) " is 13 characters long, so the opening braces start at column 13 and
  // the first closing brace, the innermost one, is at 13 + levels. The deep-input tests compute
  // their positions from this.
  return "void f(void) " + std::string(levels, '{') + std::string(levels, '}') + "\n";
}

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup in the namespace that encloses the
// type, which does not look into an unnamed namespace. That is why the unnamed namespace is closed
// before it and opened again after it. A colour other than brown is printed as "blue".
void PrintTo(const AttributedString::Run& run, std::ostream* out) {
  *out << "{" << run.range.location << ", " << run.range.length << ", "
       << (run.foregroundColor == SystemColor::brown ? "brown" : "blue") << "}";
}

namespace {

// Units.

TEST(ASTParserUnits, PositionsBecomePointsWithDoubledColumnsAndBack) {
  // The tree is built over UTF-16 text and tree-sitter counts columns in bytes, so one character
  // is two columns: character 3 becomes column 6, and column 10 comes back as character 5. Rows
  // are carried over unchanged.
  const auto points = treeSitterPoints(CursorRange({2, 3}, {4, 0}));
  ASSERT_TRUE(points);
  EXPECT_EQ(points->start.row, 2u);
  EXPECT_EQ(points->start.column, 6u);
  EXPECT_EQ(points->end.row, 4u);
  EXPECT_EQ(points->end.column, 0u);
  EXPECT_EQ(cursorPosition(TSPoint{7, 10}), CursorPosition(7, 5));
}

TEST(ASTParserUnits, PlacesTreeSitterCannotExpressAreRefused) {
  // Rows and columns are 32-bit unsigned in tree-sitter, so 2^32 is the first line that does not
  // fit. The character limit is half of that because the column is doubled: 2^31 would become
  // 2^32.
  const std::int64_t big = std::int64_t{1} << 32;
  for (const CursorPosition position :
       {CursorPosition{-1, 0}, CursorPosition{0, -1}, CursorPosition{big, 0}, CursorPosition{0, big / 2}}) {
    EXPECT_FALSE(treeSitterPoint(position)) << position.line << ", " << position.character;
  }
  EXPECT_TRUE(treeSitterPoint({big - 1, big / 2 - 1}));
  // One bad end is enough to refuse the whole range, even though its start is valid.
  EXPECT_FALSE(treeSitterPoints(CursorRange({0, 0}, {-1, 0})));
}

TEST(ASTParserUnits, NodeRangesAndTextAreInUTF16Units) {
  // "é" is one UTF-16 unit and two UTF-8 bytes, "😀" two units and four bytes.
  const ASTTree tree = parse("int é😀 = 1;\nint b;\n");
  const auto declarator = find(tree, "init_declarator");
  ASSERT_TRUE(declarator);
  // The declarator starts after "int " at unit 4. "é" takes one unit, "😀" two and " = 1" four,
  // which makes 7 and puts the end at character 11. Counting UTF-8 bytes would give 10 instead.
  EXPECT_EQ(nsRange(*declarator), (NSRange{4, 7}));
  EXPECT_EQ(cursorRange(*declarator), CursorRange({0, 4}, {0, 11}));
  EXPECT_EQ(substring(tree.source(), nsRange(*declarator)), "é😀 = 1");
  EXPECT_EQ(tree.source().size(), text::utf16Length("int é😀 = 1;\nint b;\n"));
}

// The samples are a lead byte without its continuation, a four-byte sequence cut short, an encoded
// surrogate, and two bytes that never occur in UTF-8. The checks compare the conversion with the
// text helpers, so if the two replaced a different number of units, ranges computed by one would
// be off in the other.
TEST(ASTParserUnits, IllFormedUTF8IsReadAsTheTextHelpersReadIt) {
  for (const std::string_view text : {std::string_view("a\xC3(b"), std::string_view("\xF0\x9F\x98"),
                                      std::string_view("x\xED\xA0\x80y"), std::string_view("\xFF\xFE")}) {
    const std::u16string utf16 = utf16Text(text);
    EXPECT_EQ(utf16.size(), text::utf16Length(text));
    EXPECT_EQ(utf8Text(utf16), text::replacingInvalidUTF8(text));
  }
  EXPECT_EQ(utf8Text(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");  // an unpaired surrogate
}

TEST(ASTParserUnits, ASubstringThatDoesNotFitTheTextIsNone) {
  const std::u16string text = u"abc";
  EXPECT_EQ(substring(text, {1, 2}), "bc");
  // An empty range at the very end still fits and gives an empty string, which is different from
  // none.
  EXPECT_EQ(substring(text, {3, 0}), "");
  EXPECT_FALSE(substring(text, {2, 2}));
  EXPECT_FALSE(substring(text, {4, 0}));
  // Here location + length wraps around to 0, so a bounds check that simply adds the two would let
  // the range through.
  EXPECT_FALSE(substring(text, {1, static_cast<std::size_t>(-1)}));
}

// The parser.

TEST(ASTParser, ParsesObjectiveCText) {
  ASTParser parser(ParsableLanguage::objectiveC);
  EXPECT_TRUE(parser.hasGrammar());
  const ASTTree tree = parser.parse("@interface Foo : Bar\n@end\n");
  ASSERT_TRUE(tree.rootNode());
  EXPECT_EQ(type(*tree.rootNode()), "translation_unit");
  EXPECT_FALSE(ts_node_has_error(*tree.rootNode()));
  // Each parse starts from scratch: the same parser gives the second text its own tree.
  const ASTTree second = parser.parse("int x;");
  // End offsets are in bytes of UTF-16 text, so halving them gives units: "int x;" ends at byte
  // 12, unit 6. An end left over from the longer first text would show up here.
  EXPECT_EQ(ts_node_end_byte(*second.rootNode()) / 2, 6u);
}

// The test reads back what the logger wrote, so it needs its own home folder. `home` is a member
// and therefore exists before SetUp resets the logger and the settings.
class RefusedGrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    reset();
  }
  void TearDown() override {
    // Work still queued on the main executor runs first, so that it does not run after the logger
    // and settings have been reset.
    MainExecutor::shared()->runPending();
    reset();
  }
  static void reset() {
    Logger::resetForTesting();
    UserDefaults::resetForTesting();
  }

  testing::TemporaryHome home;
};

TEST_F(RefusedGrammarTest, AGrammarTreeSitterRefusesIsLoggedAndGivesNoTree) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  // Version 0 is below every version tree-sitter reads, so it refuses the grammar without reading on.
  alignas(8) static const std::array<unsigned char, 1024> versionZero{};
  // The array stands in for a grammar struct, hence its alignment and the cast. It is static, so
  // it outlives both the parser and the tree that are made from it.
  ASTParser parser(ParsableLanguage::objectiveC, reinterpret_cast<const TSLanguage*>(versionZero.data()));
  EXPECT_FALSE(parser.hasGrammar());

  const ASTTree tree = parser.parse("@interface Foo\n@end\n");
  EXPECT_FALSE(tree.tree());
  EXPECT_FALSE(tree.rootNode());
  // The source is kept even when no tree could be made, so callers can still read the text. Node
  // searches and the dump answer with nothing instead of failing.
  EXPECT_EQ(tree.source(), u"@interface Foo\n@end\n");
  EXPECT_FALSE(tree.smallestNode(CursorRange::zero(), [](TSNode) { return true; }));
  EXPECT_EQ(tree.dump(), AttributedString());

  // Log lines may still be on their way to the file, so they are flushed before the folder is
  // read.
  Logger::flush();
  std::string lines;
  for (const auto& entry : fs::recursive_directory_iterator(home.path() / ".tarvixforxcode")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    lines += std::string(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_NE(
      lines.find("Service: ASTParser: tree-sitter refused the Objective-C grammar (language version 0)"),
      std::string::npos)
      << lines;
}

// The innermost node around a range.

TEST(ASTTreeSmallestNode, AnEmptyRangeStandsForOneCharacter) {
  // "int a;int b;": the first declaration spans [0, 6), the second [6, 12).
  const ASTTree tree = parse("int a;int b;");
  const auto isDeclaration = [](TSNode node) { return type(node) == "declaration"; };
  // The empty range at 6 is searched as [6, 7). The first declaration ends at 6 and does not hold
  // that character; the second starts there and does.
  const auto atSix = tree.smallestNode(CursorRange::cursor({0, 6}), isDeclaration);
  ASSERT_TRUE(atSix);
  EXPECT_EQ(nsRange(*atSix), (NSRange{6, 6}));  // the node starting at p, not the one ending there

  const auto acrossBoth = tree.smallestNode(CursorRange({0, 2}, {0, 8}), isDeclaration);
  EXPECT_EQ(type(*acrossBoth), "translation_unit");  // no declaration holds both ends: the root

  // With a predicate that accepts every node, the deepest node around the range wins: the
  // identifier "a" at [4, 5), not the declaration around it.
  const auto innermost = tree.smallestNode(CursorRange::cursor({0, 4}), [](TSNode) { return true; });
  EXPECT_EQ(type(*innermost), "identifier");
}

TEST(ASTTreeSmallestNode, APredicateThatNeverHoldsAnswersTheRootAndIsAskedAboutEveryNodeMet) {
  const ASTTree tree = parse("int a;\nint b;\n");
  int asked = 0;
  const auto node = tree.smallestNode(CursorRange::cursor({1, 4}), [&](TSNode) {
    ++asked;
    return false;
  });
  // The root is the fallback when no node is accepted, even though the predicate turned the root
  // down as well.
  EXPECT_EQ(type(*node), "translation_unit");
  // The root, both declarations, then inside the second: "int", "b" and ";".
  EXPECT_EQ(asked, 6);
  // Line -1 cannot be written as a tree-sitter point, so the answer is none and not the root. An
  // accepting predicate does not change that.
  EXPECT_FALSE(tree.smallestNode(CursorRange::cursor({-1, 0}), [](TSNode) { return true; }));
}

// The dump.

TEST(ASTTreeDump, GoldenOfAnInterfaceWithASuperclass) {
  // The text ends with a newline, so the root ends at [2, 0] while the interface node ends after
  // "@end" at [1, 4].
  const ASTTree tree = parse("@interface Foo : Bar\n@end\n");
  const AttributedString dump = tree.dump();
  EXPECT_EQ(dump.text,
            "root: translation_unit [0, 0] - [2, 0]\n"
            "  class_interface [0, 0] - [1, 4]\n"
            "    @interface [0, 0] - [0, 10]\n"
            "    identifier [0, 11] - [0, 14]\n"
            "    : [0, 15] - [0, 16]\n"
            "    superclass: identifier [0, 17] - [0, 20]\n"
            "    @end [1, 0] - [1, 4]\n");
  using Run = AttributedString::Run;
  // Run offsets count from the start of the whole dump. The first line is 6 + 16 + 17 = 39 units
  // with its newline, and two spaces of indentation put "class_interface" at 41. Indentation and
  // positions carry no run.
  const std::vector<Run> runs = {
      {{0, 6}, SystemColor::brown},     // "root: "
      {{6, 16}, SystemColor::blue},     // "translation_unit"
      {{41, 15}, SystemColor::blue},    // "class_interface"
      {{77, 10}, SystemColor::blue},    // "@interface"
      {{109, 10}, SystemColor::blue},   // "identifier"
      {{142, 1}, SystemColor::blue},    // ":"
      {{166, 12}, SystemColor::brown},  // "superclass: "
      {{178, 10}, SystemColor::blue},   // "identifier"
      {{211, 4}, SystemColor::blue},    // "@end"
  };
  EXPECT_EQ(dump.runs, runs);
  // This catches a shifted run without relying on the numbers above: a run that slid off its name
  // would soon cover a bracket or a line break.
  for (const Run& run : dump.runs) {
    const std::string_view text = text::utf16Slice(dump.text, run.range.location, run.range.end());
    EXPECT_EQ(text.find_first_of("[]\n"), std::string_view::npos) << text;
  }
}

TEST(ASTTreeDump, ARootWithOneChildUnderNoFieldHasTwoLines) {
  const AttributedString dump = parse("// c").dump();
  EXPECT_EQ(dump.text, "root: translation_unit [0, 0] - [0, 4]\n  comment [0, 0] - [0, 4]\n");
  // Two runs belong to the root, its "root: " label and its type. The comment node sits under no
  // field, so it adds only the run for its type.
  EXPECT_EQ(dump.runs.size(), 3u);
  EXPECT_EQ(dump.runs[2], (AttributedString::Run{{41, 7}, SystemColor::blue}));
}

TEST(ASTTreeDump, CharactersAreUTF16Columns) {
  // "é" is one UTF-16 unit, "😀" two.
  const AttributedString dump = parse("/* é😀 */ int x;").dump();
  EXPECT_NE(dump.text.find("  comment [0, 0] - [0, 9]\n"), std::string::npos) << dump.text;
  EXPECT_NE(dump.text.find("declarator: identifier [0, 14] - [0, 15]\n"), std::string::npos) << dump.text;
}

// The sequences.

TEST(ASTNodeChildrenSequence, YieldsEveryChildInIndexOrder) {
  const ASTTree tree = parse("int a;");
  const auto declaration = find(tree, "declaration");
  ASSERT_TRUE(declaration);
  std::vector<std::string> types;
  std::vector<std::uint32_t> indexes;
  auto iterator = ASTNodeChildrenSequence(*declaration).makeIterator();
  while (true) {
    // The index is read before next() because it names the child about to be returned; afterwards
    // it would already point past that child.
    const std::uint32_t index = iterator.index();
    const auto child = iterator.next();
    if (!child) break;
    indexes.push_back(index);
    types.push_back(type(*child));
    EXPECT_TRUE(ts_node_eq(*child, ts_node_child(*declaration, index)));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"primitive_type", "identifier", ";"}));
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2}));

  const auto leaf = find(tree, "identifier");
  // A node without children gives a sequence that is at its end from the start.
  EXPECT_EQ(ASTNodeChildrenSequence(*leaf).begin(), std::default_sentinel);
}

TEST(ASTNodeChildrenSequence, NamesEachChildsFieldFromTheCursor) {
  const ASTTree tree = parse("@interface Foo : Bar\n@end\n");
  const auto interface = find(tree, "class_interface");
  std::vector<std::string> fields;
  const ASTNodeChildrenSequence children(*interface);
  for (auto child = children.begin(); child != children.end(); ++child) {
    // fieldName() is null for a child under no field, and a std::string must not be built from
    // null, so "-" takes its place.
    fields.push_back(child.fieldName() ? child.fieldName() : "-");
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"-", "-", "-", "superclass", "-"}));
}

TEST(CursorDeepFirstSearch, OnAnInnerNodeYieldsItAndItsDescendantsOnly) {
  const ASTTree tree = parse("int a;\nint b = 1;\nint c;\n");
  const auto second = ts_node_child(*tree.rootNode(), 1);
  // A cursor cannot leave the node it was started on, so the walk ends after the second
  // declaration's ";" and reaches neither "int a;" nor "int c;".
  TreeCursor cursor(second);
  std::vector<std::string> types;
  for (const TSNode& node : deepFirstSearch(cursor, [](const TSNode&) { return false; }))
    types.push_back(type(node));
  EXPECT_EQ(types, (std::vector<std::string>{"declaration", "primitive_type", "init_declarator", "identifier",
                                             "=", "number_literal", ";"}));
}

TEST(CursorDeepFirstSearch, ASkippedNodeIsYieldedButNotEntered) {
  const ASTTree tree = parse("int a;\nint b = 1;\n");
  TreeCursor cursor(*tree.rootNode());
  std::vector<std::string> types;
  // Only the children of "init_declarator" drop out (the identifier, "=" and the literal). The
  // walk goes on with its sibling ";".
  const auto skipDeclarators = [](const TSNode& node) { return type(node) == "init_declarator"; };
  for (const TSNode& node : deepFirstSearch(cursor, skipDeclarators)) types.push_back(type(node));
  EXPECT_EQ(types,
            (std::vector<std::string>{"translation_unit", "declaration", "primitive_type", "identifier", ";",
                                      "declaration", "primitive_type", "init_declarator", ";"}));
}

// The visitor.

class RecordingVisitor : public ASTTreeVisitor {
 public:
  // Gives the same answer for every node and records both hooks in one list, so the order between
  // visits and posts can be checked, not just the order within each.
  RecordingVisitor(ASTTree tree, ASTTreeVisitorContinueKind answer)
      : ASTTreeVisitor(std::move(tree)), answer_(answer) {}

  ASTTreeVisitorContinueKind visit(TSNode node) override {
    events.push_back("visit " + type(node));
    return answer_;
  }
  void visitPost(TSNode node) override { events.push_back("post " + type(node)); }

  std::vector<std::string> events;

 private:
  ASTTreeVisitorContinueKind answer_;
};

// Counts the calls and hands them on to the base class, so that the base class's own answers steer
// the walk.
class DefaultVisitor : public ASTTreeVisitor {
 public:
  using ASTTreeVisitor::ASTTreeVisitor;
  ASTTreeVisitorContinueKind visit(TSNode node) override {
    ++visits;
    return ASTTreeVisitor::visit(node);
  }
  void visitPost(TSNode node) override {
    ++posts;
    ASTTreeVisitor::visitPost(node);
  }
  int visits = 0;
  int posts = 0;
};

TEST(ASTTreeVisitor, VisitsInPreOrderAndPostsInPostOrder) {
  RecordingVisitor visitor(parse("int a;"), ASTTreeVisitorContinueKind::visitChildren);
  visitor.walk();
  // A node's post comes after the posts of all its children, and a leaf's follows its visit
  // directly.
  EXPECT_EQ(visitor.events,
            (std::vector<std::string>{"visit translation_unit", "visit declaration", "visit primitive_type",
                                      "post primitive_type", "visit identifier", "post identifier", "visit ;",
                                      "post ;", "post declaration", "post translation_unit"}));
}

TEST(ASTTreeVisitor, TheDefaultsVisitOnlyTheRoot) {
  DefaultVisitor visitor(parse("int a; int b;"));
  visitor.walk();
  // The root has two declarations below it, so a count of 1 means the default answer does not
  // enter children. The root still gets its post.
  EXPECT_EQ(visitor.visits, 1);
  EXPECT_EQ(visitor.posts, 1);
}

TEST(ASTTreeVisitor, WithoutATreeNoHookRuns) {
  // The braces matter: with parentheses this line would declare a function instead of a visitor.
  DefaultVisitor visitor{ASTTree()};
  visitor.walk();
  EXPECT_EQ(visitor.visits + visitor.posts, 0);
}

TEST(ASTTreeVisitor, WalkingALeafVisitsItOnceWhateverVisitAnswers) {
  const ASTTree tree = parse("int a;");
  const auto leaf = find(tree, "identifier");
  for (const auto answer :
       {ASTTreeVisitorContinueKind::visitChildren, ASTTreeVisitorContinueKind::skipChildren}) {
    RecordingVisitor visitor(tree, answer);
    // The walk starts at the leaf and must stay on it, so the ";" that follows the identifier in
    // the tree does not appear in the events.
    visitor.walk(*leaf);
    EXPECT_EQ(visitor.events, (std::vector<std::string>{"visit identifier", "post identifier"}));
  }
}

// Input that is deep, long, wide or broken.

TEST(ASTTreeBadInput, AHundredThousandNestedBracesAreWalkedWithoutRecursion) {
  // A walk that used one call frame per level would run out of this small stack, so passing means
  // that parsing, visiting, searching and iterating keep their state elsewhere.
  testing::runWithSmallStack([] {
    const ASTTree tree = parse(nestedBraces(100'000));
    ASSERT_TRUE(tree.rootNode());

    RecordingVisitor visitor(tree, ASTTreeVisitorContinueKind::visitChildren);
    visitor.walk();
    // Each node leaves one visit and one post. A nesting level is three nodes (the block and its
    // two braces), so 100,000 levels give 300,000 nodes plus those of the function head.
    const std::size_t nodes = visitor.events.size() / 2;
    EXPECT_GT(nodes, 300'000u);
    EXPECT_EQ(visitor.events.back(), "post translation_unit");

    // Column 13 + 100,000 is the first closing brace, which belongs to the innermost block, so the
    // search has to go down through every level.
    const auto innermost =
        tree.smallestNode(CursorRange::cursor({0, 13 + 100'000}), [](TSNode) { return true; });
    ASSERT_TRUE(innermost);
    EXPECT_EQ(type(*innermost), "}");

    TreeCursor cursor(*tree.rootNode());
    std::size_t yielded = 0;
    for ([[maybe_unused]] const TSNode& node : deepFirstSearch(cursor, [](const TSNode&) { return false; }))
      ++yielded;
    EXPECT_EQ(yielded, nodes);
  });
}

TEST(ASTTreeBadInput, TheDumpOfADeepTreeKeepsItsOwnStack) {
  // The dump's text grows with the square of the depth (two spaces per level on every line), so the
  // depth here is one that a recursive dump could not reach on this stack, not the largest one.
  testing::runWithSmallStack(
      [] {
        // With three lines per level, 5,000 levels already come to about 75 million characters of
        // indentation. At 100,000 levels it would be about 30 billion.
        const AttributedString dump = parse(nestedBraces(5'000)).dump();
        // The last brace is at 13 + 9,999 = 10,012. It belongs to the outermost block, three
        // levels below the root, hence six spaces; the leading line break makes sure there are no
        // more than six.
        EXPECT_TRUE(dump.text.ends_with("\n" + std::string(2 * 3, ' ') + "} [0, 10012] - [0, 10013]\n"));
        EXPECT_GT(dump.runs.size(), 15'000u);
      },
      128 * 1024);
}

TEST(ASTTreeBadInput, LongWideAndBrokenTextGivesATree) {
  // The NUL case gives its length of 15 explicitly, since a string built from the literal alone
  // would stop at the first NUL and lose "int b;".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100,000 lines",
       testing::numberedLines(100'000, [](std::size_t i) { return "int v" + std::to_string(i) + ";"; })},
      {"one 10 MB line", "int x = " + std::string(10 * 1024 * 1024, '1') + ";"},
      {"ill-formed UTF-8", "int \xFF\xFE = 1;\n@interface \xC3 Foo\n@end\n"},
      {"NUL bytes", std::string("int a;\0\0int b;\n", 15)},
      {"unbalanced braces", "void f(void) {{{ int a;\n}\n@implementation Foo\n- (void)m {\n@end\n}}}}\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const ASTTree tree = parse(text);
    ASSERT_TRUE(tree.rootNode());
    // Even with syntax errors, or with no text at all, the root reaches to the end of the input,
    // so no part of the text lies outside the tree.
    EXPECT_EQ(ts_node_end_byte(*tree.rootNode()) / 2, text::utf16Length(text));
    EXPECT_EQ(tree.source().size(), text::utf16Length(text));
    const auto last = tree.smallestNode(CursorRange::cursor({1 << 30, 0}), [](TSNode) { return true; });
    EXPECT_TRUE(last);  // outside every node: the root
  }
}

}  // namespace
}  // namespace tarvix
