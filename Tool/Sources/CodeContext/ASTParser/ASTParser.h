// The syntax tree of C, Objective-C and Objective-C++ text: a parser with the Objective-C grammar, the
// parsed tree with its innermost-node search and a coloured debug dump, and the conversions between
// tree-sitter's units and ours.
//
// Text is handed to tree-sitter as UTF-16, so every byte offset it reports is twice a UTF-16 offset
// and every point column twice a UTF-16 column. Everything this layer hands out is in UTF-16 code
// units: node ranges are `NSRange`s of UTF-16 offsets, positions are (line, UTF-16 character).
// Ill-formed UTF-8 is read as U+FFFD, one per maximal ill-formed subsequence, as the text helpers
// of Foundation read it, so offsets here agree with theirs.
//
// Parsing runs synchronously on the caller's thread and touches nothing shared: it takes no lock and
// waits for nothing, so a caller on an actor is held for the parse and no longer. Nodes (`TSNode`)
// point into their tree: they are valid while an `ASTTree` that holds the tree lives.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EditorModel/CursorPosition.h"

namespace tarvix {

/// The grammars this layer parses with; the Swift grammar is linked by the SwiftSyntax module.
enum class ParsableLanguage { objectiveC, swift };

/// A stretch of text in UTF-16 code units.
struct NSRange {
  std::size_t location = 0;
  std::size_t length = 0;

  std::size_t end() const { return location + length; }
  friend bool operator==(const NSRange&, const NSRange&) = default;
};

/// The tree-sitter points of a range: row = line, column = UTF-16 character × 2.
struct TreeSitterPointRange {
  TSPoint start;
  TSPoint end;
};

/// None for a negative line or character, or one whose row or doubled character does not fit in
/// 32 bits: tree-sitter cannot express such a place.
std::optional<TSPoint> treeSitterPoint(const CursorPosition& position);
std::optional<TreeSitterPointRange> treeSitterPoints(const CursorRange& range);
/// Points compare by row, then column.
bool pointPrecedes(TSPoint lhs, TSPoint rhs);

CursorPosition cursorPosition(TSPoint point);
/// (start row, start column / 2) to (end row, end column / 2).
CursorRange cursorRange(TSNode node);
/// location = start byte / 2, length = end byte / 2 − start byte / 2.
NSRange nsRange(TSNode node);

/// The text as UTF-16, ill-formed UTF-8 read as U+FFFD.
std::u16string utf16Text(std::string_view utf8);
/// The UTF-16 text as UTF-8, an unpaired surrogate written as U+FFFD.
std::string utf8Text(std::u16string_view utf16);
/// The UTF-16 units of `range` as UTF-8; none when the range does not fit the text.
std::optional<std::string> substring(std::u16string_view text, NSRange range);

enum class SystemColor { brown, blue };

/// Text with coloured stretches, in the manner of an attributed string. Runs are in order, never
/// overlap, and are in UTF-16 code units of `text`; text outside every run has no attributes.
struct AttributedString {
  struct Run {
    NSRange range;
    SystemColor foregroundColor;
    friend bool operator==(const Run&, const Run&) = default;
  };

  std::string text;
  std::vector<Run> runs;

  void append(std::string_view piece, std::optional<SystemColor> foregroundColor = std::nullopt);
  friend bool operator==(const AttributedString& lhs, const AttributedString& rhs) {
    return lhs.text == rhs.text && lhs.runs == rhs.runs;
  }

 private:
  std::size_t measuredBytes_ = 0;
  std::size_t measuredUnits_ = 0;
};

/// A parsed text. Copies share the tree; the tree goes when the last copy does.
class ASTTree {
 public:
  /// A result without a tree (nothing could be parsed).
  ASTTree() = default;
  ASTTree(std::shared_ptr<TSTree> tree, std::shared_ptr<const std::u16string> source);

  /// The parsed tree; null when parsing produced none.
  const std::shared_ptr<TSTree>& tree() const { return tree_; }
  /// The UTF-16 text that was parsed (also kept when no tree came of it); empty by default.
  const std::u16string& source() const;
  std::shared_ptr<const std::u16string> sharedSource() const { return source_; }

  /// None without a tree.
  std::optional<TSNode> rootNode() const;

  /// The innermost node that contains the range (both ends inclusive; an empty range at p stands for
  /// p to one character after p) and satisfies the predicate; the root when no node qualifies. The
  /// predicate is asked once about every node met, containing or not. None without a tree, or for a
  /// range tree-sitter cannot express (see `treeSitterPoints`).
  std::optional<TSNode> smallestNode(const CursorRange& range,
                                     const std::function<bool(TSNode)>& predicate) const;

  /// One line per node in pre-order, children in index order, anonymous ones included:
  /// indentation of two spaces per level, the field name and ": " in brown when the child is held
  /// under one ("root" for the root), the node's type in blue ("N/A" when it has none), then
  /// " [row, character] - [row, character]" in UTF-16 characters and a line feed. Empty without a
  /// tree. The walk keeps its own stack, so a deep tree cannot exhaust the thread's.
  AttributedString dump() const;

 private:
  std::shared_ptr<TSTree> tree_;
  std::shared_ptr<const std::u16string> source_;
};

/// The Objective-C grammar compiled into the build; it reads C and Objective-C++ text too.
const TSLanguage* objectiveCGrammar();

class ASTParser {
 public:
  /// A parser set to the Objective-C grammar for `objectiveC`; other languages bring their grammar
  /// through the second constructor. When tree-sitter refuses the grammar (or there is none), the
  /// refusal is logged and every parse answers a result without a tree.
  explicit ASTParser(ParsableLanguage language);
  /// The same with another grammar in place of the language's own (tests give one tree-sitter
  /// refuses).
  ASTParser(ParsableLanguage language, const TSLanguage* grammar);

  ParsableLanguage language() const { return language_; }
  /// Whether tree-sitter took the grammar.
  bool hasGrammar() const { return parser_ != nullptr; }

  /// Parses the whole text from scratch. No tree when the grammar was refused, the text is too
  /// large for tree-sitter's 32-bit offsets, or tree-sitter returns none.
  ASTTree parse(std::string_view text);

 private:
  struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
  };

  ParsableLanguage language_;
  std::unique_ptr<TSParser, ParserDeleter> parser_;
};

}  // namespace tarvix
