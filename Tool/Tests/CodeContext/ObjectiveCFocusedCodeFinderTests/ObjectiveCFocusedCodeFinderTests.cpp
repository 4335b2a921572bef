// The Objective-C finder on Objective-C, C and Objective-C++ text: scopes and their signatures,
// includes and imports, the type names of a range and their neighbour sources, a grammar tree-sitter
// refuses, and input that is deep, long, wide, broken or out of range.
#include "ObjectiveCFocusedCodeFinder/ObjectiveCFocusedCodeFinder.h"

#include <gtest/gtest.h>

#include <array>

#include "FocusedCodeFinderTesting/FakeAnalyzer.h"
#include "FocusedCodeFinderTesting/FinderFixtures.h"
#include "Foundation/Text.h"

namespace tarvix {

namespace {

using testing::makeDocument;
using Document = FocusedCodeFinder::Document;

constexpr std::string_view kFixture = R"(#import <Foundation/Foundation.h>
#import "Local.h"
#include <stdio.h>
@import UIKit;
@import Foundation.NSString;
#ifdef DEBUG
#include "debug.h"
void debugOnly(void) {
  int inDebug = 0;
}
#endif

@protocol P <NSObject>
- (void)req;
@end

@interface Foo : Bar <P>
@property int x;
- (void)run;
@end

@interface Foo (Extras)
- (void)extra;
@end

@interface Gen<T> : NSObject
@end

typedef struct Point {
  int x;
  int y;
} Point;

struct { int anonymous; };

@implementation Foo
- (void)doThing:(int)a
           with:(NSString *)b {
  MyView *v = nil;
  int local = a;
}
+ (int)count { return 1; }
@end

int main(int argc, char **argv) {
  return 0;
}
)";

/// Where `needle` starts in the document (its `occurrence`-th appearance), plus `offset` characters.
CursorPosition positionOf(const Document& document, std::string_view needle, std::int64_t offset = 0,
                          int occurrence = 1) {
  // Searches line by line, so the needle cannot span a line break, and several appearances in one
  // line count once.
  for (std::size_t line = 0; line < document.lines.size(); ++line) {
    const std::size_t found = document.lines[line].find(needle);
    // The counter drops only on lines that hold the needle, since the first test short-circuits:
    // with occurrence 4, three such lines are passed and the fourth is taken.
    if (found == std::string::npos || --occurrence > 0) continue;
    // The search answers a byte index, while cursor characters here are UTF-16 units, so the text
    // before the needle is measured again.
    const auto character =
        static_cast<std::int64_t>(text::utf16Length(document.lines[line].substr(0, found)));
    return {static_cast<std::int64_t>(line), character + offset};
  }
  // Fails the test without stopping it; the caller goes on with a default position.
  ADD_FAILURE() << "no " << needle;
  return {};
}

/// The end of the line after the one holding `needle`, without its line ending.
CursorPosition endOfLineAfter(const Document& document, std::string_view needle) {
  // That next line must exist, as it is indexed without a check. Called with a body's last
  // statement, this gives the position just after the closing brace.
  const std::int64_t line = positionOf(document, needle).line + 1;
  const std::string& text = document.lines[static_cast<std::size_t>(line)];
  return {line, static_cast<std::int64_t>(text::utf16Length(text)) - (text.ends_with("\n") ? 1 : 0)};
}

std::vector<FocusedScope> scopesOf(const CodeContext& context) {
  return context.scopeContexts();
}

std::vector<std::string> signaturesOf(const CodeContext& context) {
  std::vector<std::string> signatures;
  for (const FocusedScope& scope : context.scopeContexts()) signatures.push_back(scope.signature);
  return signatures;
}

class ObjectiveCFinderTest : public ::testing::Test {
 protected:
  // A caret picks a scope to focus, and that scope leaves the chain; use selectionAt to see it
  // listed.
  CodeContext caretAt(std::string_view needle, std::int64_t offset = 0) const {
    return finder.findFocusedCode(document, CursorRange::cursor(positionOf(document, needle, offset)));
  }
  /// A selection of the needle's first character: every scope around it is in the chain.
  CodeContext selectionAt(std::string_view needle, std::int64_t offset = 0) const {
    const CursorPosition start = positionOf(document, needle, offset);
    return finder.findFocusedCode(document, CursorRange(start, {start.line, start.character + 1}));
  }

  const Document document = makeDocument(kFixture);
  const ObjectiveCFocusedCodeFinder finder{100};
};

// Signatures.

TEST_F(ObjectiveCFinderTest, ContainerSignaturesKeepTheHeaderUpToTheNameWithSuperclassAndProtocols) {
  const std::pair<std::string_view, FocusedScope> cases[] = {
      {"@property", {"@interface Foo: Bar<P>", "Foo", {}}},
      {"- (void)extra", {"@interface Foo (Extras)", "Foo", {}}},
      {"- (void)req", {"@protocol P<NSObject>", "P", {}}},
      {"@end", {"@interface Gen<T>: NSObject", "Gen", {}}},
  };
  for (const auto& [needle, expected] : cases) {
    SCOPED_TRACE(needle);
    // "@end" first closes P, then Foo, then the Extras category; the fourth closes Gen<T>, which
    // has no members to select. Its first character still lies inside the container, whose range
    // ends after "@end".
    const CursorPosition start = positionOf(document, needle, 0, needle == "@end" ? 4 : 1);
    const CodeContext context =
        finder.findFocusedCode(document, CursorRange(start, {start.line, start.character + 1}));
    ASSERT_EQ(context.scopeContexts().size(), 1u);
    EXPECT_EQ(context.scopeContexts()[0].signature, expected.signature);
    EXPECT_EQ(context.scopeContexts()[0].name, expected.name);
  }
}

TEST(ObjectiveCFinderSignatures, ContainerShapesOfTheGrammar) {
  // Signatures are rebuilt, not copied: the space before the colon goes, protocols follow without
  // a space, an empty category loses its parentheses, and a named category moves to the end, so
  // "NSArray<T> (Cat) <P>" becomes "NSArray<T><P> (Cat)". A comment before the superclass stays.
  const std::pair<std::string_view, FocusedScope> cases[] = {
      {"@interface B : C<NSString *> <P>\n- (void)m;\n@end\n", {"@interface B: C<NSString *><P>", "B", {}}},
      {"@interface Foo ()\n- (void)m;\n@end\n", {"@interface Foo", "Foo", {}}},
      {"@interface NSArray<T> (Cat) <P>\n- (void)m;\n@end\n",
       {"@interface NSArray<T><P> (Cat)", "NSArray", {}}},
      {"@implementation Foo (Cat)\n- (void)m {}\n@end\n", {"@implementation Foo (Cat)", "Foo", {}}},
      {"@implementation Foo : Base\n- (void)m {}\n@end\n", {"@implementation Foo: Base", "Foo", {}}},
      {"@protocol Q\n- (void)m;\n@end\n", {"@protocol Q", "Q", {}}},
      {"@interface Foo : /* base */ Bar\n- (void)m;\n@end\n", {"@interface Foo: /* base */ Bar", "Foo", {}}},
  };
  const ObjectiveCFocusedCodeFinder finder(100);
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto scopes =
        finder.findFocusedCode(makeDocument(text), CursorRange({1, 0}, {1, 1})).scopeContexts();
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].signature, expected.signature);
    EXPECT_EQ(scopes[0].name, expected.name);
  }
}

TEST_F(ObjectiveCFinderTest, ATypedefStructIsOneScopeNamedByTheStruct) {
  const CodeContext context = caretAt("int y;");
  EXPECT_EQ(context.scope, CodeContext::Scope::file());
  // The offset 8 is the length of "} Point;", so the range takes in the typedef's semicolon.
  const CursorRange typedefRange{positionOf(document, "typedef struct"), positionOf(document, "} Point;", 8)};
  EXPECT_EQ(context.smallestContextRange, typedefRange);
  EXPECT_EQ(context.focusedCode, "typedef struct Point {\n  int x;\n  int y;\n} Point;\n");

  const CodeContext selected = selectionAt("int y;");
  // The struct inside the typedef is not listed a second time: the outer node gives the range and
  // the signature, the inner one the name.
  EXPECT_EQ(scopesOf(selected), (std::vector<FocusedScope>{{"typedef struct Point", "Point", typedefRange}}));
}

// The grammar reads NS_ENUM and NS_OPTIONS as a macro type and breaks their bodies up (into an error
// node and a compound statement once an enumerator has a value); the finder reads them as enums.
TEST(ObjectiveCFinderEnumMacros, NSEnumAndNSOptionsAreScopesNamedByTheirSecondArgument) {
  // The bodies cover bare enumerators, given values and shift expressions, and the function at the
  // end shows that the text after them is still read.
  constexpr std::string_view kEnums = R"(#import <Foundation/Foundation.h>
typedef NS_ENUM(NSInteger, Mode) {
  ModeA,
  ModeB
};
typedef NS_ENUM(NSInteger, Level) {
  LevelLow = 0,
  LevelHigh = 1,
};
typedef NS_OPTIONS(unsigned long, Flags) {
  FlagA = 1 << 0,
  FlagB = 1 << 1,
};
// NS_ENUM(NSInteger, Commented) in a comment stays a comment.
int after(void) {
  return 0;
}
)";
  const Document document = makeDocument(kEnums);
  const ObjectiveCFocusedCodeFinder finder(100);
  const auto scopesAround = [&](std::string_view needle) {
    const CursorPosition start = positionOf(document, needle);
    return scopesOf(finder.findFocusedCode(document, CursorRange(start, {start.line, start.character + 1})));
  };
  struct Case {
    std::string_view inside;
    std::string_view signature;
    std::string_view name;
    std::string_view first;
    std::string_view last;
  };
  const Case cases[] = {
      {"ModeB", "typedef NS_ENUM(NSInteger, Mode)", "Mode", "typedef NS_ENUM(NSInteger, Mode)", "};"},
      {"LevelHigh", "typedef NS_ENUM(NSInteger, Level)", "Level", "typedef NS_ENUM(NSInteger, Level)", "};"},
      {"FlagB", "typedef NS_OPTIONS(unsigned long, Flags)", "Flags", "typedef NS_OPTIONS", "};"},
  };
  for (const Case& c : cases) {
    const CursorPosition first = positionOf(document, c.first);
    // The typedef ends at its semicolon: the first "};" after its first line.
    CursorPosition last{};
    // Starting at the typedef's own line matters, because "};" closes all three enums and a search
    // from the top would stop at the first. Character 2 is just past the semicolon. If nothing
    // matched, the end would stay at its default and the comparison would fail.
    for (std::size_t line = static_cast<std::size_t>(first.line); line < document.lines.size(); ++line) {
      if (document.lines[line].starts_with(c.last)) {
        last = {static_cast<std::int64_t>(line), 2};
        break;
      }
    }
    EXPECT_EQ(scopesAround(c.inside),
              (std::vector<FocusedScope>{
                  {std::string(c.signature), std::string(c.name), CursorRange(first, last)}}))
        << c.inside;
  }
  EXPECT_EQ(scopesAround("return 0"), (std::vector<FocusedScope>{{"int after(void)",
                                                                  "after",
                                                                  {positionOf(document, "int after"),
                                                                   endOfLineAfter(document, "return 0;")}}}))
      << "the rewritten macros leave every later offset where it was";
}

TEST_F(ObjectiveCFinderTest, ACaretInAMethodOfAnImplementationFocusesTheMethod) {
  const CodeContext context = caretAt("MyView");
  // Both ranges end on the line after the needle: "@end" at character 4 for the class, the closing
  // brace at character 1 for the method.
  const CursorRange implementation{positionOf(document, "@implementation Foo"),
                                   endOfLineAfter(document, "+ (int)count")};
  const CursorRange method{positionOf(document, "- (void)doThing"),
                           endOfLineAfter(document, "int local = a;")};
  EXPECT_EQ(scopesOf(context), (std::vector<FocusedScope>{{"@implementation Foo", "Foo", implementation}}));
  EXPECT_EQ(context.contextRange, implementation);
  EXPECT_EQ(context.smallestContextRange, method);
  EXPECT_EQ(context.focusedRange, method);
  // Focused code is made of whole lines, so it has the newline after the brace although the range
  // stops before it.
  EXPECT_EQ(
      context.focusedCode,
      "- (void)doThing:(int)a\n           with:(NSString *)b {\n  MyView *v = nil;\n  int local = a;\n}\n");
  // Quoted and bracketed imports keep their delimiters, modules lose the keyword and the
  // semicolon, and both kinds share one list in file order.
  EXPECT_EQ(context.imports, (std::vector<std::string>{"<Foundation/Foundation.h>", "\"Local.h\"", "UIKit",
                                                       "Foundation.NSString"}));
  EXPECT_EQ(context.includes, std::vector<std::string>{"<stdio.h>"});  // not the one under #ifdef
}

TEST_F(ObjectiveCFinderTest, AMethodsSignatureIsItsHeaderOnOneLineAndItsNameTheSelector) {
  const CodeContext context = selectionAt("MyView");
  const std::vector<FocusedScope> scopes = scopesOf(context);
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].signature, "@implementation Foo");
  // The line break becomes one space and the indentation stays: 1 + 11 gives the 12 spaces before
  // "with:".
  EXPECT_EQ(scopes[1].signature, "- (void)doThing:(int)a            with:(NSString *)b");
  // The name keeps the parameters and the line break, so it is the header's text after the return
  // type and not the bare selector doThing:with:.
  EXPECT_EQ(scopes[1].name, "doThing:(int)a\n           with:(NSString *)b");

  const auto count = scopesOf(selectionAt("return 1"));
  ASSERT_EQ(count.size(), 2u);
  EXPECT_EQ(count[1].signature, "+ (int)count");
  EXPECT_EQ(count[1].name, "count");
}

TEST_F(ObjectiveCFinderTest, TheScopeNodesRunInnermostFirst) {
  // The nodes collected below point into this tree, so it must outlive them. Dereferencing
  // requires that the fixture parses.
  const ASTTree tree = *finder.parseSyntaxTree(document);
  const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, tree);
  const auto info = finder.collectContextNodes(
      document, tree, CursorRange::cursor(positionOf(document, "MyView")), textProvider, rangeConverter);
  ASSERT_EQ(info.nodes.size(), 2u);
  // ts_node_type returns a C string; wrapping it makes the comparison one of text and not of
  // pointers.
  EXPECT_EQ(std::string(ts_node_type(info.nodes[0])), "method_definition");
  EXPECT_EQ(std::string(ts_node_type(info.nodes[1])), "class_implementation");
}

TEST_F(ObjectiveCFinderTest, FunctionsAndNamelessStructs) {
  const auto function = scopesOf(selectionAt("return 0"));
  EXPECT_EQ(function, (std::vector<FocusedScope>{
                          {"int main(int argc, char **argv)",
                           "main",
                           {positionOf(document, "int main"), endOfLineAfter(document, "return 0;")}}}));
  // The struct has no tag, so its signature is cut to the keyword and the name falls back to
  // "N/A".
  const auto anonymous = scopesOf(selectionAt("anonymous;"));
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].signature, "struct");
  EXPECT_EQ(anonymous[0].name, "N/A");
}

TEST(ObjectiveCFinderNames, AFunctionWhoseDeclaratorHasNoDeclaratorIsNamedNA) {
  // An old-style definition's declarator is a plain identifier.
  const Document document =
      makeDocument("void f {\n  return;\n}\nint (*pick(void))(int) {\n  return 0;\n}\n");
  const ObjectiveCFocusedCodeFinder finder(100);
  const auto select = [&](std::int64_t line) {
    return finder.findFocusedCode(document, CursorRange({line, 2}, {line, 3})).scopeContexts();
  };
  const auto first = select(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "N/A");
  const auto second = select(4);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].signature, "int (*pick(void))(int)");
  // The name is the text of the declarator inside the function's declarator, so for a function
  // returning a function pointer it keeps the parentheses and parameters.
  EXPECT_EQ(second[0].name, "(*pick(void))");
}

// Where the scope walk looks.

TEST_F(ObjectiveCFinderTest, TheEdgesOfAMethodAreOutsideIt) {
  const CursorRange implementation{positionOf(document, "@implementation Foo"),
                                   endOfLineAfter(document, "+ (int)count")};
  // At the method's first character and right after its closing brace, the caret is in the
  // implementation only, which becomes the focused scope.
  for (const CursorPosition caret :
       {positionOf(document, "- (void)doThing"), endOfLineAfter(document, "int local = a;")}) {
    // With the implementation as the focus, nothing is left to enclose it, so the scope is file.
    const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor(caret));
    EXPECT_EQ(context.smallestContextRange, implementation);
    EXPECT_EQ(context.scope, CodeContext::Scope::file());
  }
  // One character further the caret is strictly inside, and the method is the focus again.
  const CodeContext inside = caretAt("- (void)doThing", 1);
  EXPECT_EQ(inside.smallestContextRange.start, positionOf(document, "- (void)doThing"));
  EXPECT_EQ(signaturesOf(inside), std::vector<std::string>{"@implementation Foo"});
}

TEST_F(ObjectiveCFinderTest, AFunctionUnderAConditionalIsNotFound) {
  const CodeContext context = caretAt("inDebug");
  EXPECT_EQ(context.scope, CodeContext::Scope::top());  // the 8-line window
  EXPECT_EQ(context.focusedRange.start.line, 0);
  EXPECT_EQ(context.focusedRange.end.line, 16);
  EXPECT_EQ(context.includes, std::vector<std::string>{"<stdio.h>"});
  EXPECT_EQ(context.imports.size(), 4u);
}

TEST_F(ObjectiveCFinderTest, IncludesAndImportsAreReportedWhateverTheRange) {
  // The three ranges take different routes: a caret in no scope, a selection running past the last
  // line, and a caret inside main.
  for (const CursorRange& range : {CursorRange::zero(), CursorRange({0, 0}, {60, 0}),
                                   CursorRange::cursor(positionOf(document, "return 0"))}) {
    const CodeContext context = finder.findFocusedCode(document, range);
    EXPECT_EQ(context.includes, std::vector<std::string>{"<stdio.h>"});
    EXPECT_EQ(context.imports, (std::vector<std::string>{"<Foundation/Foundation.h>", "\"Local.h\"", "UIKit",
                                                         "Foundation.NSString"}));
  }
}

TEST_F(ObjectiveCFinderTest, AMethodUnderAConditionalInAnImplementationIsNotFound) {
  const Document conditional =
      makeDocument("@implementation Foo\n#if DEBUG\n- (void)m {\n  int a;\n}\n#endif\n@end\n");
  const CodeContext context = finder.findFocusedCode(conditional, CursorRange::cursor({3, 3}));
  EXPECT_EQ(context.smallestContextRange, CursorRange({0, 0}, {6, 4}));  // the implementation itself
  EXPECT_EQ(context.scope, CodeContext::Scope::file());
}

// C and Objective-C++.

TEST(ObjectiveCFinderLanguages, CText) {
  const Document document = makeDocument(
      "#include <stdlib.h>\n#include \"list.h\"\nstruct Node {\n  int value;\n};\n"
      "static int sum(const struct Node *nodes, int count) {\n  int total = 0;\n  return total;\n}\n",
      "/project/list.c");
  const ObjectiveCFocusedCodeFinder finder(100);
  const CodeContext inFunction = finder.findFocusedCode(document, CursorRange::cursor({6, 4}));
  EXPECT_EQ(inFunction.scope, CodeContext::Scope::file());
  EXPECT_EQ(inFunction.smallestContextRange, CursorRange({5, 0}, {8, 1}));
  EXPECT_EQ(inFunction.includes, (std::vector<std::string>{"<stdlib.h>", "\"list.h\""}));
  EXPECT_TRUE(inFunction.imports.empty());
  const auto inStruct = finder.findFocusedCode(document, CursorRange({3, 2}, {3, 5})).scopeContexts();
  // A plain struct ends at its brace, (4, 1), without the semicolon that a typedef takes in.
  EXPECT_EQ(inStruct, (std::vector<FocusedScope>{{"struct Node", "Node", CursorRange({2, 0}, {4, 1})}}));
  const auto selected = finder.findFocusedCode(document, CursorRange({6, 2}, {7, 3})).scopeContexts();
  EXPECT_EQ(selected, (std::vector<FocusedScope>{{"static int sum(const struct Node *nodes, int count)",
                                                  "sum", CursorRange({5, 0}, {8, 1})}}));
}

TEST(ObjectiveCFinderLanguages, ObjectiveCPlusPlusText) {
  const Document document = makeDocument(
      "#import \"Bridge.h\"\n#include <vector>\nnamespace util {\ntemplate <typename T> T twice(T v) { "
      "return v + v; }\n}\n"
      "@implementation Bridge\n- (int)count {\n  std::vector<int> values{1, 2};\n  return "
      "(int)values.size();\n}\n@end\n",
      "/project/Bridge.mm");
  const ObjectiveCFocusedCodeFinder finder(100);
  const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor({8, 4}));
  EXPECT_EQ(context.smallestContextRange, CursorRange({6, 0}, {9, 1}));
  EXPECT_EQ(signaturesOf(context), std::vector<std::string>{"@implementation Bridge"});
  EXPECT_EQ(context.imports, std::vector<std::string>{"\"Bridge.h\""});
  EXPECT_EQ(context.includes, std::vector<std::string>{"<vector>"});
}

// Type names and neighbour sources.

constexpr std::string_view kTypeUses = R"(void use(void) {
  Zed *z;
  MyView *a;
  NSString *b;
  UIView *c;
  CALayer *d;
  CGRect e;
  myValue f;
  A g;
  MyView *h;
}
)";

TEST(ObjectiveCFinderTypeNames, CapitalisedNamesOutsideTheSystemPrefixesEachOnceInOrder) {
  const Document document = makeDocument(kTypeUses);
  const ObjectiveCFocusedCodeFinder finder(100);
  const ASTTree tree = *finder.parseSyntaxTree(document);
  const auto [textProvider, rangeConverter] = finder.createTextProviderAndRangeConverter(document, tree);
  const auto names = [&](CursorRange range) {
    return finder.collectIdentifierTypes(document, tree, range, textProvider, rangeConverter);
  };
  // "Zed" starts exactly at the range's start, so it is not strictly inside.
  EXPECT_EQ(names(CursorRange({1, 2}, {10, 0})), (std::vector<std::string>{"MyView", "A"}));
  // Moving the start back by one character brings "Zed" in. MyView is used on two lines and listed
  // once; myValue and the NS, UI, CA and CG names are left out.
  EXPECT_EQ(names(CursorRange({1, 1}, {10, 0})), (std::vector<std::string>{"Zed", "MyView", "A"}));
  EXPECT_TRUE(names(CursorRange::cursor({2, 4})).empty());
}

TEST(ObjectiveCFinderTypeNames, TheTypeNameRule) {
  // The system prefixes are matched with case: "Ui", "Cg" and "Nib" pass, while "CAT" below fails
  // because it begins with "CA". After the capital, digits and underscores are allowed.
  for (const std::string_view name : {"MyView", "A", "Z9_", "Nib", "Ui", "Cg"})
    EXPECT_TRUE(isObjectiveCTypeName(name)) << name;
  // An ASCII capital must come first, so "_A" and "Über" fail, and so does a name with a hyphen.
  for (const std::string_view name :
       {"NSString", "UIView", "CALayer", "CGRect", "myValue", "", "_A", "My-View", "Über", "NS", "CAT"}) {
    EXPECT_FALSE(isObjectiveCTypeName(name)) << name;
  }
}

class ObjectiveCNeighbourTest : public ::testing::Test {
 protected:
  NeighborSourceContext search(std::int64_t budget, CursorRange range) const {
    // The finder is new for each search while the analyzer is shared, so declarations must be made
    // before the call.
    const ObjectiveCFocusedCodeFinder finder(budget, analyzer);
    return finder.findNeighborSource(active, document, range);
  }

  const Document document = makeDocument(kTypeUses, "/project/Sources/Use.m");
  const std::shared_ptr<FakeAnalyzer> analyzer = std::make_shared<FakeAnalyzer>();
  ActiveDocumentNeighborSourceContext active{"/project", "/project/Sources/Use.m", "Sources/Use.m"};
};

std::string linesOfText(int count) {
  std::string text = "line";
  for (int i = 1; i < count; ++i) text += "\nline";
  return text;
}

TEST_F(ObjectiveCNeighbourTest, ATypeDeclaredElsewhereBringsThatFilesText) {
  analyzer->declare("MyView", "/project/Views/MyView.h", "@interface MyView : UIView\n@end\n");
  // A resolves to the searched document itself and gives no entry. Its declared text differs from
  // the document's, so it is the path that decides.
  analyzer->declare("A", "/project/Sources/Use.m", "the document itself");
  const NeighborSourceContext context = search(200, CursorRange({0, 0}, {11, 0}));
  ASSERT_EQ(context.context.size(), 1u);
  EXPECT_EQ(context.context[0].name, "MyView");
  EXPECT_EQ(context.context[0].signature, "@interface MyView : UIView\n@end\n");
  EXPECT_EQ(context.context[0].occurrence.location.path, "/project/Views/MyView.h");
  EXPECT_EQ(context.document, document);
  // All three names are still looked up, and the project is prepared once for each lookup.
  EXPECT_EQ(analyzer->lookedUpSymbols(), (std::vector<std::string>{"Zed", "MyView", "A"}));
  EXPECT_EQ(analyzer->preparedProjectPaths(), (std::vector<std::string>{"/project", "/project", "/project"}));
}

TEST_F(ObjectiveCNeighbourTest, TheBudgetOf200TakesTheFirstOf150And60And10AndLooksNoFurther) {
  // Zed takes 150 of 200 lines, and MyView would make 210, so the walk ends there; A would have
  // fitted at 160 but is not looked up.
  analyzer->declare("Zed", "/project/Zed.h", linesOfText(150));
  analyzer->declare("MyView", "/project/MyView.h", linesOfText(60));
  analyzer->declare("A", "/project/A.h", linesOfText(10));
  const NeighborSourceContext context = search(200, CursorRange({0, 0}, {11, 0}));
  ASSERT_EQ(context.context.size(), 1u);
  EXPECT_EQ(context.context[0].name, "Zed");
  EXPECT_EQ(analyzer->lookedUpSymbols(), (std::vector<std::string>{"Zed", "MyView"}));
}

TEST_F(ObjectiveCNeighbourTest, AnUnreadableFileOrNoAnalyzerGivesNoEntry) {
  // The lookup finds a path here, but no text can be read from it, so there is nothing to use as a
  // signature.
  analyzer->declareUnreadable("MyView", "/project/Gone.h");
  EXPECT_TRUE(search(200, CursorRange({0, 0}, {11, 0})).context.empty());
  const NeighborSourceContext without =
      ObjectiveCFocusedCodeFinder(200).findNeighborSource(active, document, CursorRange({0, 0}, {11, 0}));
  EXPECT_EQ(without.document, document);
  EXPECT_TRUE(without.context.empty());
}

// A grammar tree-sitter refuses.

class RefusedGrammarFinder : public ObjectiveCFocusedCodeFinder {
 public:
  using ObjectiveCFocusedCodeFinder::ObjectiveCFocusedCodeFinder;
  std::optional<ASTTree> parseSyntaxTree(const Document& document) const override {
    // The zeroed block is read as a TSLanguage with version 0, which tree-sitter does not accept,
    // so the parser gets no usable grammar. It is static so that it outlives the parser, and
    // aligned to 8 bytes because a TSLanguage holds pointers.
    alignas(8) static const std::array<unsigned char, 1024> versionZero{};
    ASTParser parser(ParsableLanguage::objectiveC, reinterpret_cast<const TSLanguage*>(versionZero.data()));
    return parser.parse(document.content);
  }
};

TEST(ObjectiveCFinderRefusedGrammar, NoTreeMeansNoScopes) {
  const Document document = makeDocument(kFixture);
  const auto analyzer = std::make_shared<FakeAnalyzer>();
  // Declared so that a lookup, had one happened, would have given an entry.
  analyzer->declare("MyView", "/elsewhere/MyView.h", "text");
  const RefusedGrammarFinder finder(100, analyzer);
  const CursorPosition caret = positionOf(document, "MyView");

  const CodeContext atCaret = finder.findFocusedCode(document, CursorRange::cursor(caret));
  EXPECT_EQ(atCaret.scope, CodeContext::Scope::top());  // the 8-line window, no imports
  EXPECT_EQ(atCaret.focusedRange.start.line, caret.line - 8);
  EXPECT_TRUE(atCaret.imports.empty() && atCaret.includes.empty());

  const CodeContext selected =
      finder.findFocusedCode(document, CursorRange(caret, {caret.line, caret.character + 2}));
  // The selection still gets its line of code, but with no scopes known its chain is empty.
  EXPECT_EQ(selected.scope, CodeContext::Scope::file());
  EXPECT_EQ(selected.focusedCode, document.lines[static_cast<std::size_t>(caret.line)]);

  EXPECT_TRUE(finder.findNeighborSource({}, document, CursorRange({0, 0}, {60, 0})).context.empty());
  // No type names are collected without a tree, so the analyzer is not asked.
  EXPECT_TRUE(analyzer->lookedUpSymbols().empty());
}

// Input that is deep, long, wide, broken or out of range.

TEST(ObjectiveCFinderBadInput, AHundredThousandNestedBracesInAMethod) {
  // On a small stack, a walk that recursed once per brace would need 100,000 nested calls and
  // overflow, so code that walks the tree must not recurse by depth.
  testing::runWithSmallStack([] {
    const std::size_t levels = 100'000;
    const std::string text = "@implementation Deep\n- (void)m {" + std::string(levels, '{') + " MyType *x; " +
                             std::string(levels, '}') + "}\n@end\n";
    const Document document = makeDocument(text, "/project/Deep.m");
    const auto analyzer = std::make_shared<FakeAnalyzer>();
    analyzer->declare("MyType", "/project/MyType.h", "@interface MyType\n@end\n");
    const ObjectiveCFocusedCodeFinder finder(100, analyzer);
    const auto middle = static_cast<std::int64_t>(11 + levels + 3);

    const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor({1, middle}));
    // The method ends after 11 characters of header, 200,000 braces, 12 characters for " MyType
    // *x; " and its own closing brace: character 200,024.
    EXPECT_EQ(context.smallestContextRange,
              CursorRange({1, 0}, {1, static_cast<std::int64_t>(11 + 2 * levels + 12 + 1)}));
    EXPECT_EQ(signaturesOf(context), std::vector<std::string>{"@implementation Deep"});

    const NeighborSourceContext neighbours =
        finder.findNeighborSource({}, document, CursorRange({0, 0}, {3, 0}));
    ASSERT_EQ(neighbours.context.size(), 1u);
    EXPECT_EQ(neighbours.context[0].name, "MyType");
  });
}

TEST(ObjectiveCFinderBadInput, LongWideBrokenAndOutOfRangeInputGivesAnAnswer) {
  std::string longFile = "@implementation Long\n";
  for (int i = 0; i < 100'000 / 5; ++i) {
    longFile += "- (int)m" + std::to_string(i) + " {\n  Item *item = nil;\n  return 1;\n}\n\n";
  }
  longFile += "@end\n";
  // The text with NUL bytes is given with a length, because a string built from a bare pointer
  // ends at the first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100,000 lines", longFile},
      {"one 10 MB line", "void f(void) { int x = " + std::string(10 * 1024 * 1024, '1') + "; Item *i; }"},
      {"ill-formed UTF-8", "@implementation \xC3 Foo\n- (void)m\xFF {\n  Item *i\xFE;\n}\n@end\n"},
      {"NUL bytes", std::string("@implementation Foo\n- (void)m {\n  Item *i;\0\0\n}\n@end\n", 49)},
      {"unbalanced braces", "@implementation Foo\n- (void)m {{{\n  Item *i;\n@end\nvoid g(void) }}}} {\n"},
      {"an empty document", ""},
  };
  const auto analyzer = std::make_shared<FakeAnalyzer>();
  analyzer->declare("Item", "/project/Item.h", "@interface Item\n@end\n");
  const ObjectiveCFocusedCodeFinder finder(100, analyzer);
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const Document document = makeDocument(text, "/project/Bad.m");
    // Cast before subtracting, so a document without lines would give -1 and not a huge unsigned
    // value.
    const auto lastLine = static_cast<std::int64_t>(document.lines.size()) - 1;
    const auto middle = lastLine / 2;
    // Besides ordinary ranges these lie past the end of a line, past the last line, above the
    // text, in reverse, and at the limit of the type, where adding to a line number without
    // clamping would overflow.
    const CursorRange ranges[] = {
        CursorRange::cursor({middle, 2}),       CursorRange::cursor({middle, 4'000'000}),
        CursorRange({0, 0}, {lastLine, 1}),     CursorRange::cursor({-1, -1}),
        CursorRange::cursor({lastLine + 1, 0}), CursorRange::cursor({huge, huge}),
        CursorRange({huge, 0}, {0, 0}),         CursorRange({-5, 0}, {huge, huge}),
    };
    // Each call parses the whole text: the large texts get the telling ranges only.
    const bool large = text.size() > 1'000'000;
    for (std::size_t index = 0; index < std::size(ranges); ++index) {
      // Of the eight ranges this keeps 0, 3 and 6: the caret in the middle, the one at (-1, -1)
      // and the reversed range. It applies to the 10 MB line and to the 100,000 lines, which are
      // about 1.01 million bytes.
      if (large && index % 3 != 0) continue;
      const CursorRange& range = ranges[index];
      SCOPED_TRACE(::testing::PrintToString(range));
      const CodeContext context = finder.findFocusedCode(document, range);
      // A selection's range is reported as passed in and may run past the text, hence the larger
      // of the two lines as the limit.
      EXPECT_LE(context.focusedRange.end.line, std::max<std::int64_t>(range.end.line, lastLine));
      EXPECT_LE(context.focusedCode.size(), text.size());
      finder.findNeighborSource({}, document, range);
    }
    if (name == "100,000 lines") {
      // (50,001 - 1) / 5 = 10,000, so the caret is on the header of m10000. The blank line between
      // methods is not part of the code.
      const CodeContext context = finder.findFocusedCode(document, CursorRange::cursor({50'001, 3}));
      EXPECT_EQ(context.focusedCode, "- (int)m10000 {\n  Item *item = nil;\n  return 1;\n}\n");
      EXPECT_EQ(signaturesOf(context), std::vector<std::string>{"@implementation Long"});
    }
  }
}

}  // namespace
}  // namespace tarvix
