// Regular expressions as the platform runs them: ICU's engine and syntax, no options (case-sensitive,
// "." stops at line breaks, "^" and "$" at the ends of the whole text), positions in UTF-16 code units
// as the platform's strings count them.
//
//   const RegularExpression title("<title[^>]*>(.*[^<])</title>");
//   if (auto match = title.firstMatch(page)) use(match->text(1));
//
// Every match operation is bounded: a pattern that backtracks without end on hostile text (a
// "<meta" followed by a million blanks) stops after its work limit, and what it did not find counts
// as no match. A compiled expression is immutable and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// The pattern does not compile; the text is ICU's reason and the offset in the pattern.
class RegularExpressionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A range of text in UTF-16 code units (the platform's NSRange).
struct UTF16Range {
  std::size_t location = 0;
  std::size_t length = 0;
  friend bool operator==(const UTF16Range&, const UTF16Range&) = default;
};

/// One match: group 0 is the whole match, groups 1... the capture groups in pattern order.
class RegularExpressionMatch {
 public:
  struct Group {
    UTF16Range range;
    /// The same range as byte offsets into the searched text.
    std::size_t byteBegin = 0;
    std::size_t byteEnd = 0;
  };

  /// Group count including group 0.
  std::size_t groupCount() const { return groups_.size(); }
  /// None for a group that took no part in the match (or one past the pattern's groups).
  std::optional<Group> group(std::size_t index) const;
  /// The group's text; empty for a group that took no part.
  std::string text(std::size_t index) const;
  UTF16Range range(std::size_t index = 0) const;

 private:
  friend class RegularExpression;
  std::string_view subject_;
  std::vector<std::optional<Group>> groups_;
};

class RegularExpression {
 public:
  /// The default bound on one match operation, in ICU's match-engine steps (each some ten thousand
  /// engine operations): a few tens of milliseconds of work on this machine.
  static constexpr std::int32_t kDefaultWorkLimit = 2000;

  /// Compiles `pattern` (UTF-8). Throws RegularExpressionError when it does not compile.
  explicit RegularExpression(std::string_view pattern, std::int32_t workLimit = kDefaultWorkLimit);
  /// None when the pattern does not compile.
  static std::optional<RegularExpression> make(std::string_view pattern,
                                               std::int32_t workLimit = kDefaultWorkLimit);
  ~RegularExpression();
  RegularExpression(const RegularExpression&);
  RegularExpression& operator=(const RegularExpression&);
  RegularExpression(RegularExpression&&) noexcept;
  RegularExpression& operator=(RegularExpression&&) noexcept;

  const std::string& pattern() const { return pattern_; }

  /// The first match in `text`, or none (also when the work limit ran out first). Ill-formed UTF-8 is
  /// searched as U+FFFD. The match refers to `text`, which must outlive it.
  std::optional<RegularExpressionMatch> firstMatch(std::string_view text) const;
  /// Every match, left to right, non-overlapping; the search ends at the first operation that runs
  /// out of its work limit.
  std::vector<RegularExpressionMatch> matches(std::string_view text) const;
  /// Whether the pattern matches anywhere in `text`.
  bool isMatch(std::string_view text) const { return firstMatch(text).has_value(); }

 private:
  struct Compiled;
  std::vector<RegularExpressionMatch> search(std::string_view text, bool firstOnly) const;

  std::string pattern_;
  std::int32_t workLimit_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tarvix
