// The focused code finder for Swift documents: the language hooks of the shared tree-based algorithms
// over the Swift syntax tree.
//
// Scopes are the type, extension, function, variable, accessor, subscript, initializer and
// deinitializer declarations, closures, function calls and switch cases that strictly enclose the
// range; at most the six outermost are collected. Positions are UTF-16 columns, as the editor counts,
// so text before a scope on its line (Chinese comments, say) shifts nothing. Every call parses the
// whole document anew, synchronously on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ASTParser/ASTParser.h"
#include "ASTParser/ASTTraversal.h"
#include "FocusedCodeFinder/AnalyzerType.h"
#include "FocusedCodeFinder/FocusedCodeFinder.h"

namespace tarvix {

/// What the text provider takes: a node, or a stretch of the document between two positions.
using SwiftTextPosition = std::variant<TSNode, CursorRange>;

class SwiftFocusedCodeFinder : public BaseKnownLanguageFocusedCodeFinder<ASTTree, TSNode, SwiftTextPosition> {
 public:
  /// `analyzer` answers the neighbour lookups; without one no neighbour is found.
  explicit SwiftFocusedCodeFinder(std::int64_t maxFocusedCodeLineCount,
                                  std::shared_ptr<AnalyzerType> analyzer = nullptr);

  /// Always a tree: the grammar recovers from syntax errors.
  std::optional<ASTTree> parseSyntaxTree(const FocusedCodeFinder::Document& document) const override;
  /// The enclosing scopes innermost first and the file's imports; no includes.
  ContextInfo collectContextNodes(const FocusedCodeFinder::Document& document, const ASTTree& tree,
                                  const CursorRange& containingRange, const TextProvider& textProvider,
                                  const RangeConverter& rangeConverter) const override;
  /// The type names written strictly inside the range, first appearance first, each once, without
  /// the system's common ones.
  std::vector<std::string> collectIdentifierTypes(const FocusedCodeFinder::Document& document,
                                                  const ASTTree& tree, const CursorRange& containingRange,
                                                  const TextProvider& textProvider,
                                                  const RangeConverter& rangeConverter) const override;
  /// The declaration of the project type (comments removed), unless it is declared in the document.
  std::optional<NeighborSourceContext::Context> findNeighborSourceContext(
      const ActiveDocumentNeighborSourceContext& activeDocumentContext,
      const FocusedCodeFinder::Document& document, const std::string& symbol) const override;
  /// Text is cut from the document's lines; ranges are the node's, in UTF-16 columns.
  std::pair<TextProvider, RangeConverter> createTextProviderAndRangeConverter(
      const FocusedCodeFinder::Document& document, const ASTTree& tree) const override;
  /// The one-line signature, name and usability of a scope node; none for any other node.
  std::optional<NodeInfo> contextContainingNode(const TSNode& node, const TextProvider& textProvider,
                                                const RangeConverter& rangeConverter) const override;

 private:
  std::shared_ptr<AnalyzerType> analyzer_;
};

/// What the finder's two walks share: the range, the document's text, the range converter, and
/// the imports met on the way (collected wherever they stand, whatever the range).
class SwiftSyntaxVisitor : public ASTTreeVisitor {
 public:
  using RangeConverter = SwiftFocusedCodeFinder::RangeConverter;

  SwiftSyntaxVisitor(ASTTree tree, std::string_view code, CursorRange range, RangeConverter rangeConverter)
      : ASTTreeVisitor(std::move(tree)),
        code(code),
        range(range),
        rangeConverter(std::move(rangeConverter)) {}

  /// The document's text; it outlives the visitor, which lives for one walk.
  const std::string_view code;
  const CursorRange range;
  const RangeConverter rangeConverter;
  std::vector<std::string> imports;

 protected:
  /// Records the path of an import declaration; false for any other node.
  bool recordImport(TSNode node);
};

/// Collects the scopes that strictly enclose a range (outermost six at most) and every import.
class SwiftScopeHierarchySyntaxVisitor : public SwiftSyntaxVisitor {
 public:
  using SwiftSyntaxVisitor::SwiftSyntaxVisitor;

  ASTTreeVisitorContinueKind visit(TSNode node) override;

  /// In walk order: outer before inner.
  std::vector<TSNode> _scopeHierarchy;
};

/// Collects the type names written strictly inside a range, and every import.
class SwiftIdentifierTypeSyntaxVisitor : public SwiftSyntaxVisitor {
 public:
  using SwiftSyntaxVisitor::SwiftSyntaxVisitor;

  ASTTreeVisitorContinueKind visit(TSNode node) override;

  const std::vector<std::string> _systemClassNames = {"String", "Int",        "Bool",     "Double",
                                                      "Array",  "Dictionary", "Set",      "Optional",
                                                      "Any",    "AnyObject",  "Equatable"};
  /// In order of first appearance, each once.
  std::vector<std::string> _symbols;
};

/// The text with every line break (LF, VT, FF, CR, CR LF, NEL, U+2028, U+2029) replaced by one space;
/// nothing is trimmed.
std::string foldedOntoOneLine(std::string_view text);

}  // namespace tarvix
