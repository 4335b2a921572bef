// The Swift finder's hooks, its two visitors and its signature builders; see SwiftFocusedCodeFinder.h.
// The grammar is read only through SwiftSyntax.h.
#include "SwiftFocusedCodeFinder/SwiftFocusedCodeFinder.h"

#include <algorithm>
#include <cstring>

#include "EditorModel/EditorInformation.h"
#include "EditorModel/TextLines.h"
#include "Foundation/Text.h"
#include "SwiftSyntax/SwiftSyntax.h"

namespace tarvix {
namespace {

using K = SwiftNodeKind;
using Kind = ASTTreeVisitorContinueKind;
using TextProvider = SwiftFocusedCodeFinder::TextProvider;
using RangeConverter = SwiftFocusedCodeFinder::RangeConverter;
using NodeInfo = SwiftFocusedCodeFinder::NodeInfo;

// The kinds that become entries in the scope list. Each has a branch in contextContainingNode; a
// kind added here without one would enter the list and then yield no signature.
bool isScopeKind(K kind) {
  switch (kind) {
    case K::classDeclaration:
    case K::protocolDeclaration:
    case K::macroDeclaration:
    case K::functionDeclaration:
    case K::protocolFunctionDeclaration:
    case K::propertyDeclaration:
    case K::protocolPropertyDeclaration:
    case K::computedGetter:
    case K::computedSetter:
    case K::computedModify:
    case K::willsetClause:
    case K::didsetClause:
    case K::subscriptDeclaration:
    case K::initDeclaration:
    case K::deinitDeclaration:
    case K::lambdaLiteral:
    case K::callExpression:
    case K::switchEntry:
      return true;
    default:
      return false;
  }
}

// The scope walk tests these bodies against the range but does not record them. A range that
// touches a type's header is thus kept out of its members, and the bodies take no place in the
// limited scope list.
bool isMemberBlock(K kind) {
  return kind == K::classBody || kind == K::enumClassBody || kind == K::protocolBody;
}

// These kinds are handled before the switch in contextContainingNode because they share one form:
// attributes, then the accessor's keyword.
bool isAccessor(K kind) {
  return kind == K::computedGetter || kind == K::computedSetter || kind == K::computedModify ||
         kind == K::willsetClause || kind == K::didsetClause;
}

/// The UTF-16 text of a node of the visitor's tree.
std::string sourceText(const ASTTree& tree, TSNode node) {
  // Slices the parsed source directly, while the text providers go through the document's lines; a
  // slice that cannot be taken reads as empty.
  return substring(tree.source(), nsRange(node)).value_or("");
}

std::string trimmed(std::string_view text) {
  return std::string(text::trimmingWhitespaceAndNewlines(text));
}

std::string textOf(TSNode node, const TextProvider& textProvider) {
  return textProvider(SwiftTextPosition(node));
}

// Passing two positions as one stretch brings along what lies between the nodes, such as the
// spaces around an arrow.
std::string textOf(CursorPosition start, CursorPosition end, const TextProvider& textProvider) {
  return textProvider(SwiftTextPosition(CursorRange{start, end}));
}

/// The attribute-and-modifier prefix: attributes first, then modifiers, each in source order.
std::string attributeAndModifierPrefix(TSNode node, bool attributesOnly, const TextProvider& textProvider) {
  // Two lists put attributes first even where the source mixes them: "public @objc final" becomes
  // "@objc public final".
  std::vector<TSNode> attributes;
  std::vector<TSNode> modifiers;
  // Modifiers are recognised by the shared ending of their grammar names, such as
  // visibility_modifier, so no list of them has to be maintained here.
  const auto take = [&](TSNode child) {
    if (swiftNodeKind(child) == K::attribute) {
      attributes.push_back(child);
    } else if (ts_node_is_named(child) && std::string_view(ts_node_type(child)).ends_with("_modifier")) {
      modifiers.push_back(child);
    }
  };
  // The items may sit in a modifiers node or directly under the declaration, so both places are
  // read. The search goes no deeper, which keeps the modifiers of nested members out.
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    if (swiftNodeKind(child) == K::modifiers) {
      for (const TSNode modifier : ASTNodeChildrenSequence(child)) take(modifier);
    } else {
      take(child);
    }
  }
  // Used for accessors, whose signature shows their attributes but not their modifiers.
  if (attributesOnly) modifiers.clear();
  std::string prefix;
  for (const auto* list : {&attributes, &modifiers}) {
    for (const TSNode item : *list) {
      if (!prefix.empty()) prefix += ' ';
      prefix += textOf(item, textProvider);
    }
  }
  return prefix;
}

// An empty prefix adds no leading space: "struct A" stays as it is, and "public" makes it "public
// struct A".
std::string joined(const std::string& prefix, const std::string& header) {
  return prefix.empty() ? header : prefix + " " + header;
}

// Commas at either end of a specifier's text are removed and the separators written anew, so the
// spacing in the source does not matter. "struct A" with the specifiers "B," and "C" gives "struct
// A: B, C"; with none, the signature comes back unchanged.
std::string inherited(TSNode node, std::string signature, const TextProvider& textProvider) {
  std::string types;
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    if (swiftNodeKind(child) != K::inheritanceSpecifier) continue;
    const std::string written = textOf(child, textProvider);
    std::string_view type = written;
    while (!type.empty() && type.front() == ',') type.remove_prefix(1);
    while (!type.empty() && type.back() == ',') type.remove_suffix(1);
    if (type.empty()) continue;
    if (!types.empty()) types += ", ";
    types += type;
  }
  return types.empty() ? signature : signature + ": " + types;
}

/// The stretch from the first "(" to the last child before the where clause or the body: a
/// function's parameters, effects and return clause, or a subscript's parameters.
std::optional<CursorRange> parameterStretch(TSNode node, bool throughReturnClause) {
  // Nothing counts until the unnamed "(" sets the start, which leaves generic parameters out;
  // after that each child moves the end forward until a stopping one. "func f<T>(a: A) throws -> B
  // where T: C" gives "(a: A) throws -> B".
  std::optional<CursorPosition> start;
  std::optional<CursorPosition> end;
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    const std::string_view type = ts_node_type(child);
    const K kind = swiftNodeKind(child);
    if (!start) {
      if (!ts_node_is_named(child) && type == "(") start = cursorRange(child).start;
      continue;
    }
    if (kind == K::typeConstraints || kind == K::functionBody || kind == K::computedProperty ||
        kind == K::statements || type == "{") {
      break;
    }
    // A subscript stops at the arrow, so "(i: Int) -> Int" yields "(i: Int)".
    if (!throughReturnClause && type == "->") break;
    end = cursorRange(child).end;
  }
  // The end is set only by a child after the "(", so a node with no parenthesis, or with nothing
  // following it, has no stretch.
  if (!start || !end) return std::nullopt;
  return CursorRange{*start, *end};
}

}  // namespace

// Line breaks become single spaces but indentation stays: a break followed by two spaces leaves
// three. linesTrimmedOntoOneLine is the variant that removes the indentation too.
std::string foldedOntoOneLine(std::string_view text) {
  std::string folded;
  // A flag, not a test for empty text, because an empty first line must still be followed by its
  // space.
  bool first = true;
  for (const std::string_view piece : splitByNewLine(text, false, false)) {
    if (!first) folded += ' ';
    folded += piece;
    first = false;
  }
  return folded;
}

namespace {

/// Each line trimmed, rejoined with one space.
std::string linesTrimmedOntoOneLine(std::string_view text) {
  // Meant for parameter lists written one per line, whose indentation would otherwise end up
  // inside the signature.
  std::string folded;
  bool first = true;
  for (const std::string_view piece : splitByNewLine(text, false, false)) {
    if (!first) folded += ' ';
    folded += text::trimmingWhitespaceAndNewlines(piece);
    first = false;
  }
  return folded;
}

std::int64_t lineCount(const CursorRange& range) {
  return range.end.line - range.start.line + 1;
}

/// The keyword of an accessor: "get", "set", "_modify", "willSet" or "didSet".
std::string accessorSpecifier(TSNode node, const TextProvider& textProvider) {
  // Getters, setters and modify accessors keep the keyword as an unnamed token inside a specifier
  // node, while willSet and didSet are direct children. Taking the first unnamed token passes over
  // named children of the specifier.
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    const K kind = swiftNodeKind(child);
    if (kind == K::getterSpecifier || kind == K::setterSpecifier || kind == K::modifySpecifier) {
      for (const TSNode token : ASTNodeChildrenSequence(child)) {
        if (!ts_node_is_named(token)) return textOf(token, textProvider);
      }
    }
    const std::string_view type = ts_node_type(child);
    if (!ts_node_is_named(child) && (type == "willSet" || type == "didSet"))
      return textOf(child, textProvider);
  }
  return "";
}

std::optional<NodeInfo> typeInfo(TSNode node, const TextProvider& textProvider) {
  const std::string prefix = attributeAndModifierPrefix(node, false, textProvider);
  // The keyword has to be read from the node, because the grammar uses one declaration kind for
  // classes, structs and others.
  const std::string keyword = swiftDeclarationKeyword(node);
  const auto nameNode = swiftDeclarationName(node);
  const std::string name = nameNode ? textOf(*nameNode, textProvider) : "";
  std::string signature = joined(prefix, keyword + " " + name);
  // Folding comes last, so line breaks inside attributes or the inheritance list go as well.
  // Generic parameters and where clauses are not part of the result.
  return NodeInfo{node, foldedOntoOneLine(inherited(node, std::move(signature), textProvider)), name, true};
}

std::optional<NodeInfo> functionInfo(TSNode node, const TextProvider& textProvider) {
  const std::string prefix = attributeAndModifierPrefix(node, false, textProvider);
  const auto nameNode = swiftField(node, "name");
  const std::string name = nameNode ? textOf(*nameNode, textProvider) : "";
  std::string parameters;
  // The stretch holds parameters, effects and return type together. For a function named load with
  // "(", "id: Int" and ")" on separate lines, the signature is "func load( id: Int )". Without a
  // stretch it is just the keyword and the name.
  if (const auto stretch = parameterStretch(node, true)) {
    parameters = linesTrimmedOntoOneLine(trimmed(textOf(stretch->start, stretch->end, textProvider)));
  }
  return NodeInfo{node, joined(prefix, "func " + name + parameters), name, true};
}

// Builds the signature from specifier, name and type, leaving out the initial value and the
// accessors: "let count: Int = 3" gives "let count: Int". The annotation's text brings its own
// colon, so no separator is added before it.
std::optional<NodeInfo> variableInfo(TSNode node, const TextProvider& textProvider) {
  const std::string prefix = attributeAndModifierPrefix(node, false, textProvider);
  std::string specifier;
  std::string pattern;
  std::string annotation;
  const auto patternNode = swiftField(node, "name");
  // The node that holds let or var is looked for directly under the declaration first, then inside
  // the pattern, where a protocol requirement has it.
  auto binding = swiftChild(node, K::valueBindingPattern);
  if (patternNode) {
    if (!binding) binding = swiftChild(*patternNode, K::valueBindingPattern);
    // A requirement's pattern carries the specifier itself: its name is the bound identifier.
    const auto bound = binding ? swiftField(*patternNode, "bound_identifier") : std::nullopt;
    pattern = textOf(bound ? *bound : *patternNode, textProvider);
  }
  // Without a mutability field the whole binding's text serves as the specifier; without a binding
  // it stays empty.
  if (binding) {
    const auto mutability = swiftField(*binding, "mutability");
    specifier = textOf(mutability ? *mutability : *binding, textProvider);
  }
  if (const auto type = swiftChild(node, K::typeAnnotation)) annotation = textOf(*type, textProvider);
  return NodeInfo{node, foldedOntoOneLine(joined(prefix, specifier + " " + pattern + annotation)), pattern,
                  false};
}

std::optional<NodeInfo> subscriptInfo(TSNode node, const TextProvider& textProvider) {
  const std::string prefix = attributeAndModifierPrefix(node, false, textProvider);
  std::string header = "subscript";
  // Passing false stops before the arrow, so the signature of "subscript(index: Int) -> Int" is
  // "subscript(index: Int)".
  if (const auto stretch = parameterStretch(node, false)) {
    header += trimmed(textOf(stretch->start, stretch->end, textProvider));
  }
  if (const auto where = swiftChild(node, K::typeConstraints)) header += textOf(*where, textProvider);
  return NodeInfo{node, foldedOntoOneLine(joined(prefix, header)), "subscript", true};
}

bool isBlank(std::string_view character) {
  return character == " " || character == "\t" || isLineBreak(character);
}

/// The node's range without the blank text the grammar lets a trailing statement list run over
/// (up to the token after it), so that a switch case ends where its last statement does.
CursorRange trimmedRange(TSNode node, const std::vector<std::string>& lines) {
  CursorRange range = cursorRange(node);
  const std::uint32_t count = ts_node_child_count(node);
  // Only a node whose last child is a statement list is trimmed. A block that closes with a brace
  // has the brace as its last child and keeps its range.
  if (count == 0 || swiftNodeKind(ts_node_child(node, count - 1)) != K::statements) return range;
  // The end must not pass the start, and an end line beyond the document stops the loop before the
  // lines are indexed.
  while (range.start < range.end && range.end.line >= 0 &&
         range.end.line < static_cast<std::int64_t>(lines.size())) {
    const std::string& line = lines[static_cast<std::size_t>(range.end.line)];
    if (range.end.character == 0) {
      if (range.end.line == 0) break;
      const std::string& previous = lines[static_cast<std::size_t>(range.end.line - 1)];
      std::size_t length = previous.size();
      while (length > 0 && (previous[length - 1] == '\n' || previous[length - 1] == '\r')) --length;
      // Columns count UTF-16 units, so the line is measured that way and not in bytes; the two
      // differ as soon as it holds a character outside ASCII.
      range.end = {range.end.line - 1,
                   static_cast<std::int64_t>(text::utf16Length(previous.substr(0, length)))};
      continue;
    }
    const auto character = static_cast<std::size_t>(range.end.character);
    // The end is exclusive, so the character to test is the one just before it.
    if (!isBlank(text::utf16Slice(line, character - 1, character))) break;
    --range.end.character;
  }
  return range;
}

}  // namespace

// Gives true for an import even when no path is found in it, so both walks skip its children
// either way and never take part of a module path for something else.
bool SwiftSyntaxVisitor::recordImport(TSNode node) {
  if (swiftNodeKind(node) != K::importDeclaration) return false;
  if (const auto path = swiftChild(node, K::identifier))
    imports.push_back(trimmed(sourceText(tree(), *path)));
  return true;
}

// The scope walk.

ASTTreeVisitorContinueKind SwiftScopeHierarchySyntaxVisitor::visit(TSNode node) {
  const K kind = swiftNodeKind(node);
  // Comes before any range test, so an import the walk reaches is collected wherever it stands
  // relative to the range.
  if (recordImport(node)) return Kind::skipChildren;
  const bool scope = isScopeKind(kind);
  // Other nodes are passed through untested, since a scope may lie anywhere beneath them.
  if (!scope && !isMemberBlock(kind)) return Kind::visitChildren;
  // Tested before adding, so a sixth scope still enters at size 5 and at size 6 the descent stops.
  // Parents are visited before children, so the outermost six are the ones kept.
  if (_scopeHierarchy.size() > 5) return Kind::skipChildren;
  const CursorRange nodeRange = rangeConverter(node);
  if (!(nodeRange.start < range.start && range.end < nodeRange.end)) return Kind::skipChildren;
  if (scope) _scopeHierarchy.push_back(node);
  return Kind::visitChildren;
}

// The type-name walk.

ASTTreeVisitorContinueKind SwiftIdentifierTypeSyntaxVisitor::visit(TSNode node) {
  const K kind = swiftNodeKind(node);
  if (recordImport(node)) return Kind::skipChildren;
  if (kind != K::userType) return Kind::visitChildren;
  // A dotted name is a member type: only its leading identifier counts, with the range of that
  // identifier alone.
  std::vector<TSNode> identifiers;
  for (const TSNode child : ASTNodeChildrenSequence(node)) {
    if (swiftNodeKind(child) == K::typeIdentifier) identifiers.push_back(child);
  }
  // Nothing to record here, but the children may still hold types.
  if (identifiers.empty()) return Kind::visitChildren;
  // A single identifier is measured by the whole node, so "Box<Item>" includes its arguments,
  // while "Outer.Inner" is measured by "Outer" alone.
  const CursorRange nodeRange = rangeConverter(identifiers.size() == 1 ? node : identifiers.front());
  // The reverse of the scope walk's test: the type must lie strictly inside the range, so one that
  // touches an edge is left out.
  if (!(range.start < nodeRange.start && nodeRange.end < range.end)) return Kind::skipChildren;
  std::string name = sourceText(tree(), identifiers.front());
  // Names in _systemClassNames and names already recorded are dropped, so each symbol appears
  // once, in the order first met.
  const bool known =
      std::find(_systemClassNames.begin(), _systemClassNames.end(), name) != _systemClassNames.end() ||
      std::find(_symbols.begin(), _symbols.end(), name) != _symbols.end();
  if (!known) _symbols.push_back(std::move(name));
  // The walk goes on into type arguments: "Box<Item>" records Box and then Item, unless either is
  // already known.
  return Kind::visitChildren;
}

// The hooks.

SwiftFocusedCodeFinder::SwiftFocusedCodeFinder(std::int64_t maxFocusedCodeLineCount,
                                               std::shared_ptr<AnalyzerType> analyzer)
    : BaseKnownLanguageFocusedCodeFinder(maxFocusedCodeLineCount), analyzer_(std::move(analyzer)) {}

std::optional<ASTTree> SwiftFocusedCodeFinder::parseSyntaxTree(
    const FocusedCodeFinder::Document& document) const {
  return parseSwift(document.content);
}

std::pair<SwiftFocusedCodeFinder::TextProvider, SwiftFocusedCodeFinder::RangeConverter>
SwiftFocusedCodeFinder::createTextProviderAndRangeConverter(const FocusedCodeFinder::Document& document,
                                                            const ASTTree&) const {
  // One shared, constant copy of the lines serves both closures. They outlive this call, so they
  // cannot refer to the document, and copying a closure copies just the pointer.
  auto lines = std::make_shared<const std::vector<std::string>>(document.lines);
  // Ranges are trimmed, while the text provider below reads a node by its untrimmed range. The
  // visitors' containment tests and the line counts therefore ignore trailing blanks, but a node's
  // text may include them.
  RangeConverter rangeConverter = [lines](const TSNode& node) { return trimmedRange(node, *lines); };
  TextProvider textProvider = [lines](const SwiftTextPosition& position) {
    const CursorRange range = std::holds_alternative<TSNode>(position)
                                  ? cursorRange(std::get<TSNode>(position))
                                  : std::get<CursorRange>(position);
    return EditorInformation::code(*lines, range, false).code;
  };
  return {std::move(textProvider), std::move(rangeConverter)};
}

SwiftFocusedCodeFinder::ContextInfo SwiftFocusedCodeFinder::collectContextNodes(
    const FocusedCodeFinder::Document& document, const ASTTree& tree, const CursorRange& containingRange,
    const TextProvider&, const RangeConverter& rangeConverter) const {
  SwiftScopeHierarchySyntaxVisitor visitor(tree, document.content, containingRange, rangeConverter);
  visitor.walk();
  std::vector<TSNode> nodes = visitor._scopeHierarchy;
  // Puts the innermost scope first: the collected scopes enclose the same range, so they are
  // nested and a later start means deeper. A type at offset 10, a method at 50 and a closure at 90
  // come out as closure, method, type. The sort is stable, so scopes with an equal start keep the
  // walk's order, outer before inner.
  std::stable_sort(nodes.begin(), nodes.end(), [](const TSNode& lhs, const TSNode& rhs) {
    return nsRange(lhs).location > nsRange(rhs).location;
  });
  return {std::move(nodes), {}, std::move(visitor.imports)};
}

std::optional<SwiftFocusedCodeFinder::NodeInfo> SwiftFocusedCodeFinder::contextContainingNode(
    const TSNode& node, const TextProvider& textProvider, const RangeConverter& rangeConverter) const {
  const K kind = swiftNodeKind(node);
  // Accessors leave before the switch; their keyword serves as the name and also ends the
  // signature, after any attributes.
  if (isAccessor(kind)) {
    const std::string specifier = accessorSpecifier(node, textProvider);
    return NodeInfo{
        node, foldedOntoOneLine(joined(attributeAndModifierPrefix(node, true, textProvider), specifier)),
        specifier, true};
  }
  switch (kind) {
    case K::classDeclaration:
    case K::protocolDeclaration:
      return typeInfo(node, textProvider);
    case K::macroDeclaration: {
      // The name is read from a direct identifier child; if there is none, it stays empty and the
      // node is still reported.
      const auto nameNode = swiftChild(node, K::simpleIdentifier);
      const std::string name = nameNode ? textOf(*nameNode, textProvider) : "";
      const std::string prefix = attributeAndModifierPrefix(node, false, textProvider);
      return NodeInfo{node, foldedOntoOneLine(joined(prefix, "macro " + name)), name, true};
    }
    case K::functionDeclaration:
    case K::protocolFunctionDeclaration:
      return functionInfo(node, textProvider);
    case K::propertyDeclaration:
    case K::protocolPropertyDeclaration:
      return variableInfo(node, textProvider);
    case K::subscriptDeclaration:
      return subscriptInfo(node, textProvider);
    // Name and signature use fixed words, since an initializer has no name of its own. Parameters
    // are left out, so overloads with the same attributes and modifiers give equal signatures.
    case K::initDeclaration:
      return NodeInfo{
          node, foldedOntoOneLine(joined(attributeAndModifierPrefix(node, false, textProvider), "init")),
          "init", true};
    case K::deinitDeclaration:
      return NodeInfo{
          node, foldedOntoOneLine(joined(attributeAndModifierPrefix(node, false, textProvider), "deinit")),
          "deinit", true};
    // A closure has no name to show, so one fixed word serves as both signature and name. The flag
    // depends on its length: 80 lines give false, 81 give true.
    case K::lambdaLiteral:
      return NodeInfo{node, "closure", "closure", lineCount(rangeConverter(node)) >= 81};
    case K::callExpression:
      return NodeInfo{node, "function call", "function call", false};
    // The count uses the trimmed range. Without that, a case of 79 lines followed by two blank
    // ones would reach 81 and flip the flag.
    case K::switchEntry:
      return NodeInfo{node, foldedOntoOneLine(textOf(node, textProvider)), "switch",
                      lineCount(rangeConverter(node)) >= 81};
    default:
      return std::nullopt;
  }
}

std::vector<std::string> SwiftFocusedCodeFinder::collectIdentifierTypes(
    const FocusedCodeFinder::Document& document, const ASTTree& tree, const CursorRange& containingRange,
    const TextProvider&, const RangeConverter& rangeConverter) const {
  SwiftIdentifierTypeSyntaxVisitor visitor(tree, document.content, containingRange, rangeConverter);
  visitor.walk();
  // A member of a local object is not moved on return by itself; without std::move the list would
  // be copied.
  return std::move(visitor._symbols);
}

std::optional<NeighborSourceContext::Context> SwiftFocusedCodeFinder::findNeighborSourceContext(
    const ActiveDocumentNeighborSourceContext& activeDocumentContext,
    const FocusedCodeFinder::Document& document, const std::string& symbol) const {
  if (!analyzer_) return std::nullopt;
  // The project must be prepared before the lookup. With the project index analyzer this returns
  // at once while a new project's set-up runs in the background, so the lookup below finds nothing
  // at first and can succeed on a later call.
  AnalyzerType& analyzer = analyzer_->prepare(activeDocumentContext.projectURL.string());
  auto occurrence = analyzer.typeDefinitionOccurrence(symbol);
  if (!occurrence) return std::nullopt;
  // A type defined in the document itself is not a neighbour. The paths are compared as exact
  // text, so both must be spelled the same way to match.
  if (occurrence->location.path == document.documentURL.string()) return std::nullopt;
  auto declaration = analyzer.typeDeclarationText(*occurrence);
  if (!declaration) return std::nullopt;
  // Copied first, because the occurrence that holds the name is moved into the result on the next
  // line.
  std::string name = occurrence->symbol.name;
  return NeighborSourceContext::Context{std::move(name), std::move(*occurrence), std::move(*declaration)};
}

}  // namespace tarvix
