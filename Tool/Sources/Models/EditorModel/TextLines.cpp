// Line endings and line splitting over grapheme clusters.
#include "EditorModel/TextLines.h"

#include "Foundation/Text.h"

namespace tarvix {

// Recognises line breaks and splits text at them by whole characters. lineEnding() judges by the
// last character alone, and breakLines() and the fast split use its answer as the separator for
// the whole text. The other split walks every character and asks isLineBreak().
bool isLineBreak(std::string_view character) {
  // Only the first code point counts, so "\r\n" is recognised by its CR.
  const auto codePoint = text::firstCodePoint(character);
  if (!codePoint) return false;
  switch (*codePoint) {
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

std::string_view lineEnding(std::string_view text) {
  const std::string_view last = text::lastGrapheme(text);
  // "a\r\nb" ends in "b" and so gives "\n", even though its one break is "\r\n".
  return isLineBreak(last) ? last : "\n";
}

std::vector<std::string_view> splitByNewLine(std::string_view text, bool omittingEmptySubsequences,
                                             bool fast) {
  std::vector<std::string_view> pieces;
  if (fast) {
    pieces = text::splitAtGrapheme(text, lineEnding(text));
  } else {
    text::GraphemeBreaker breaker(text);
    std::size_t pieceStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
      const std::size_t next = breaker.following(offset);
      if (isLineBreak(text.substr(offset, next - offset))) {
        pieces.push_back(text.substr(pieceStart, offset - pieceStart));
        pieceStart = next;
      }
      offset = next;
    }
    // The rest after the last break is added even when empty: "a\n" gives "a" and "", and the
    // filter below then drops the "" if asked to.
    pieces.push_back(text.substr(pieceStart));
  }
  if (omittingEmptySubsequences) std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  return pieces;
}

std::vector<std::string> breakLines(std::string_view text, std::optional<std::string_view> proposedLineEnding,
                                    bool appendLineBreakToLastLine) {
  const std::string_view separator = lineEnding(text);
  const std::string_view ending = proposedLineEnding.value_or(separator);
  const std::vector<std::string_view> pieces = text::splitAtGrapheme(text, separator);

  std::vector<std::string> lines;
  lines.reserve(pieces.size());
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    // "a\nb" with "\r\n" proposed becomes "a\r\n" and "b". The last piece may be empty, so "a\n"
    // with a break appended becomes "a\n" and "\n".
    const bool endsWithBreak = index + 1 < pieces.size() || appendLineBreakToLastLine;
    std::string line;
    line.reserve(pieces[index].size() + ending.size());
    line.append(pieces[index]);
    if (endsWithBreak) line.append(ending);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tarvix
