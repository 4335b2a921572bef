// Cutting text into lines and checking selections against them.
#include "XcodeKit/SourceTextBuffer.h"

#include "Foundation/Text.h"

namespace tarvix {

// Splits text into lines that keep their endings, joins them again, and checks selections against
// them. The cut and the join are inverses: every byte of the text lands in exactly one line, so
// setCompleteBuffer followed by completeBuffer gives the same text back. The text "a\r\nb\n" gives
// "a\r\n" and "b\n", with no empty line after the last ending.
std::vector<std::string> sourceTextLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c != '\n' && c != '\r') continue;
    // Steps over the LF of a CR LF pair so that the pair ends one line, not two.
    if (c == '\r' && index + 1 < text.size() && text[index + 1] == '\n') ++index;
    lines.emplace_back(text.substr(begin, index + 1 - begin));
    begin = index + 1;
  }
  if (begin < text.size()) lines.emplace_back(text.substr(begin));
  return lines;
}

std::int64_t lineContentLength(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return static_cast<std::int64_t>(text::utf16Length(line));
}

std::string XCSourceTextBuffer::completeBuffer() const {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

void XCSourceTextBuffer::setCompleteBuffer(std::string_view text) {
  lines = sourceTextLines(text);
}

// Reports the first end that does not fit. With the lines "ab\n" and "c", (0, 2) and (2, 0) fit,
// while (0, 3) and (2, 1) do not.
std::optional<std::string> XCSourceTextBuffer::selectionProblem() const {
  const auto count = static_cast<std::int64_t>(lines.size());
  auto fits = [&](const XCSourceTextPosition& position) {
    // Must come first, since the position is used as an index below.
    if (position.line < 0 || position.column < 0 || position.line > count) return false;
    if (position.line == count) return position.column == 0;
    return position.column <= lineContentLength(lines[static_cast<std::size_t>(position.line)]);
  };
  for (const auto& range : selections) {
    for (const auto& position : {range.start, range.end}) {
      if (fits(position)) continue;
      return "The selection end (" + std::to_string(position.line) + ", " + std::to_string(position.column) +
             ") lies outside the buffer's " + std::to_string(count) + " lines.";
    }
  }
  return std::nullopt;
}

}  // namespace tarvix
