// The focused code finder for C, Objective-C and Objective-C++ documents: the language hooks of the
// shared tree-based algorithms over a tree-sitter tree of the Objective-C grammar.
//
// Scopes are the containers (@interface, @implementation, categories, @protocol) and, as leaves,
// methods, functions, typedefs, structs and enums. The scope walk enters only the file and the
// containers around the range, so scopes inside a body, a preprocessor conditional or a linkage block
// are never found. Every call parses the whole document anew, synchronously on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ASTParser/ASTParser.h"
#include "ASTParser/ASTTraversal.h"
#include "FocusedCodeFinder/AnalyzerType.h"
#include "FocusedCodeFinder/FocusedCodeFinder.h"

namespace tarvix {

/// What the text provider takes: a node, or a stretch of the text.
struct TreeSitterTextPosition {
  struct Range {
    /// UTF-16 units; the only part used to fetch text.
    NSRange range;
    TreeSitterPointRange pointRange;
  };

  static TreeSitterTextPosition node(TSNode node) { return {node}; }
  static TreeSitterTextPosition range(NSRange range, TreeSitterPointRange pointRange) {
    return {Range{range, pointRange}};
  }

  std::variant<TSNode, Range> value;
};

class ObjectiveCFocusedCodeFinder
    : public BaseKnownLanguageFocusedCodeFinder<ASTTree, TSNode, TreeSitterTextPosition> {
 public:
  /// `analyzer` answers the neighbour lookups; without one no neighbour is found.
  explicit ObjectiveCFocusedCodeFinder(std::int64_t maxFocusedCodeLineCount,
                                       std::shared_ptr<AnalyzerType> analyzer = nullptr);

  /// Always a tree value; without a tree (the text could not be parsed) every walk finds nothing.
  std::optional<ASTTree> parseSyntaxTree(const FocusedCodeFinder::Document& document) const override;
  /// The enclosing scopes, innermost first (by start, greatest first), and the file's includes and
  /// imports at the top level and inside the containers around the range.
  ContextInfo collectContextNodes(const FocusedCodeFinder::Document& document, const ASTTree& tree,
                                  const CursorRange& containingRange, const TextProvider& textProvider,
                                  const RangeConverter& rangeConverter) const override;
  /// The type names used strictly inside the range, in order of first appearance, each once:
  /// capitalised identifiers outside the system's "NS", "UI", "CA" and "CG" prefixes.
  std::vector<std::string> collectIdentifierTypes(const FocusedCodeFinder::Document& document,
                                                  const ASTTree& tree, const CursorRange& containingRange,
                                                  const TextProvider& textProvider,
                                                  const RangeConverter& rangeConverter) const override;
  /// The whole text of the file that declares the type (comments removed), unless it is the document.
  std::optional<NeighborSourceContext::Context> findNeighborSourceContext(
      const ActiveDocumentNeighborSourceContext& activeDocumentContext,
      const FocusedCodeFinder::Document& document, const std::string& symbol) const override;
  /// The text provider keeps its own UTF-16 copy of the document; text that does not fit it is "".
  std::pair<TextProvider, RangeConverter> createTextProviderAndRangeConverter(
      const FocusedCodeFinder::Document& document, const ASTTree& tree) const override;
  /// The signature and name of a scope node; none for any other node or an empty header.
  std::optional<NodeInfo> contextContainingNode(const TSNode& node, const TextProvider& textProvider,
                                                const RangeConverter& rangeConverter) const override;

 private:
  std::shared_ptr<AnalyzerType> analyzer_;
};

/// What the finder's two walks are made with: the range, the document's text and its text provider.
class ObjectiveCSyntaxVisitor : public ASTTreeVisitor {
 public:
  using TextProvider = ObjectiveCFocusedCodeFinder::TextProvider;

  ObjectiveCSyntaxVisitor(ASTTree tree, CursorRange range, std::string_view code, TextProvider textProvider)
      : ASTTreeVisitor(std::move(tree)), range(range), code(code), textProvider(std::move(textProvider)) {}

  const CursorRange range;
  /// The document's text; it outlives the visitor, which lives for one walk.
  const std::string_view code;
  const TextProvider textProvider;
  std::vector<std::string> includes;
  std::vector<std::string> imports;
};

/// Collects the scopes that strictly enclose a range, with the includes and imports met on the way.
class ObjectiveCScopeHierarchySyntaxVisitor : public ObjectiveCSyntaxVisitor {
 public:
  using ObjectiveCSyntaxVisitor::ObjectiveCSyntaxVisitor;

  ASTTreeVisitorContinueKind visit(TSNode node) override;

  /// In walk order: outer before inner.
  std::vector<TSNode> _scopeHierarchy;
};

/// Collects the type names used strictly inside a range; its includes and imports stay empty.
class ObjectiveCIdentifierTypeSyntaxVisitor : public ObjectiveCSyntaxVisitor {
 public:
  using ObjectiveCSyntaxVisitor::ObjectiveCSyntaxVisitor;

  ASTTreeVisitorContinueKind visit(TSNode node) override;

  /// In order of first appearance, each once.
  std::vector<std::string> _symbols;

 private:
  std::unordered_set<std::string> seen_;
};

/// Whether a text names a type of the project: it matches ^[A-Z][a-zA-Z0-9_]*$ and does not begin
/// with "NS", "UI", "CA" or "CG".
bool isObjectiveCTypeName(std::string_view text);

}  // namespace tarvix
