// The Objective-C finder's hooks, its two visitors and its signature builders; see
// ObjectiveCFocusedCodeFinder.h. The grammar is read only through ObjectiveCSyntax.h.
#include "ObjectiveCFocusedCodeFinder/ObjectiveCFocusedCodeFinder.h"

#include <algorithm>

#include "EditorModel/TextLines.h"
#include "Foundation/Text.h"
#include "ObjectiveCFocusedCodeFinder/ObjectiveCSyntax.h"

namespace tarvix {
namespace {

using T = ObjectiveCNodeType;
using TextProvider = ObjectiveCFocusedCodeFinder::TextProvider;
using NodeInfo = ObjectiveCFocusedCodeFinder::NodeInfo;

// Finds the scopes that enclose a range in an Objective-C tree, describes each by a one-line
// signature, and looks up the types named in the range. `parseSyntaxTree` supplies the tree and
// `createTextProviderAndRangeConverter` the reader through which the visitors and signature
// builders get their text. `collectContextNodes` yields the nodes that `contextContainingNode`
// turns into signatures. `collectIdentifierTypes` yields names of the form that
// `findNeighborSourceContext` resolves through the analyzer.
CursorPosition startPosition(TSNode node) {
  return cursorPosition(ts_node_start_point(node));
}

CursorPosition endPosition(TSNode node) {
  return cursorPosition(ts_node_end_point(node));
}

// A child may have no node of its own; its text is then cut from the source by its range.
std::string textOf(const ObjectiveCChild& child, const TextProvider& textProvider) {
  if (child.node) return textProvider(TreeSitterTextPosition::node(*child.node));
  return textProvider(TreeSitterTextPosition::range(child.range, child.points));
}

/// The text from the node's start to `end` (a UTF-16 offset, clamped into the node).
std::string textFromStart(TSNode node, std::size_t end, TSPoint endPoint, const TextProvider& textProvider) {
  const NSRange whole = nsRange(node);
  // For a node spanning 10 to 50, an `end` of 30 yields location 10 and length 20, while an `end`
  // of 60 is cut back to 50. The clamp also keeps the unsigned subtraction below from wrapping
  // when `end` lies before the node.
  const std::size_t clamped = std::clamp(end, whole.location, whole.end());
  return textProvider(TreeSitterTextPosition::range({whole.location, clamped - whole.location},
                                                    {ts_node_start_point(node), endPoint}));
}

std::string trimmed(std::string_view text) {
  return std::string(text::trimmingWhitespaceAndNewlines(text));
}

/// The pieces between line breaks, empty ones dropped, joined with one space, trimmed.
std::string joinedOnOneLine(std::string_view text) {
  std::string joined;
  for (const std::string_view piece : splitByNewLine(text, true, false)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return trimmed(joined);
}

/// Every line ending replaced by one space, trimmed.
std::string headerOnOneLine(std::string_view text) {
  std::string joined;
  for (const std::string& line : breakLines(text, " ", false)) joined += line;
  return trimmed(joined);
}

/// Containers: the text up to the name, the superclass and protocols, the category in parentheses.
NodeInfo containerInfo(TSNode node, const TextProvider& textProvider) {
  std::string name;
  std::string prefix;
  if (const auto nameChild = objectiveCField(node, ObjectiveCField::name)) {
    name = textOf(*nameChild, textProvider);
    // Starts at the node, not at the name, so the leading keyword becomes part of the signature.
    prefix = textFromStart(node, nameChild->range.end(), nameChild->points.end, textProvider);
  }
  std::string category;
  if (const auto categoryChild = objectiveCField(node, ObjectiveCField::category)) {
    category = textOf(*categoryChild, textProvider);
  }
  std::string extras;
  for (const ObjectiveCChild& child : objectiveCContainerChildren(node)) {
    if (child.type == T::protocolQualifiers || child.type == T::superclassReference ||
        child.type == T::parameterizedClassTypeArguments) {
      extras += textOf(child, textProvider);
    } else if (child.type == T::genericsTypeReference) {
      // A generic type reference replaces both name and prefix: the prefix now runs to the end of
      // that reference, while the name comes from the node inside it, if there is one.
      if (child.nameNode) name = textProvider(TreeSitterTextPosition::node(*child.nameNode));
      prefix = textFromStart(node, child.range.end(), child.points.end, textProvider);
    }
  }
  // Each part is trimmed and the two are joined with no space between them. A category "Baz" then
  // adds " (Baz)"; a missing or empty one adds nothing.
  std::string signature = joinedOnOneLine(prefix) + joinedOnOneLine(extras);
  if (!category.empty()) signature += " (" + category + ")";
  return {node, std::move(signature), std::move(name), true};
}

/// The text before the body on one line; `name` is the scope's name.
std::optional<NodeInfo> headerInfo(TSNode node, std::string name, const TextProvider& textProvider) {
  std::string header;
  // The cut falls where the body starts, so the body's text stays out of the signature. A node
  // without a body contributes its whole text.
  if (const auto body = objectiveCField(node, ObjectiveCField::body)) {
    header = textFromStart(node, body->range.location, body->points.start, textProvider);
  } else {
    header = textProvider(TreeSitterTextPosition::node(node));
  }
  std::string signature = headerOnOneLine(header);
  if (signature.empty()) return std::nullopt;
  return NodeInfo{node, std::move(signature), std::move(name), true};
}

/// Builder B: the name from `field`, "N/A" when the node has no such child.
std::optional<NodeInfo> headerInfo(TSNode node, ObjectiveCField field, const TextProvider& textProvider) {
  const auto nameChild = objectiveCField(node, field);
  return headerInfo(node, nameChild ? textOf(*nameChild, textProvider) : "N/A", textProvider);
}

std::optional<NodeInfo> functionInfo(TSNode node, const TextProvider& textProvider) {
  std::string name = "N/A";
  const auto declarator = objectiveCField(node, ObjectiveCField::declarator);
  if (declarator && declarator->node) {
    // The name sits two declarators deep: in `int add(int a)` the outer one covers "add(int a)"
    // and the inner one "add". If either is missing, the name stays "N/A".
    if (const auto inner = objectiveCField(*declarator->node, ObjectiveCField::declarator)) {
      name = textOf(*inner, textProvider);
    }
  }
  return headerInfo(node, std::move(name), textProvider);
}

std::optional<NodeInfo> typedefInfo(TSNode node, const TextProvider& textProvider) {
  const auto type = objectiveCField(node, ObjectiveCField::type);
  if (!type || !type->node) return std::nullopt;
  // Signature and name come from the inner type, so `typedef struct Node { ... } Alias;` gives
  // "typedef struct Node" with the name "Node". The result still carries the typedef node itself,
  // which makes its extent the whole declaration.
  auto info = headerInfo(*type->node, ObjectiveCField::name, textProvider);
  if (!info) return std::nullopt;
  return NodeInfo{node, "typedef " + info->signature, std::move(info->name), true};
}

}  // namespace

bool isObjectiveCTypeName(std::string_view text) {
  // The empty check has to come first, since `text[0]` is read right after it. Only ASCII letters
  // count: "Node_2" passes, "node" does not.
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (const char character : text.substr(1)) {
    const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '_';
    if (!allowed) return false;
  }
  // Drops names that begin like the system frameworks' types, such as "NSString". The test looks
  // at the first two letters only, so a project's own "UIState" is dropped as well.
  for (const std::string_view prefix : {"NS", "UI", "CA", "CG"}) {
    if (text.starts_with(prefix)) return false;
  }
  return true;
}

// The scope walk.

ASTTreeVisitorContinueKind ObjectiveCScopeHierarchySyntaxVisitor::visit(TSNode node) {
  using Kind = ASTTreeVisitorContinueKind;
  // Appends the field's text to the list; a missing or empty field adds nothing, and repeated
  // paths are kept.
  const auto record = [&](std::vector<std::string>& list, ObjectiveCField field) {
    const auto child = objectiveCField(node, field);
    if (!child) return;
    std::string text = textOf(*child, textProvider);
    if (!text.empty()) list.push_back(std::move(text));
  };
  // Strict at both ends: a scope from (3, 0) to (20, 1) encloses the range (5, 0) to (10, 0), but
  // not one that starts at (3, 0) itself.
  const auto enclosesRange = [&] {
    return startPosition(node) < range.start && range.end < endPosition(node);
  };

  const T type = objectiveCNodeType(node);
  switch (type) {
    case T::translationUnit:
      return Kind::visitChildren;
    case T::preprocInclude:
      record(includes, ObjectiveCField::path);
      return Kind::skipChildren;
    case T::preprocImport:
      record(imports, ObjectiveCField::path);
      return Kind::skipChildren;
    case T::moduleImport:
      record(imports, ObjectiveCField::module);
      return Kind::skipChildren;
    default:
      break;
  }
  if (isContainer(type)) {
    // Nothing inside a container that fails to enclose the range can enclose it either, so its
    // whole subtree is pruned.
    if (!enclosesRange()) return Kind::skipChildren;
    _scopeHierarchy.push_back(node);
    return Kind::visitChildren;
  }
  if (isLeafScope(type)) {
    // Leaf scopes are never entered, so scopes nested in a function or method body are not
    // reported.
    if (enclosesRange()) _scopeHierarchy.push_back(node);
    return Kind::skipChildren;
  }
  // Wrappers are passed through without being recorded, which lets the walk reach scopes and
  // imports inside them. Any other node ends the descent.
  return isTransparentWrapper(node) ? Kind::visitChildren : Kind::skipChildren;
}

// The type-name walk.

ASTTreeVisitorContinueKind ObjectiveCIdentifierTypeSyntaxVisitor::visit(TSNode node) {
  using Kind = ASTTreeVisitorContinueKind;
  switch (objectiveCNodeType(node)) {
    case T::preprocInclude:
    case T::preprocImport:
    case T::moduleImport:
      return Kind::skipChildren;
    case T::typeIdentifier: {
      // The name must lie strictly inside the range; one that touches either boundary is left out.
      if (range.start < startPosition(node) && endPosition(node) < range.end) {
        std::string text = textProvider(TreeSitterTextPosition::node(node));
        if (!seen_.contains(text) && isObjectiveCTypeName(text)) {
          // The set takes a copy before the list takes the string by move; the other order would
          // store a moved-from string. The list keeps the order of first appearance.
          seen_.insert(text);
          _symbols.push_back(std::move(text));
        }
      }
      return Kind::skipChildren;
    }
    default:
      // Unlike the scope walk, this one descends into everything else, bodies included, because
      // type names can occur at any depth.
      return Kind::visitChildren;
  }
}

// The hooks.

ObjectiveCFocusedCodeFinder::ObjectiveCFocusedCodeFinder(std::int64_t maxFocusedCodeLineCount,
                                                         std::shared_ptr<AnalyzerType> analyzer)
    : BaseKnownLanguageFocusedCodeFinder(maxFocusedCodeLineCount), analyzer_(std::move(analyzer)) {}

std::optional<ASTTree> ObjectiveCFocusedCodeFinder::parseSyntaxTree(
    const FocusedCodeFinder::Document& document) const {
  return parseObjectiveC(document.content);
}

std::pair<ObjectiveCFocusedCodeFinder::TextProvider, ObjectiveCFocusedCodeFinder::RangeConverter>
ObjectiveCFocusedCodeFinder::createTextProviderAndRangeConverter(const FocusedCodeFinder::Document& document,
                                                                 const ASTTree& tree) const {
  // Node offsets are UTF-16 units, so text is cut from a UTF-16 copy: the tree's own when it has
  // one, otherwise a fresh conversion of the document. The lambda captures the shared pointer by
  // value, which keeps that text alive after this function returns.
  std::shared_ptr<const std::u16string> source = tree.sharedSource();
  if (!source) source = std::make_shared<const std::u16string>(utf16Text(document.content));
  TextProvider textProvider = [source](const TreeSitterTextPosition& position) {
    const NSRange range = std::holds_alternative<TSNode>(position.value)
                              ? nsRange(std::get<TSNode>(position.value))
                              : std::get<TreeSitterTextPosition::Range>(position.value).range;
    // A range that yields no substring becomes an empty string, which `record` and `headerInfo`
    // treat as nothing found.
    return substring(*source, range).value_or("");
  };
  RangeConverter rangeConverter = [](const TSNode& node) { return cursorRange(node); };
  return {std::move(textProvider), std::move(rangeConverter)};
}

ObjectiveCFocusedCodeFinder::ContextInfo ObjectiveCFocusedCodeFinder::collectContextNodes(
    const FocusedCodeFinder::Document& document, const ASTTree& tree, const CursorRange& containingRange,
    const TextProvider& textProvider, const RangeConverter&) const {
  ObjectiveCScopeHierarchySyntaxVisitor visitor(tree, containingRange, document.content, textProvider);
  visitor.walk();
  std::vector<TSNode> nodes = visitor._scopeHierarchy;
  // Puts the innermost scope first, as a nested scope starts no earlier than its parent: starts 0
  // and 40 become 40 and 0. Scopes with equal starts keep the order of the walk, outer before
  // inner.
  std::stable_sort(nodes.begin(), nodes.end(), [](const TSNode& lhs, const TSNode& rhs) {
    return nsRange(lhs).location > nsRange(rhs).location;
  });
  return {std::move(nodes), std::move(visitor.includes), std::move(visitor.imports)};
}

std::optional<ObjectiveCFocusedCodeFinder::NodeInfo> ObjectiveCFocusedCodeFinder::contextContainingNode(
    const TSNode& node, const TextProvider& textProvider, const RangeConverter&) const {
  const T type = objectiveCNodeType(node);
  // Containers are settled before the switch, which doesn't list them; a kind handled in neither
  // place gets no signature.
  if (isContainer(type)) return containerInfo(node, textProvider);
  switch (type) {
    case T::methodDefinition:
      return headerInfo(node, ObjectiveCField::selector, textProvider);
    case T::functionDefinition:
      return functionInfo(node, textProvider);
    case T::typeDefinition:
      return typedefInfo(node, textProvider);
    case T::structSpecifier:
    case T::enumSpecifier:
    case T::nsEnumSpecifier:
      return headerInfo(node, ObjectiveCField::name, textProvider);
    default:
      return std::nullopt;
  }
}

std::vector<std::string> ObjectiveCFocusedCodeFinder::collectIdentifierTypes(
    const FocusedCodeFinder::Document& document, const ASTTree& tree, const CursorRange& containingRange,
    const TextProvider& textProvider, const RangeConverter&) const {
  ObjectiveCIdentifierTypeSyntaxVisitor visitor(tree, containingRange, document.content, textProvider);
  visitor.walk();
  // The explicit move is needed because a member of a local object is otherwise copied on return.
  return std::move(visitor._symbols);
}

std::optional<NeighborSourceContext::Context> ObjectiveCFocusedCodeFinder::findNeighborSourceContext(
    const ActiveDocumentNeighborSourceContext& activeDocumentContext,
    const FocusedCodeFinder::Document& document, const std::string& symbol) const {
  if (!analyzer_) return std::nullopt;
  // The look-ups below go to the analyzer that `prepare` returns for this project, so it has to be
  // called first.
  AnalyzerType& analyzer = analyzer_->prepare(activeDocumentContext.projectURL.string());
  auto occurrence = analyzer.declarationOccurrence(symbol);
  if (!occurrence) return std::nullopt;
  // A symbol declared in the document itself is no neighbour source.
  if (occurrence->location.path == document.documentURL.string()) return std::nullopt;
  auto text = analyzer.definingFileText(*occurrence);
  if (!text) return std::nullopt;
  // Copied out first, because the occurrence is moved into the context on the next line.
  std::string name = occurrence->symbol.name;
  return NeighborSourceContext::Context{std::move(name), std::move(*occurrence), std::move(*text)};
}

}  // namespace tarvix
