// The comment-stripping lexer; see CommentStripping.h.
#include "ProjectIndexAnalyzer/CommentStripping.h"

#include <cstddef>
#include <vector>

namespace tarvix {
namespace {

/// Where the lexer is: code (the file, or the inside of a string interpolation), or a literal.
struct Mode {
  enum class Kind { code, string, character } kind = Kind::code;
  /// Literals: the "#" count of a raw string and whether it is a """ string.
  std::size_t hashes = 0;
  bool multiLine = false;
  /// Code inside an interpolation: the parentheses open within it.
  std::size_t parentheses = 0;
};

bool isLineBreak(char character) {
  return character == '\n' || character == '\r';
}

// Walks the text once with a stack of modes. The bottom entry is the file's own code and is never
// popped; a literal pushes an entry and an interpolation pushes code on top of its string. Inside
// the inner literal of "a\(f("c"))" the stack is code, string, code, string.
class Lexer {
 public:
  Lexer(std::string_view text, CommentDialect dialect) : text_(text), dialect_(dialect) {}

  // Each pass of the loop consumes at least one character, so it ends. The output is moved out, so
  // a Lexer serves for one run.
  std::string run() {
    modes_.push_back({});
    while (index_ < text_.size()) {
      if (modes_.back().kind == Mode::Kind::code) {
        code();
      } else {
        literal();
      }
    }
    return std::move(out_);
  }

 private:
  bool at(std::string_view piece) const { return text_.substr(index_, piece.size()) == piece; }

  // `count` must not exceed what is left: substr would shorten the piece, but index_ would still
  // move by the full count.
  void copy(std::size_t count = 1) {
    out_.append(text_.substr(index_, count));
    index_ += count;
  }

  /// Whether `count` "#" stand at `position`.
  bool hashesAt(std::size_t position, std::size_t count) const {
    if (text_.size() < position + count) return false;
    for (std::size_t offset = 0; offset < count; ++offset) {
      if (text_[position + offset] != '#') return false;
    }
    return true;
  }

  void code() {
    Mode& mode = modes_.back();
    if (at("//")) return lineComment();
    if (at("/*")) return blockComment();
    const char character = text_[index_];
    if (modes_.size() > 1) {  // inside an interpolation
      if (character == '(') ++mode.parentheses;
      if (character == ')') {
        // An unmatched ")" ends the interpolation and the string below resumes. In "\(f(a))" the
        // "(" after f raises the count to 1, the first ")" lowers it to 0 and the second pops.
        if (mode.parentheses == 0) {
          modes_.pop_back();
          copy();
          return;
        }
        --mode.parentheses;
      }
    }
    if (dialect_ == CommentDialect::c && character == '\'') {
      copy();
      modes_.push_back({Mode::Kind::character});
      return;
    }
    if (dialect_ == CommentDialect::swift && character == '#') {
      std::size_t hashes = 0;
      while (index_ + hashes < text_.size() && text_[index_ + hashes] == '#') ++hashes;
      if (index_ + hashes < text_.size() && text_[index_ + hashes] == '"') {
        copy(hashes);
        return openString(hashes);
      }
      copy(hashes);
      return;
    }
    if (character == '"') return openString(0);
    copy();
  }

  // index_ must stand on the opening quote, with the hashes before it already copied.
  void openString(std::size_t hashes) {
    const bool multiLine = dialect_ == CommentDialect::swift && at("\"\"\"");
    copy(multiLine ? 3 : 1);
    modes_.push_back({Mode::Kind::string, hashes, multiLine});
  }

  void literal() {
    const Mode mode = modes_.back();
    const char character = text_[index_];
    if (mode.kind == Mode::Kind::character) {
      // The pair is copied as one, so the middle quote of '\'' does not close the literal.
      if (character == '\\' && index_ + 1 < text_.size()) return copy(2);
      copy();
      // A line break also closes it, so a lone apostrophe affects no more than the rest of its
      // line.
      if (character == '\'' || isLineBreak(character)) modes_.pop_back();
      return;
    }
    // An escape: a backslash followed by the string's own hashes.
    if (character == '\\' && mode.hashes == 0 && index_ + 1 < text_.size()) {
      if (dialect_ == CommentDialect::swift && text_[index_ + 1] == '(') {
        copy(2);
        // The "(" just copied is not counted, so the new mode starts at 0 open parentheses.
        modes_.push_back({});
        return;
      }
      return copy(2);
    }
    if (mode.hashes > 0 && character == '\\' && hashesAt(index_ + 1, mode.hashes)) {
      copy(1 + mode.hashes);
      if (index_ < text_.size() && text_[index_] == '(') {
        copy();
        modes_.push_back({});
      }
      return;
    }
    const std::string_view close = mode.multiLine ? "\"\"\"" : "\"";
    // In #"a "b" c"# the quotes around b lack a following "#" and stay text.
    if (at(close) && hashesAt(index_ + close.size(), mode.hashes)) {
      copy(close.size() + mode.hashes);
      modes_.pop_back();
      return;
    }
    // A single-line string ends at the line's end even when unterminated, as the compiler reads it.
    if (!mode.multiLine && isLineBreak(character)) modes_.pop_back();
    copy();
  }

  // Stops before the line break, which code() then copies.
  void lineComment() {
    while (index_ < text_.size() && !isLineBreak(text_[index_])) ++index_;
  }

  void blockComment() {
    index_ += 2;
    std::size_t depth = 1;
    while (index_ < text_.size() && depth > 0) {
      if (at("*/")) {
        --depth;
        index_ += 2;
      } else if (dialect_ == CommentDialect::swift && at("/*")) {
        ++depth;
        index_ += 2;
      } else {
        if (isLineBreak(text_[index_])) out_ += text_[index_];
        ++index_;
      }
    }
  }

  std::string_view text_;
  CommentDialect dialect_;
  std::size_t index_ = 0;
  std::vector<Mode> modes_;
  std::string out_;
};

}  // namespace

// Line breaks within comments are kept, so line numbers still match `text`, but offsets after a
// comment shift.
std::string strippingComments(std::string_view text, CommentDialect dialect) {
  return Lexer(text, dialect).run();
}

}  // namespace tarvix
