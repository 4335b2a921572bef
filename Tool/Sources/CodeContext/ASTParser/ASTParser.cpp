// The parser, the tree, its search and dump, and the unit conversions; see ASTParser.h.
#include "ASTParser/ASTParser.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>

#include "ASTParser/ASTTraversal.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"

// Turns text into a syntax tree and answers questions about it. parse() converts the text to
// UTF-16, gives it to tree-sitter and wraps the tree with its source in an ASTTree; if no tree
// results, rootNode(), smallestNode() and dump() come back empty. Columns are doubled on the way
// into tree-sitter and halved on the way out, by the helpers near the top. Both smallestNode() and
// dump() walk the nodes with a TreeCursor, and dump() gathers its output in an AttributedString.
extern "C" const TSLanguage* tree_sitter_objc(void);

namespace tarvix {
namespace {

constexpr std::uint32_t kMaxPointValue = std::numeric_limits<std::uint32_t>::max();

// A static object, so that source() can return a reference even when a tree has no text.
const std::u16string& emptySource() {
  static const std::u16string empty;
  return empty;
}

std::string pointText(TSPoint point) {
  return "[" + std::to_string(point.row) + ", " + std::to_string(point.column / 2) + "]";
}

}  // namespace

// Units.

std::optional<TSPoint> treeSitterPoint(const CursorPosition& position) {
  // Negatives must go first, as the casts below would wrap them into large valid-looking values.
  if (position.line < 0 || position.character < 0) return std::nullopt;
  // The character limit is halved because the value is doubled: 2147483647 becomes 4294967294,
  // which fits, while one more would wrap to 0.
  if (position.line > kMaxPointValue || position.character > kMaxPointValue / 2) return std::nullopt;
  return TSPoint{static_cast<std::uint32_t>(position.line),
                 static_cast<std::uint32_t>(position.character * 2)};
}

std::optional<TreeSitterPointRange> treeSitterPoints(const CursorRange& range) {
  const auto start = treeSitterPoint(range.start);
  const auto end = treeSitterPoint(range.end);
  if (!start || !end) return std::nullopt;
  return TreeSitterPointRange{*start, *end};
}

// Strict: equal points do not precede each other. smallestNode() negates it to get inclusive
// bounds.
bool pointPrecedes(TSPoint lhs, TSPoint rhs) {
  return lhs.row < rhs.row || (lhs.row == rhs.row && lhs.column < rhs.column);
}

CursorPosition cursorPosition(TSPoint point) {
  return {static_cast<std::int64_t>(point.row), static_cast<std::int64_t>(point.column / 2)};
}

CursorRange cursorRange(TSNode node) {
  return {cursorPosition(ts_node_start_point(node)), cursorPosition(ts_node_end_point(node))};
}

NSRange nsRange(TSNode node) {
  const std::size_t start = ts_node_start_byte(node) / 2;
  const std::size_t end = ts_node_end_byte(node) / 2;
  return {start, end >= start ? end - start : 0};
}

std::u16string utf16Text(std::string_view utf8) {
  std::u16string result;
  // Enough for any input, since no UTF-8 sequence turns into more UTF-16 units than it has bytes.
  result.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t length = utf8.size();
  std::size_t offset = 0;
  while (offset < length) {
    if (bytes[offset] < 0x80) {
      result.push_back(static_cast<char16_t>(bytes[offset++]));
      continue;
    }
    UChar32 codePoint = 0;
    // Moves offset past the sequence, ill-formed or not, so the loop always advances; a negative
    // code point marks an ill-formed one.
    U8_NEXT(bytes, offset, length, codePoint);
    if (codePoint < 0) codePoint = 0xFFFD;
    if (U16_LENGTH(codePoint) == 1) {
      result.push_back(static_cast<char16_t>(codePoint));
    } else {
      // Code points above U+FFFF need a surrogate pair: U+1F389 becomes D83C DF89.
      result.push_back(static_cast<char16_t>(U16_LEAD(codePoint)));
      result.push_back(static_cast<char16_t>(U16_TRAIL(codePoint)));
    }
  }
  return result;
}

std::string utf8Text(std::u16string_view utf16) {
  std::string result;
  result.reserve(utf16.size());
  const std::size_t length = utf16.size();
  std::size_t offset = 0;
  while (offset < length) {
    if (utf16[offset] < 0x80) {
      result.push_back(static_cast<char>(utf16[offset++]));
      continue;
    }
    UChar32 codePoint = 0;
    U16_NEXT(utf16.data(), offset, length, codePoint);
    // U16_NEXT joins a proper pair, so a surrogate left over here is unpaired. It must be replaced
    // before the unchecked append below, which would encode it as invalid UTF-8.
    if (U_IS_SURROGATE(codePoint)) codePoint = 0xFFFD;
    char buffer[4];
    std::size_t written = 0;
    U8_APPEND_UNSAFE(buffer, written, codePoint);
    result.append(buffer, written);
  }
  return result;
}

std::optional<std::string> substring(std::u16string_view text, NSRange range) {
  // Compares by subtraction because location + length could wrap around and seem to fit. An empty
  // range at the very end is accepted and gives an empty string.
  if (range.location > text.size() || range.length > text.size() - range.location) return std::nullopt;
  return utf8Text(text.substr(range.location, range.length));
}

void AttributedString::append(std::string_view piece, std::optional<SystemColor> foregroundColor) {
  if (piece.empty()) return;
  // Measures only what was added since the last call, so building a long text stays linear.
  if (measuredBytes_ > text.size()) measuredBytes_ = measuredUnits_ = 0;
  // Also counts text that was added to the public member directly since the last append.
  measuredUnits_ += text::utf16Length(std::string_view(text).substr(measuredBytes_));
  measuredBytes_ = text.size();
  const std::size_t pieceUnits = text::utf16Length(piece);
  // The run starts at the length before the piece is added: after two spaces, a "body: " label is
  // recorded at location 2, length 6.
  if (foregroundColor) runs.push_back({{measuredUnits_, pieceUnits}, *foregroundColor});
  text += piece;
  measuredBytes_ = text.size();
  measuredUnits_ += pieceUnits;
}

// The tree.

ASTTree::ASTTree(std::shared_ptr<TSTree> tree, std::shared_ptr<const std::u16string> source)
    : tree_(std::move(tree)), source_(std::move(source)) {}

const std::u16string& ASTTree::source() const {
  return source_ ? *source_ : emptySource();
}

std::optional<TSNode> ASTTree::rootNode() const {
  if (!tree_) return std::nullopt;
  const TSNode root = ts_tree_root_node(tree_.get());
  if (ts_node_is_null(root)) return std::nullopt;
  return root;
}

std::optional<TSNode> ASTTree::smallestNode(const CursorRange& range,
                                            const std::function<bool(TSNode)>& predicate) const {
  auto points = treeSitterPoints(range);
  if (!points) return std::nullopt;
  // Also catches a reversed range, whose end is then ignored. Widening gives a caret between two
  // touching nodes a single answer, the node after it, because inclusive bounds alone would match
  // both. A caret at character 4 becomes columns 8 to 10.
  if (!pointPrecedes(points->start, points->end)) {
    if (points->start.column > kMaxPointValue - 2) return std::nullopt;
    points->end = {points->start.row, points->start.column + 2};
  }
  const auto root = rootNode();
  if (!root) return std::nullopt;

  const TreeSitterPointRange wanted = *points;
  const auto contains = [wanted](const TSNode& node) {
    return !pointPrecedes(wanted.start, ts_node_start_point(node)) &&
           !pointPrecedes(ts_node_end_point(node), wanted.end);
  };
  TSNode result = *root;
  TreeCursor cursor(*root);
  for (const TSNode& node : deepFirstSearch(cursor, [&](const TSNode& node) { return !contains(node); })) {
    // Parents are met before their children, so the last match is the innermost. The predicate
    // comes first in the condition so that it is asked about non-containing nodes too.
    if (predicate(node) && contains(node)) result = node;
  }
  return result;
}

AttributedString ASTTree::dump() const {
  AttributedString dump;
  const auto root = rootNode();
  if (!root) return dump;

  TreeCursor cursor(*root);
  std::size_t depth = 0;
  while (true) {
    const auto node = cursor.currentNode();
    if (node) {
      dump.append(std::string(depth * 2, ' '));
      const char* field = depth == 0 ? "root" : cursor.currentFieldName();
      if (field && *field) dump.append(std::string(field) + ": ", SystemColor::brown);
      const char* type = ts_node_type(*node);
      dump.append(type && *type ? type : "N/A", SystemColor::blue);
      dump.append(" " + pointText(ts_node_start_point(*node)) + " - " + pointText(ts_node_end_point(*node)) +
                  "\n");
    }
    // Going down before sideways gives pre-order; depth changes only when the cursor really moves
    // between levels.
    if (cursor.gotoFirstChild()) {
      ++depth;
      continue;
    }
    // Climbs until some ancestor has a next sibling. Reaching depth 0 without one means the whole
    // tree has been written.
    while (!cursor.gotoNextSibling()) {
      if (depth == 0 || !cursor.gotoParent()) return dump;
      --depth;
    }
  }
}

// The parser.

const TSLanguage* objectiveCGrammar() {
  return tree_sitter_objc();
}

ASTParser::ASTParser(ParsableLanguage language)
    : ASTParser(language, language == ParsableLanguage::objectiveC ? objectiveCGrammar() : nullptr) {}

ASTParser::ASTParser(ParsableLanguage language, const TSLanguage* grammar)
    : language_(language), parser_(ts_parser_new()) {
  if (grammar && ts_parser_set_language(parser_.get(), grammar)) return;
  // The empty pointer is what hasGrammar() and parse() test to recognise a refused grammar.
  parser_.reset();
  const std::string version = grammar ? std::to_string(ts_language_version(grammar)) : "none";
  const char* name = language == ParsableLanguage::objectiveC ? "Objective-C" : "Swift";
  Logger::service().error(std::string("ASTParser: tree-sitter refused the ") + name +
                          " grammar (language version " + version +
                          "); the text is left without a syntax tree");
}

ASTTree ASTParser::parse(std::string_view text) {
  auto source = std::make_shared<const std::u16string>(utf16Text(text));
  if (!parser_) return ASTTree(nullptr, std::move(source));
  // tree-sitter measures its input in 32-bit byte offsets.
  if (source->size() > kMaxPointValue / 2) return ASTTree(nullptr, std::move(source));

  // Clears any state left by an unfinished parse, which tree-sitter would otherwise try to resume
  // with the new text.
  ts_parser_reset(parser_.get());
  // The null argument means no earlier tree is reused. The length is in bytes, two per UTF-16
  // unit.
  TSTree* tree =
      ts_parser_parse_string_encoding(parser_.get(), nullptr, reinterpret_cast<const char*>(source->data()),
                                      static_cast<std::uint32_t>(source->size() * 2), TSInputEncodingUTF16);
  if (!tree) return ASTTree(nullptr, std::move(source));
  return ASTTree(std::shared_ptr<TSTree>(tree, ts_tree_delete), std::move(source));
}

}  // namespace tarvix
