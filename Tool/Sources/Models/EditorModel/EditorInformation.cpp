// Line-annotation parsing and the cutting of selected code out of line arrays.
#include "EditorModel/EditorInformation.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "Foundation/Text.h"

namespace tarvix {
namespace {

// Cuts code out of line arrays and parses raw annotation texts. A range passes through
// clampedLineSpan(), which bounds its line indices, then lines(), which copies the whole lines,
// then code(), which trims the columns and joins the result. selectedContent() shares the clamping
// but ignores columns. Nothing is put between joined lines, because each one carries its own line
// ending. Annotations are parsed once, while a SourceEditorContent is constructed.
std::string joined(const std::vector<std::string>& lines) {
  return std::accumulate(lines.begin(), lines.end(), std::string());
}

/// The first piece of `text` between spaces, empty pieces skipped; `text` itself when there is none.
std::string_view firstWord(std::string_view text) {
  // For "  Error Line" start is 2 and end is 7, which gives "Error".
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return text;
  const std::size_t end = text.find(' ', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

/// Reads an optional sign and the longest run of ASCII digits at the start of `text`; none when
/// there is no digit or the value does not fit 64 bits. `consumed` is the length read.
std::optional<std::int64_t> leadingInteger(std::string_view text, std::size_t& consumed) {
  std::size_t digitsStart = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digitsStart = 1;
  std::size_t digitsEnd = digitsStart;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  // Catches a lone sign as well as an empty text. Past this point at least one character exists,
  // so reading text[0] below is valid.
  if (digitsEnd == digitsStart) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(first, text.data() + digitsEnd, value);
  // A number too large for 64 bits is reported through `error`. `consumed` is written only on
  // success: "-12 x" gives -12 and 3.
  if (error != std::errc() || end != text.data() + digitsEnd) return std::nullopt;
  consumed = digitsEnd;
  return value;
}

/// The first and last line index that a range spans, clamped into [0, count - 1]; count must be > 0.
std::pair<std::size_t, std::size_t> clampedLineSpan(std::size_t count, const CursorRange& range) {
  const auto last = static_cast<std::int64_t>(count) - 1;
  const std::int64_t first = std::clamp<std::int64_t>(range.start.line, 0, last);
  const std::int64_t end = std::clamp<std::int64_t>(range.end.line, first, last);
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(end)};
}

// Columns may be negative, as in the out-of-scope position (-1, -1). A plain cast would turn -1
// into a huge offset.
std::size_t nonNegative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::size_t>(value);
}

}  // namespace

EditorInformation::LineAnnotation EditorInformation::LineAnnotation::parse(std::string_view rawText) {
  const LineAnnotation unparsed{"", 0, std::string(rawText)};
  const std::size_t firstColon = rawText.find(':');
  if (firstColon == std::string_view::npos) return unparsed;
  const std::size_t secondColon = rawText.find(':', firstColon + 1);
  if (secondColon == std::string_view::npos) return unparsed;

  const std::string_view rest = rawText.substr(secondColon + 1);
  std::size_t consumed = 0;
  const auto line = leadingInteger(rest, consumed);
  if (!line) return unparsed;

  // firstWord() splits at spaces only, so trimming removes a tab or newline still attached to the
  // word.
  const std::string_view kind = text::trimmingWhitespaceAndNewlines(firstWord(rawText.substr(0, firstColon)));
  const std::string_view message = text::trimmingWhitespaceAndNewlines(rest.substr(consumed));
  return {std::string(kind), *line, std::string(message)};
}

EditorInformation::SourceEditorContent::SourceEditorContent(
    std::string content, std::vector<std::string> lines, std::vector<CursorRange> selections,
    CursorPosition cursorPosition, std::int64_t cursorOffset,
    const std::vector<std::string>& rawLineAnnotations)
    : content(std::move(content)),
      lines(std::move(lines)),
      selections(std::move(selections)),
      cursorPosition(cursorPosition),
      cursorOffset(cursorOffset) {
  lineAnnotations.reserve(rawLineAnnotations.size());
  // A text that does not parse still gets an entry, so annotation i belongs to raw text i.
  for (const std::string& raw : rawLineAnnotations) lineAnnotations.push_back(LineAnnotation::parse(raw));
}

std::string EditorInformation::SourceEditorContent::selectedContent() const {
  if (selections.empty() || lines.empty()) return {};
  const auto [first, last] = clampedLineSpan(lines.size(), selections.front());
  std::string selected;
  for (std::size_t index = first; index <= last; ++index) selected += lines[index];
  return selected;
}

bool EditorInformation::SourceEditorContent::isSelectedEmpty() const {
  return !selections.empty() && selections.front().isEmpty();
}

std::vector<std::string> EditorInformation::lines(const std::vector<std::string>& lines,
                                                  const CursorRange& range) {
  // Must come before the clamping, which would turn a reversed range into a single line.
  if (lines.empty() || range.end.line < range.start.line) return {};
  const auto [first, last] = clampedLineSpan(lines.size(), range);
  return {lines.begin() + static_cast<std::ptrdiff_t>(first),
          lines.begin() + static_cast<std::ptrdiff_t>(last) + 1};
}

EditorInformation::Code EditorInformation::code(const std::vector<std::string>& lines,
                                                const CursorRange& range, bool ignoreColumns) {
  // Compares whole positions, so (2, 8) to (2, 3) is refused here, while the line check in lines()
  // would accept it.
  if (range.end < range.start) return {};
  std::vector<std::string> spanned = EditorInformation::lines(lines, range);
  // Braced initialisers are evaluated left to right, so the lines are joined before they are moved
  // from.
  if (ignoreColumns || spanned.empty()) return {joined(spanned), std::move(spanned)};

  std::vector<std::string> cut = spanned;
  // The end is cut before the start because both may be the same string. For columns 4 to 5 of
  // "let x = 1" this leaves "let x", then "x"; cutting the start first would shift the end column
  // and leave "x = 1".
  cut.back() = std::string(text::utf16Slice(cut.back(), 0, nonNegative(range.end.character)));
  cut.front() = std::string(text::utf16Slice(cut.front(), nonNegative(range.start.character)));
  return {joined(cut), std::move(spanned)};
}

std::string EditorInformation::code(const CursorRange& range) const {
  // A named empty vector makes both branches of the conditional lvalues of one type, so the
  // snapshot's lines are passed by reference and not copied.
  static const std::vector<std::string> noLines;
  return code(editorContent ? editorContent->lines : noLines, range, false).code;
}

std::int64_t countWords(std::string_view text) {
  std::int64_t count = 0;
  bool inWord = false;
  for (const char character : text) {
    const bool separator = character == ' ' || character == '.' || character == '(' || character == ')';
    // Counts each step from a separator into a word: "foo.bar(baz)" gives 3. Tabs and newlines are
    // not separators, so "a\nb" counts as 1.
    if (!separator && !inWord) ++count;
    inWord = !separator;
  }
  return count;
}

}  // namespace tarvix
