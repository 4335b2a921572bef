// The Swift finder on Swift text: the signature of every scope kind, the scope chain (strict
// containment, six outermost, ties kept in walk order), closures and switch cases by length, the
// imports, the type names of a range and their neighbour sources, and UTF-16 columns after text
// outside ASCII.
#include "SwiftFocusedCodeFinder/SwiftFocusedCodeFinder.h"

#include <gtest/gtest.h>

#include "FocusedCodeFinderTesting/FakeAnalyzer.h"
#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "SwiftSyntax/SwiftSyntax.h"

namespace tarvix {

namespace {

using testing::makeDocument;
using Document = FocusedCodeFinder::Document;

// A caret is a range whose start and end are equal. Lines and characters count from zero.
CursorRange caret(std::int64_t line, std::int64_t character) {
  return {{line, character}, {line, character}};
}

/// The first node of the kind in pre-order.
std::optional<TSNode> firstNode(const ASTTree& tree, SwiftNodeKind kind) {
  // The root is dereferenced unchecked, so the tree must have one. As the first match wins, a test
  // source has to put the node it means ahead of others of the same kind.
  TreeCursor cursor(*tree.rootNode());
  for (const TSNode& node : deepFirstSearch(cursor, [](const TSNode&) { return false; })) {
    if (swiftNodeKind(node) == kind) return node;
  }
  return std::nullopt;
}

// The last three fields are expected results. Scopes without a name of their own, such as closures
// and calls, use a fixed word as their name, for example "closure" or "function call".
struct SignatureCase {
  std::string source;
  SwiftNodeKind kind;
  std::string signature;
  std::string name;
  bool canBeUsedAsCodeRange;
};

TEST(SwiftFocusedCodeFinderTests, SignaturesOfEveryScopeKind) {
  using K = SwiftNodeKind;
  // Line breaks in a type or function header become single spaces, while generic parameters and
  // where clauses are dropped: "func f<U>(_ a: Int,\n     b: String)" starts as "func f(_ a: Int,
  // b: String)". A subscript differs: its break and the following space stay as two spaces, its
  // where clause stays, and its return type goes. An initializer is shown without parameters. The
  // closure and the switch case are no code range here because they are short.
  const std::vector<SignatureCase> cases = {
      {"@MainActor\npublic final class Foo<T>: Bar, Baz where T: P {}", K::classDeclaration,
       "@MainActor public final class Foo: Bar, Baz", "Foo", true},
      {"struct S {}", K::classDeclaration, "struct S", "S", true},
      {"enum E: String, Codable { case a }", K::classDeclaration, "enum E: String, Codable", "E", true},
      {"actor A: Sendable {}", K::classDeclaration, "actor A: Sendable", "A", true},
      {"protocol P: AnyObject { func h() }", K::protocolDeclaration, "protocol P: AnyObject", "P", true},
      {"extension Array: P where Element == Int {}", K::classDeclaration, "extension Array: P", "Array",
       true},
      {"public extension Foo.Bar {}", K::classDeclaration, "public extension Foo.Bar", "Foo.Bar", true},
      {"func f<U>(_ a: Int,\n     b: String) async throws -> [Int] where U: P { [] }", K::functionDeclaration,
       "func f(_ a: Int, b: String) async throws -> [Int]", "f", true},
      {"@objc private static func g() {}", K::functionDeclaration, "@objc private static func g()", "g",
       true},
      {"protocol P { func h() -> Int }", K::protocolFunctionDeclaration, "func h() -> Int", "h", true},
      {"@Published private(set) var x: Int = 1", K::propertyDeclaration, "@Published private(set) var x: Int",
       "x", false},
      {"let y = 2", K::propertyDeclaration, "let y", "y", false},
      {"protocol P { var p: Int { get } }", K::protocolPropertyDeclaration, "var p: Int", "p", false},
      {"var z: String { @inline(__always) get { \"a\" } }", K::computedGetter, "@inline(__always) get", "get",
       true},
      {"var z: String { get { \"\" } set { } }", K::computedSetter, "set", "set", true},
      {"var z = 1 { willSet { } }", K::willsetClause, "willSet", "willSet", true},
      {"var z = 1 { didSet { } }", K::didsetClause, "didSet", "didSet", true},
      {"struct S { public subscript<T>(i: Int,\n j: Int) -> T where T: P { fatalError() } }",
       K::subscriptDeclaration, "public subscript(i: Int,  j: Int)where T: P", "subscript", true},
      {"class C { convenience init(a: Int) {} }", K::initDeclaration, "convenience init", "init", true},
      {"class C { deinit {} }", K::deinitDeclaration, "deinit", "deinit", true},
      {"let c = { x in x }", K::lambdaLiteral, "closure", "closure", false},
      {"foo(1)", K::callExpression, "function call", "function call", false},
      {"switch x {\ncase 1:\n  break\ndefault: break }", K::switchEntry, "case 1:   break", "switch", false},
      {"public macro M(_ v: Int) = #externalMacro(module: \"A\", type: \"B\")", K::macroDeclaration,
       "public macro M", "M", true},
      {"class\nFoo:\nBar {}", K::classDeclaration, "class Foo: Bar", "Foo", true},
  };
  for (const SignatureCase& entry : cases) {
    SCOPED_TRACE(entry.source);
    const Document document = makeDocument(entry.source, "/p/A.swift");
    SwiftFocusedCodeFinder finder(100);
    const auto tree = finder.parseSyntaxTree(document);
    ASSERT_TRUE(tree);
    const auto node = firstNode(*tree, entry.kind);
    ASSERT_TRUE(node);
    // The provider and the converter are built from the same document and tree as the node, since
    // a node's offsets mean nothing in another text.
    const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, *tree);
    const auto info = finder.contextContainingNode(*node, textProvider, rangeConverter);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->signature, entry.signature);
    EXPECT_EQ(info->name, entry.name);
    EXPECT_EQ(info->canBeUsedAsCodeRange, entry.canBeUsedAsCodeRange);
  }
}

TEST(SwiftFocusedCodeFinderTests, OtherNodesHaveNoSignature) {
  const Document document = makeDocument("typealias A = Int\n", "/p/A.swift");
  SwiftFocusedCodeFinder finder(100);
  const auto tree = finder.parseSyntaxTree(document);
  const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, *tree);
  const auto node = firstNode(*tree, SwiftNodeKind::typealiasDeclaration);
  // The node must be found first. Then the empty result below says that this kind is no scope, not
  // that the parse missed it.
  ASSERT_TRUE(node);
  EXPECT_FALSE(finder.contextContainingNode(*node, textProvider, rangeConverter));
}

constexpr std::string_view kNested = R"(import Foundation
@testable import MyModule
import struct Swift.Array

class Outer {
  struct Inner {
    func method() {
      let handler = {
        run {
          value += 1
        }
      }
    }
  }
}
)";

// Runs the collecting step by itself and returns the names innermost first. This shows the whole
// chain, including scopes that findFocusedCode would turn into the code range.
std::vector<std::string> scopeNames(const std::string_view source, const CursorRange& range) {
  const Document document = makeDocument(source, "/p/A.swift");
  SwiftFocusedCodeFinder finder(100);
  const auto tree = finder.parseSyntaxTree(document);
  const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, *tree);
  const auto info = finder.collectContextNodes(document, *tree, range, textProvider, rangeConverter);
  std::vector<std::string> names;
  for (const TSNode& node : info.nodes) {
    // The result is used unchecked: collectContextNodes must return just nodes for which
    // contextContainingNode has an answer.
    names.push_back(finder.contextContainingNode(node, textProvider, rangeConverter)->name);
  }
  return names;
}

// With a limit of six, the scope left out is the innermost one, the closure passed to run,
// although it is nearest to the caret.
TEST(SwiftFocusedCodeFinderTests, SevenNestedScopesGiveTheSixOutermostInnermostFirst) {
  // Class, struct, method, variable, its closure, the call of run and run's closure: seven.
  EXPECT_EQ(scopeNames(kNested, caret(9, 12)),
            (std::vector<std::string>{"function call", "closure", "handler", "method", "Inner", "Outer"}));
}

TEST(SwiftFocusedCodeFinderTests, ImportsAreReportedWhereverTheyAre) {
  const Document document = makeDocument(kNested, "/p/A.swift");
  const CodeContext context = SwiftFocusedCodeFinder(100).findFocusedCode(document, caret(9, 12));
  EXPECT_EQ(context.imports, (std::vector<std::string>{"Foundation", "MyModule", "Swift.Array"}));
  EXPECT_TRUE(context.includes.empty());
}

TEST(SwiftFocusedCodeFinderTests, ARangeStartingAtAScopesFirstTokenIsNotInsideIt) {
  constexpr std::string_view source = "struct S {\n  func f() {\n    x()\n  }\n}\n";
  EXPECT_EQ(scopeNames(source, caret(1, 2)), (std::vector<std::string>{"S"}));
  EXPECT_EQ(scopeNames(source, caret(1, 3)), (std::vector<std::string>{"f", "S"}));
}

// Both calls start at column 8. The inner one ends at 15 and the outer one at 18, so a caret at 17
// is in the outer call alone and a caret at 13 is in both.
TEST(SwiftFocusedCodeFinderTests, ScopesStartingAtTheSameOffsetKeepWalkOrder) {
  // The callee of the outer call is itself a call: both start at "make".
  EXPECT_EQ(scopeNames("let v = make(1)(2)\n", caret(0, 17)),
            (std::vector<std::string>{"function call", "v"}));
  EXPECT_EQ(scopeNames("let v = make(1)(2)\n", caret(0, 13)),
            (std::vector<std::string>{"function call", "function call", "v"}));
}

// Each line is a plain call, so the body adds length without adding a closure, a variable or
// another case that could become the focused scope.
std::string body(std::size_t lines) {
  return testing::numberedLines(lines, [](std::size_t) { return "    step()"; });
}

TEST(SwiftFocusedCodeFinderTests, ClosuresAndSwitchCasesAreCodeRangesFrom81Lines) {
  struct Case {
    std::string source;
    std::int64_t firstLine;
    bool usable;
  };
  // A closure of n lines: the opening line, n - 2 body lines, the closing line.
  const auto closure = [](std::size_t lines) {
    return "func f() {\n  let c = {\n" + body(lines - 2) + "  }\n}\n";
  };
  const auto switchCase = [](std::size_t lines) {
    return "func f() {\n  switch x {\n  case 1:\n" + body(lines - 1) + "  }\n}\n";
  };
  const std::vector<Case> cases = {
      {closure(80), 1, false}, {closure(81), 1, true}, {switchCase(80), 2, false}, {switchCase(81), 2, true}};
  for (const Case& entry : cases) {
    const Document document = makeDocument(entry.source, "/p/A.swift");
    const CodeContext context = SwiftFocusedCodeFinder(1000).findFocusedCode(document, caret(10, 6));
    // Usable: the closure or case is the focused scope; otherwise the whole function is.
    EXPECT_EQ(context.smallestContextRange.start.line, entry.usable ? entry.firstLine : 0)
        << entry.source.size();
  }
}

TEST(SwiftFocusedCodeFinderTests, CallsAndVariablesStandInTheChainButAreNoCodeRange) {
  constexpr std::string_view source =
      "struct S {\n  func f() {\n    let v = build(\n      1\n    )\n  }\n}\n";
  SwiftFocusedCodeFinder finder(100);
  // A caret: the function is the code range, the struct the chain.
  const CodeContext atCaret = finder.findFocusedCode(makeDocument(source), caret(3, 6));
  EXPECT_EQ(atCaret.smallestContextRange, (CursorRange{{1, 2}, {5, 3}}));
  ASSERT_EQ(atCaret.scopeContexts().size(), 1u);
  EXPECT_EQ(atCaret.scopeContexts()[0].signature, "struct S");
  // A selection: every enclosing scope is in the chain, the call and the variable included.
  const CodeContext selected = finder.findFocusedCode(makeDocument(source), {{3, 6}, {3, 7}});
  std::vector<std::string> signatures;
  for (const FocusedScope& scope : selected.scopeContexts()) signatures.push_back(scope.signature);
  // scopeContexts lists the outermost scope first, the reverse of the order in which
  // collectContextNodes returns its nodes.
  EXPECT_EQ(signatures, (std::vector<std::string>{"struct S", "func f()", "let v", "function call"}));
}

TEST(SwiftFocusedCodeFinderTests, AScopeAfterTextOutsideAsciiOnItsLineIsFound) {
  // "名字" is two UTF-16 units but six UTF-8 bytes: byte columns would put the caret past the body.
  constexpr std::string_view source = "let 名字 = 1; struct S { func f() { go() } }\n";
  // The size of a UTF-16 literal gives the column directly, so nobody has to count by hand. It is
  // 37 here, where the same text has 41 UTF-8 bytes.
  const std::int64_t insideCall =
      static_cast<std::int64_t>(std::u16string_view(u"let 名字 = 1; struct S { func f() { go(").size());
  const Document document = makeDocument(source, "/p/A.swift");
  const CodeContext context = SwiftFocusedCodeFinder(100).findFocusedCode(document, caret(0, insideCall));
  ASSERT_EQ(context.scopeContexts().size(), 1u);
  EXPECT_EQ(context.scopeContexts()[0].signature, "struct S");
  const std::int64_t funcStart =
      static_cast<std::int64_t>(std::u16string_view(u"let 名字 = 1; struct S { ").size());
  // The start has to be converted back to UTF-16 as well: "func" is at column 23, while its byte
  // offset is 27.
  EXPECT_EQ(context.smallestContextRange.start, (CursorPosition{0, funcStart}));
  // The focused code takes the whole line, although the range itself starts in the middle of it.
  EXPECT_EQ(context.focusedCode, std::string(source));
}

struct IdentifierCase {
  std::string source;
  CursorRange range;
  std::vector<std::string> symbols;
};

TEST(SwiftFocusedCodeFinderTests, IdentifierTypesOfARange) {
  // The end lies far below the last line of each source, so this range also shows that an end past
  // the text is accepted.
  const CursorRange all{{0, 0}, {100, 0}};
  // Names come in order of first appearance and without repeats. Standard types such as String,
  // Set and Array are left out, but their generic arguments are still visited, which is how Foo
  // and Bar come out of "Swift.Array<Foo<Bar>>". The qualifier "Swift" is kept, and an import is
  // no type. In "let a: Foo" the type starts at column 7, so a range from 7 misses it and one from
  // 6 has it.
  const std::vector<IdentifierCase> cases = {
      {"let a: Foo = Foo()\nlet b: Bar\n", all, {"Foo", "Bar"}},
      {"let a: String\nlet b: Int\nlet c: [Double]\nlet d: Set<Any>\n", all, {}},
      {"let a: Foo\nlet b: Foo\nlet c: Baz\n", all, {"Foo", "Baz"}},
      {"var q: Swift.Array<Foo<Bar>>\n", all, {"Swift", "Foo", "Bar"}},
      {"class C: Base, Proto {}\n", all, {"Base", "Proto"}},
      {"func f(a: Model) -> Result<View, Failure> {}\n", all, {"Model", "Result", "View", "Failure"}},
      // A type starting exactly at the range's start is not inside it.
      {"let a: Foo\n", {{0, 7}, {1, 0}}, {}},
      {"let a: Foo\n", {{0, 6}, {1, 0}}, {"Foo"}},
      {"import Foo\nlet a: Bar\n", all, {"Bar"}},
  };
  for (const IdentifierCase& entry : cases) {
    SCOPED_TRACE(entry.source);
    const Document document = makeDocument(entry.source, "/p/A.swift");
    SwiftFocusedCodeFinder finder(100);
    const auto tree = finder.parseSyntaxTree(document);
    const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, *tree);
    EXPECT_EQ(finder.collectIdentifierTypes(document, *tree, entry.range, textProvider, rangeConverter),
              entry.symbols);
  }
}

TEST(SwiftFocusedCodeFinderTests, NeighbourSourcesComeFromTheAnalyzerExceptForTheDocumentItself) {
  // The test keeps its own pointer to the analyzer it gives to the finder, so that it can read the
  // recorded lookups afterwards.
  auto analyzer = std::make_shared<FakeAnalyzer>();
  analyzer->declare("Model", "/project/Model.swift", "struct Model {\n  var id: Int\n}");
  // Local is declared in the same path as the document below. That match is what must keep it out
  // of the neighbour sources.
  analyzer->declare("Local", "/project/Here.swift", "struct Local {}");
  const Document document =
      makeDocument("struct Local {}\nlet m: Model\nlet l: Local\nlet u: Unknown\n", "/project/Here.swift");
  ActiveDocumentNeighborSourceContext active;
  active.projectURL = "/project";
  const NeighborSourceContext found =
      SwiftFocusedCodeFinder(200, analyzer).findNeighborSource(active, document, {{0, 0}, {10, 0}});
  ASSERT_EQ(found.context.size(), 1u);
  EXPECT_EQ(found.context[0].name, "Model");
  EXPECT_EQ(found.context[0].signature, "struct Model {\n  var id: Int\n}");
  // Local is looked up like the others and dropped afterwards, because its file is known only from
  // the answer. Unknown is looked up too and simply adds nothing.
  EXPECT_EQ(analyzer->lookedUpSymbols(), (std::vector<std::string>{"Model", "Local", "Unknown"}));
  EXPECT_EQ(analyzer->preparedProjectPaths().front(), "/project");
}

TEST(SwiftFocusedCodeFinderTests, BrokenTextStillGivesAnAnswer) {
  // The caret at column 1 is already past the end of the empty source, so this also covers a
  // position outside the text.
  for (const std::string_view source : {"", "class {", "func f( { let x: = }", "}}}}"}) {
    const CodeContext context =
        SwiftFocusedCodeFinder(100).findFocusedCode(makeDocument(source), caret(0, 1));
    EXPECT_NE(context.scope.kind(), CodeContext::Scope::Kind::scope) << source;
  }
}

TEST(SwiftFocusedCodeFinderTests, DeeplyNestedTextDoesNotExhaustTheStack) {
  std::string source = "let v = ";
  for (int i = 0; i < 3000; ++i) source += "f(";
  for (int i = 0; i < 3000; ++i) source += ")";
  // A walk that called itself once per nesting level would run out of this stack at 3000 levels.
  testing::runWithSmallStack([&] {
    const CodeContext context =
        SwiftFocusedCodeFinder(100).findFocusedCode(makeDocument(source), {{0, 3000}, {0, 3001}});
    // The calls start at columns 8, 10, 12 and so on, so 1496 of them start before column 3000 and
    // contain the selection, plus the variable. The limit still cuts the chain to six.
    EXPECT_EQ(context.scopeContexts().size(), 6u);
  });
}

}  // namespace
}  // namespace tarvix
