// The splice of an accepted suggestion into the buffer's lines.
#include "SuggestionInjector/SuggestionInjector.h"

#include "EditorModel/TextLines.h"
#include "Foundation/Text.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace tarvix {
namespace {

// The text's own line break: its last character when that is a line break, else nothing.
std::string_view ownLineBreak(std::string_view text) {
  const std::string_view last = text::lastGrapheme(text);
  return isLineBreak(last) ? last : std::string_view();
}

std::string_view withoutLineBreak(std::string_view text) {
  return text.substr(0, text.size() - ownLineBreak(text).size());
}

bool isBare(std::string_view line) {
  return line.empty() || line == "\n" || line == "\r\n" || line == "\r";
}

// The run of white-space characters (line breaks included) that starts the text. A character is white
// space when its first code point has the White_Space property.
std::string_view leadingWhitespace(std::string_view line) {
  text::GraphemeBreaker breaker(line);
  std::size_t end = 0;
  while (end < line.size()) {
    const auto codePoint = text::firstCodePoint(line.substr(end));
    if (!codePoint || !u_isUWhiteSpace(static_cast<UChar32>(*codePoint))) break;
    end = breaker.following(end);
  }
  return line.substr(0, end);
}

// Xcode's placeholder token (<#name#>), with the white space before it.
const icu::RegexPattern* placeholderPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\s*?<#.*?#>"), 0, parseError, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
  }();
  return pattern.get();
}

// `rest` without a placeholder that starts it; a placeholder further in stays.
std::string_view droppingLeadingPlaceholder(std::string_view rest) {
  const icu::RegexPattern* pattern = placeholderPattern();
  if (!pattern) return rest;
  const icu::UnicodeString subject =
      icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<std::int32_t>(rest.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return rest;
  if (matcher->start(status) != 0 || U_FAILURE(status)) return rest;
  const std::int32_t end = matcher->end(status);
  if (U_FAILURE(status)) return rest;
  return text::utf16Slice(rest, static_cast<std::size_t>(end));
}

// Carries the text right of the range on the last old line over to the end of the last new line,
// unless the suggestion already reproduces it. Answers its UTF-16 length (0 when nothing is carried).
std::size_t carryOverRightPart(const std::optional<std::string>& lastOldLine, std::int64_t endCharacter,
                               std::vector<std::string>& newLines, std::string_view lineEnding) {
  if (!lastOldLine || isBare(*lastOldLine)) return 0;
  const std::string_view old = withoutLineBreak(*lastOldLine);
  const std::size_t oldLength = text::utf16Length(old);
  if (endCharacter < 0 || static_cast<std::size_t>(endCharacter) > oldLength) return 0;
  const std::string_view first = withoutLineBreak(newLines.front());
  const std::string_view last = withoutLineBreak(newLines.back());
  if (first.empty() || last.empty()) return 0;
  if (first.starts_with(old)) return 0;
  const auto end = static_cast<std::size_t>(endCharacter);
  if (oldLength == end) return 0;

  // The longest beginning of the old line, reaching at least to the range's end, that the
  // suggestion's first line reproduces.
  std::optional<std::size_t> splitPoint;
  for (std::size_t units = end; units < oldLength; ++units) {
    if (first.starts_with(text::utf16Slice(old, 0, units))) splitPoint = units;
  }
  if (!splitPoint) return 0;

  std::string_view rest = text::utf16Slice(old, *splitPoint);
  if (last.ends_with(rest)) return 0;
  rest = droppingLeadingPlaceholder(rest);

  std::string carried(last);
  carried.append(rest);
  if (!carried.ends_with(lineEnding)) carried.append(lineEnding);
  newLines.back() = std::move(carried);
  return text::utf16Length(rest);
}

}  // namespace

void SuggestionInjector::acceptSuggestion(const CodeSuggestion& suggestion, std::vector<std::string>& lines,
                                          CursorPosition& cursorPosition, ExtraInfo& extraInfo,
                                          std::optional<std::size_t> lineLimit) const {
  const CursorRange& range = suggestion.range;
  if (range.start.line < 0) return;

  extraInfo.didChangeContent = true;
  extraInfo.didChangeCursorPosition = true;
  extraInfo.suggestionRange.reset();

  const std::string lineEnding(tarvix::lineEnding(lines.empty() ? std::string_view() : lines.front()));
  const auto lineCount = static_cast<std::int64_t>(lines.size());
  const std::int64_t startLine = range.start.line;
  const std::int64_t endLine = range.end.line;

  std::optional<std::string> firstOldLine;
  if (startLine < lineCount) firstOldLine = lines[static_cast<std::size_t>(startLine)];
  std::optional<std::string> lastOldLine;
  if (endLine >= 0 && endLine < lineCount) lastOldLine = lines[static_cast<std::size_t>(endLine)];

  if (startLine < lineCount) {
    const std::int64_t lastDeleted = std::max(std::min(endLine, lineCount - 1), startLine);
    extraInfo.modifications.push_back(Modification::deleted(startLine, lastDeleted));
    lines.erase(lines.begin() + startLine, lines.begin() + lastDeleted + 1);
  }

  // The suggestion keeps its own line break, even in a buffer with another.
  std::vector<std::string> newLines = breakLines(suggestion.text, std::nullopt, true);

  if (lineLimit && newLines.size() > *lineLimit) {
    std::string continuation(leadingWhitespace(newLines[*lineLimit]));
    continuation.append(lineEnding);
    newLines.resize(*lineLimit);
    newLines.push_back(std::move(continuation));
  }

  const std::int64_t startCharacter = range.start.character;
  if (firstOldLine && !isBare(*firstOldLine) && startCharacter > 0 &&
      static_cast<std::size_t>(startCharacter) <= text::utf16Length(withoutLineBreak(*firstOldLine)) &&
      !newLines.empty()) {
    std::string_view left = text::utf16Slice(*firstOldLine, 0, static_cast<std::size_t>(startCharacter));
    left = withoutLineBreak(left);
    newLines.front().insert(0, left);
  }

  const std::size_t carried = carryOverRightPart(lastOldLine, range.end.character, newLines, lineEnding);

  const std::int64_t insertAt = std::min(static_cast<std::int64_t>(lines.size()), startLine);
  lines.insert(lines.begin() + insertAt, newLines.begin(), newLines.end());
  extraInfo.modifications.push_back(Modification::inserted(insertAt, newLines));

  // Before the last line's own break, whether it is one unit (LF) or two (CR LF), and before the
  // carried-over right part.
  const std::string& lastLine = newLines.back();
  const auto lastLength = static_cast<std::int64_t>(text::utf16Length(lastLine));
  const auto breakLength = static_cast<std::int64_t>(text::utf16Length(ownLineBreak(lastLine)));
  cursorPosition.line = insertAt + static_cast<std::int64_t>(newLines.size()) - 1;
  cursorPosition.character =
      std::max<std::int64_t>(lastLength - breakLength - static_cast<std::int64_t>(carried), 0);
}

}  // namespace tarvix
