// The focused code finder: which code surrounds a caret or a selection (the focused code within a
// line budget, the chain of enclosing scopes, the file's imports and includes), and which types used
// in a range are declared elsewhere in the project (the neighbour sources).
//
// Tree-based finders (one per language family) supply the hooks of
// `KnownLanguageFocusedCodeFinderType`; the two algorithms over those hooks are written once, here.
// Every other language gets `UnknownLanguageFocusedCodeFinder`, a window of lines.
//
// Positions are zero-based lines and UTF-16 characters; a range whose start equals its end is a caret,
// any other range a selection. Lines keep their own line endings and code cut from them is joined
// without separator. Every operation is a synchronous function of its arguments: it runs on the
// caller's thread, and finder objects are never shared between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EditorModel/CodeLanguage.h"
#include "EditorModel/CursorPosition.h"
#include "FocusedCodeFinder/SymbolOccurrence.h"

namespace tarvix {

namespace FocusedCodeFinder {

/// The text a finder works on.
struct Document {
  std::filesystem::path documentURL;
  std::string content;
  /// The content split into lines, each keeping its own line ending (the last may have none).
  std::vector<std::string> lines;

  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace FocusedCodeFinder

/// One enclosing scope: the entry `ActiveDocumentContext::FocusedContext::Context` of the active
/// document's focused context, defined here because `CodeContext::Scope` carries it.
struct FocusedScope {
  /// The scope's header as the language finder renders it, such as a declaration line without body.
  std::string signature;
  std::string name;
  /// The scope's whole range.
  CursorRange range;

  friend bool operator==(const FocusedScope&, const FocusedScope&) = default;
};

/// The focused code around a caret or selection; the answer of every finder.
struct CodeContext {
  class Scope {
   public:
    enum class Kind { scope, file, top };

    /// The enclosing scopes, outermost first; the finders make it only with a non-empty list.
    static Scope scope(std::vector<FocusedScope> signature) {
      return Scope(Kind::scope, std::move(signature));
    }
    /// No enclosing scope was found, or nothing could be parsed.
    static Scope file() { return Scope(Kind::file, {}); }
    /// The line-window finder's answer, which has no syntax information.
    static Scope top() { return Scope(Kind::top, {}); }

    Kind kind() const { return kind_; }
    /// Empty for `file` and `top`.
    const std::vector<FocusedScope>& signature() const { return signature_; }

    friend bool operator==(const Scope&, const Scope&) = default;

   private:
    Scope(Kind kind, std::vector<FocusedScope> signature) : kind_(kind), signature_(std::move(signature)) {}

    Kind kind_;
    std::vector<FocusedScope> signature_;
  };

  Scope scope = Scope::file();
  /// The outermost reported scope's range (zero when there is none); for the line window, the window
  /// widened by a margin.
  CursorRange contextRange;
  /// Where the focused code was taken from: the innermost usable scope for a caret, the selection
  /// itself for a selection; for the line window the same as `contextRange`.
  CursorRange smallestContextRange;
  CursorRange focusedRange;
  /// Whole lines, joined without separator.
  std::string focusedCode;
  /// Module imports of the file (tree-based languages only).
  std::vector<std::string> imports;
  /// Include directives of the file (tree-based languages only).
  std::vector<std::string> includes;

  /// The scopes inside `scope`; empty for `file` and `top`.
  const std::vector<FocusedScope>& scopeContexts() const { return scope.signature(); }

  /// Scope `file`, zero ranges, no code, no imports, no includes.
  static CodeContext empty() { return {}; }

  friend bool operator==(const CodeContext&, const CodeContext&) = default;
};

/// The neighbour sources of a document.
struct NeighborSourceContext {
  struct Context {
    /// The type name.
    std::string name;
    SymbolOccurrence occurrence;
    /// The source text shown for the type, as the language finder extracts it.
    std::string signature;

    /// The same declaring file and the same text; name and the rest of the occurrence play no part.
    friend bool operator==(const Context& lhs, const Context& rhs) {
      return lhs.occurrence.location.path == rhs.occurrence.location.path && lhs.signature == rhs.signature;
    }
  };

  FocusedCodeFinder::Document document;
  /// In the order the entries were accepted.
  std::vector<Context> context;

  /// The document of the path "/" with no content and no lines, and no entries.
  static NeighborSourceContext empty() { return {{"/", "", {}}, {}}; }

  friend bool operator==(const NeighborSourceContext&, const NeighborSourceContext&) = default;
};

/// The state of the focused document that a neighbour search receives.
struct ActiveDocumentNeighborSourceContext {
  /// The project root of the editor's workspace; the language hooks find the project's index by it.
  std::filesystem::path projectURL;
  std::filesystem::path documentURL;
  /// The document's path relative to the project root.
  std::string relativePath;
  CodeLanguage language = CodeLanguage::plaintext();
  std::string fileContent;
  /// Each with its line ending.
  std::vector<std::string> lines;
  /// The editor's caret.
  CursorPosition curserPosition;
  /// Absent while nothing has been computed for the current file and caret line.
  std::optional<NeighborSourceContext> neighborSourceContext;
};

class FocusedCodeFinderType {
 public:
  virtual ~FocusedCodeFinderType() = default;
  virtual CodeContext findFocusedCode(const FocusedCodeFinder::Document& document,
                                      const CursorRange& containingRange) const = 0;
};

class NeighborSourceFinderType {
 public:
  virtual ~NeighborSourceFinderType() = default;
  virtual NeighborSourceContext findNeighborSource(
      const ActiveDocumentNeighborSourceContext& activeDocumentContext,
      const FocusedCodeFinder::Document& document, const CursorRange& containingRange) const = 0;
};

/// A window of lines around the caret or selection, for languages without a syntax tree.
class UnknownLanguageFocusedCodeFinder : public FocusedCodeFinderType, public NeighborSourceFinderType {
 public:
  explicit UnknownLanguageFocusedCodeFinder(std::int64_t proposedSearchRange = 5)
      : proposedSearchRange(proposedSearchRange) {}

  /// For a caret on line c: 2N + 1 lines from c − N (from line 0 near the top, fewer at the end),
  /// with a context of 5 more lines each side; for a selection its whole lines, with 3 more each side.
  /// Empty for an empty document, a caret more than N lines below the end, a selection that starts
  /// below the last line or ends before it starts.
  CodeContext findFocusedCode(const FocusedCodeFinder::Document& document,
                              const CursorRange& containingRange) const override;
  /// The document with no entries.
  NeighborSourceContext findNeighborSource(const ActiveDocumentNeighborSourceContext& activeDocumentContext,
                                           const FocusedCodeFinder::Document& document,
                                           const CursorRange& containingRange) const override;

  /// How many lines above the caret the window starts.
  std::int64_t proposedSearchRange;
};

namespace detail {

struct FocusedCode {
  std::string code;
  CursorRange range;
};

/// The focused code taken from `codeRange` (whole lines, clamped into the document). A selection
/// keeps all its lines; a caret in a scope longer than the budget keeps a window of the budget's size
/// that starts half the budget above the caret (at the scope's first line when that is nearer). A
/// budget below 1 counts as 1.
FocusedCode focusedCodeWithinBudget(const std::vector<std::string>& lines, const CursorRange& codeRange,
                                    const CursorRange& requestedRange, std::int64_t maxFocusedCodeLineCount);

/// The pieces a signature splits into at every line-break character (LF, VT, FF, CR, NEL, LS, PS),
/// each separating on its own: no break counts 1, a trailing break adds one, CR LF counts two.
std::int64_t signatureLineCount(std::string_view signature);

}  // namespace detail

/// The hooks of a tree-based finder and the two algorithms built on them.
template <class Tree, class Node, class TextPosition>
class KnownLanguageFocusedCodeFinderType : public FocusedCodeFinderType, public NeighborSourceFinderType {
 public:
  using TextProvider = std::function<std::string(const TextPosition&)>;
  using RangeConverter = std::function<CursorRange(const Node&)>;

  /// What a language finder reports about one syntax node.
  struct NodeInfo {
    Node node;
    std::string signature;
    std::string name;
    /// Whether the node's range may become the focused code for a caret.
    bool canBeUsedAsCodeRange = false;
  };

  /// What a language finder collects for a range.
  struct ContextInfo {
    /// The nodes that contain the range, innermost first: the algorithms rely on this order.
    std::vector<Node> nodes;
    std::vector<std::string> includes;
    std::vector<std::string> imports;
  };

  // The hooks.

  virtual std::int64_t maxFocusedCodeLineCount() const = 0;
  /// None when no tree can be built.
  virtual std::optional<Tree> parseSyntaxTree(const FocusedCodeFinder::Document& document) const = 0;
  virtual ContextInfo collectContextNodes(const FocusedCodeFinder::Document& document, const Tree& tree,
                                          const CursorRange& containingRange,
                                          const TextProvider& textProvider,
                                          const RangeConverter& rangeConverter) const = 0;
  /// None when the node is not a scope to report.
  virtual std::optional<NodeInfo> contextContainingNode(const Node& node, const TextProvider& textProvider,
                                                        const RangeConverter& rangeConverter) const = 0;
  virtual std::pair<TextProvider, RangeConverter> createTextProviderAndRangeConverter(
      const FocusedCodeFinder::Document& document, const Tree& tree) const = 0;
  /// The type names used in the range, in the order the neighbour search walks them.
  virtual std::vector<std::string> collectIdentifierTypes(const FocusedCodeFinder::Document& document,
                                                          const Tree& tree,
                                                          const CursorRange& containingRange,
                                                          const TextProvider& textProvider,
                                                          const RangeConverter& rangeConverter) const = 0;
  /// None when the name is not found or is declared in the document itself.
  virtual std::optional<NeighborSourceContext::Context> findNeighborSourceContext(
      const ActiveDocumentNeighborSourceContext& activeDocumentContext,
      const FocusedCodeFinder::Document& document, const std::string& symbol) const = 0;

  // The algorithms.

  /// For a caret, the innermost usable scope is the focused code (cut to the line budget) and the
  /// scopes outside it form the chain; a caret in no usable scope gets the 8-line window with the
  /// file's imports and includes. For a selection, the selection's whole lines are the focused code
  /// and every enclosing scope is in the chain.
  CodeContext findFocusedCode(const FocusedCodeFinder::Document& document,
                              const CursorRange& containingRange) const final {
    const std::optional<Tree> tree = parseSyntaxTree(document);
    if (!tree) return CodeContext::empty();
    const auto [textProvider, rangeConverter] = createTextProviderAndRangeConverter(document, *tree);
    const ContextInfo info =
        collectContextNodes(document, *tree, containingRange, textProvider, rangeConverter);

    std::size_t remaining = 0;
    CursorRange codeRange = containingRange;
    if (containingRange.start == containingRange.end) {
      bool found = false;
      while (remaining < info.nodes.size() && !found) {
        const Node& node = info.nodes[remaining++];
        const auto nodeInfo = contextContainingNode(node, textProvider, rangeConverter);
        if (nodeInfo && nodeInfo->canBeUsedAsCodeRange) {
          codeRange = rangeConverter(node);
          found = true;
        }
      }
      if (!found) {
        CodeContext window = UnknownLanguageFocusedCodeFinder(8).findFocusedCode(document, containingRange);
        window.imports = info.imports;
        window.includes = info.includes;
        return window;
      }
    }

    detail::FocusedCode focused = detail::focusedCodeWithinBudget(document.lines, codeRange, containingRange,
                                                                  maxFocusedCodeLineCount());
    CursorRange contextRange = CursorRange::zero();
    std::vector<FocusedScope> entries;
    for (std::size_t index = remaining; index < info.nodes.size(); ++index) {
      const auto nodeInfo = contextContainingNode(info.nodes[index], textProvider, rangeConverter);
      if (!nodeInfo) continue;
      contextRange = rangeConverter(info.nodes[index]);
      entries.push_back({nodeInfo->signature, nodeInfo->name, contextRange});
    }
    std::reverse(entries.begin(), entries.end());  // innermost first in, outermost first out

    CodeContext context;
    context.scope =
        entries.empty() ? CodeContext::Scope::file() : CodeContext::Scope::scope(std::move(entries));
    context.contextRange = contextRange;
    context.smallestContextRange = codeRange;
    context.focusedRange = focused.range;
    context.focusedCode = std::move(focused.code);
    context.imports = info.imports;
    context.includes = info.includes;
    return context;
  }

  /// The declarations of the type names used in the range, in order, each declaring text once, as
  /// long as their lines together stay within the line budget; the first that would exceed it ends
  /// the walk, and no later name is looked up.
  NeighborSourceContext findNeighborSource(const ActiveDocumentNeighborSourceContext& activeDocumentContext,
                                           const FocusedCodeFinder::Document& document,
                                           const CursorRange& containingRange) const final {
    const std::optional<Tree> tree = parseSyntaxTree(document);
    if (!tree) return NeighborSourceContext::empty();
    const auto [textProvider, rangeConverter] = createTextProviderAndRangeConverter(document, *tree);
    const std::vector<std::string> names =
        collectIdentifierTypes(document, *tree, containingRange, textProvider, rangeConverter);

    const std::int64_t budget = maxFocusedCodeLineCount();
    std::vector<NeighborSourceContext::Context> entries;
    std::int64_t total = 0;
    for (const std::string& name : names) {
      auto entry = findNeighborSourceContext(activeDocumentContext, document, name);
      if (!entry) continue;
      if (std::find(entries.begin(), entries.end(), *entry) != entries.end()) continue;
      const std::int64_t lines = detail::signatureLineCount(entry->signature);
      if (total + lines > budget) break;
      total += lines;
      entries.push_back(std::move(*entry));
    }
    return {document, std::move(entries)};
  }
};

/// The base of the tree-based finders: it holds the line budget.
template <class Tree, class Node, class TextPosition>
class BaseKnownLanguageFocusedCodeFinder
    : public KnownLanguageFocusedCodeFinderType<Tree, Node, TextPosition> {
 public:
  explicit BaseKnownLanguageFocusedCodeFinder(std::int64_t maxFocusedCodeLineCount)
      : maxFocusedCodeLineCount_(maxFocusedCodeLineCount) {}

  std::int64_t maxFocusedCodeLineCount() const final { return maxFocusedCodeLineCount_; }

 private:
  std::int64_t maxFocusedCodeLineCount_;
};

}  // namespace tarvix
