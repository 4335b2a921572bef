// ICU's C regular-expression API over UTF-8 text: the compiled pattern is shared and cloned for each
// search (a URegularExpression holds its match state), the text is read in place through a UText.
#include "Foundation/RegularExpression.h"

#include "Foundation/Text.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <utility>

namespace tarvix {

// Owns the ICU handle. Copies of a RegularExpression point to the same Compiled, so the handle is
// closed once, when the last of them lets go.
struct RegularExpression::Compiled {
  URegularExpression* regex = nullptr;
  ~Compiled() { uregex_close(regex); }
};

namespace {

// Lets the per-search clone be released on each way out of a search, early returns included.
struct RegexCloser {
  void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

std::string describeFailure(std::string_view pattern, UErrorCode status, const UParseError& where) {
  std::string text =
      "The regular expression \"" + std::string(pattern) + "\" does not compile: " + u_errorName(status);
  // A negative offset means there is no position to report, so the message then ends after ICU's
  // error name.
  if (where.offset >= 0) text += " at offset " + std::to_string(where.offset);
  return text + ".";
}

}  // namespace

// Gives none both for an index past the last group and for a group stored as none; callers can't
// tell the two apart here, only through groupCount().
std::optional<RegularExpressionMatch::Group> RegularExpressionMatch::group(std::size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  return groups_[index];
}

// Copies the bytes out of the searched text through subject_, which is only a view, so that text
// must still be alive. An absent group and a group that matched nothing both give an empty string;
// group() tells them apart.
std::string RegularExpressionMatch::text(std::size_t index) const {
  const auto found = group(index);
  if (!found) return {};
  return std::string(subject_.substr(found->byteBegin, found->byteEnd - found->byteBegin));
}

UTF16Range RegularExpressionMatch::range(std::size_t index) const {
  const auto found = group(index);
  return found ? found->range : UTF16Range{};
}

// The pattern is read from pattern_, the object's own copy, and not from the caller's view. ICU
// calls do nothing once status holds a failure, so one check after opening and compiling covers
// both.
RegularExpression::RegularExpression(std::string_view pattern, std::int32_t workLimit)
    : pattern_(pattern), workLimit_(workLimit) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  UText* patternText =
      utext_openUTF8(nullptr, pattern_.data(), static_cast<int64_t>(pattern_.size()), &status);
  std::unique_ptr<UText, UTextCloser> patternOwner(patternText);
  URegularExpression* regex = U_SUCCESS(status) ? uregex_openUText(patternText, 0, &where, &status) : nullptr;
  if (U_FAILURE(status)) {
    uregex_close(regex);
    throw RegularExpressionError(describeFailure(pattern_, status, where));
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->regex = regex;
  compiled_ = std::move(compiled);
}

std::optional<RegularExpression> RegularExpression::make(std::string_view pattern, std::int32_t workLimit) {
  try {
    return RegularExpression(pattern, workLimit);
  } catch (const RegularExpressionError&) {
    return std::nullopt;
  }
}

RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(const RegularExpression&) = default;
RegularExpression& RegularExpression::operator=(const RegularExpression&) = default;
// A moved-from object has given up compiled_ and must be assigned to again before it searches.
RegularExpression::RegularExpression(RegularExpression&&) noexcept = default;
RegularExpression& RegularExpression::operator=(RegularExpression&&) noexcept = default;

std::optional<RegularExpressionMatch> RegularExpression::firstMatch(std::string_view text) const {
  auto found = search(text, true);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<RegularExpressionMatch> RegularExpression::matches(std::string_view text) const {
  return search(text, false);
}

// Both public searches end here. A failure before the loop gives an empty result; a failure within
// it, such as a spent work limit, keeps the matches found so far. Neither is reported to the
// caller.
std::vector<RegularExpressionMatch> RegularExpression::search(std::string_view text, bool firstOnly) const {
  std::vector<RegularExpressionMatch> found;
  UErrorCode status = U_ZERO_ERROR;
  // The clone has its own match state, so searches on several threads don't disturb each other or
  // the shared handle.
  std::unique_ptr<URegularExpression, RegexCloser> regex(uregex_clone(compiled_->regex, &status));
  std::unique_ptr<UText, UTextCloser> subject(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return found;
  uregex_setUText(regex.get(), subject.get(), &status);
  uregex_setTimeLimit(regex.get(), workLimit_, &status);
  // ICU's count leaves out group 0, hence the "<=" in the loop over the groups below.
  const int32_t groupCount = uregex_groupCount(regex.get(), &status);
  if (U_FAILURE(status)) return found;

  // UTF-16 positions are counted on from the previous match's start, so a search stays linear.
  std::size_t cursorByte = 0;
  std::size_t cursorUTF16 = 0;
  // Turns a byte offset into a UTF-16 offset. In "aé😀b" the "b" is at byte 7 (1 + 2 + 4) but at
  // UTF-16 offset 4 (1 + 1 + 2).
  const auto utf16At = [&](std::size_t byte) {
    if (byte < cursorByte) return text::utf16Length(text.substr(0, byte));  // a group in a look-behind
    return cursorUTF16 + text::utf16Length(text.substr(cursorByte, byte - cursorByte));
  };
  while (uregex_findNext(regex.get(), &status) && U_SUCCESS(status)) {
    RegularExpressionMatch match;
    match.subject_ = text;
    const auto wholeBegin = static_cast<std::size_t>(uregex_start64(regex.get(), 0, &status));
    // The count must move before cursorByte does, since utf16At measures from the old pair;
    // swapped, the distance would come out as zero and positions would fall behind.
    cursorUTF16 = utf16At(wholeBegin);
    cursorByte = wholeBegin;
    for (int32_t index = 0; index <= groupCount && U_SUCCESS(status); ++index) {
      const int64_t begin = uregex_start64(regex.get(), index, &status);
      const int64_t end = uregex_end64(regex.get(), index, &status);
      // ICU gives -1 for a group that took no part. The empty entry keeps later groups at their
      // own index: "(a)|(b)" on "b" has none at 1 and "b" at 2.
      if (begin < 0 || end < begin) {
        match.groups_.emplace_back(std::nullopt);
        continue;
      }
      const auto byteBegin = static_cast<std::size_t>(begin);
      const auto byteEnd = static_cast<std::size_t>(end);
      const std::size_t location = utf16At(byteBegin);
      const std::size_t length = text::utf16Length(text.substr(byteBegin, byteEnd - byteBegin));
      match.groups_.emplace_back(RegularExpressionMatch::Group{{location, length}, byteBegin, byteEnd});
    }
    // A match whose groups could not all be read is dropped, not returned half filled.
    if (U_FAILURE(status)) break;
    found.push_back(std::move(match));
    if (firstOnly) break;
  }
  return found;
}

}  // namespace tarvix
