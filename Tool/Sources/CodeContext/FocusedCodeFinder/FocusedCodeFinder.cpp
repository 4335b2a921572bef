// The line budget, the line window and the neighbour line count; see FocusedCodeFinder.h.
#include "FocusedCodeFinder/FocusedCodeFinder.h"

#include "EditorModel/EditorInformation.h"
#include "Foundation/Text.h"

namespace tarvix {
namespace {

// Cuts line windows out of a document, either around a caret or selection without syntax, or
// inside a scope that a tree-based finder has chosen. The joining and measuring helpers index the
// lines unchecked, so the callers clamp their bounds or return early first. The detail functions
// serve the tree-based algorithms: one trims a scope to the line budget, the other measures
// signatures so that their sum can be held to it.
std::int64_t lineCount(const std::vector<std::string>& lines) {
  return static_cast<std::int64_t>(lines.size());
}

/// A line's length in user-perceived characters, its line ending included (CR LF counting one).
std::int64_t lineLength(const std::vector<std::string>& lines, std::int64_t index) {
  return static_cast<std::int64_t>(text::graphemeCount(lines[static_cast<std::size_t>(index)]));
}

std::string joinedLines(const std::vector<std::string>& lines, std::int64_t first, std::int64_t last) {
  std::string joined;
  for (std::int64_t index = first; index <= last; ++index) joined += lines[static_cast<std::size_t>(index)];
  return joined;
}

// The range ends after the last line's own ending: for the lines "a\n" and "bc\n" it runs from 0:0
// to 1:3.
CursorRange wholeLines(const std::vector<std::string>& lines, std::int64_t first, std::int64_t last) {
  return {{first, 0}, {last, lineLength(lines, last)}};
}

}  // namespace

CodeContext UnknownLanguageFocusedCodeFinder::findFocusedCode(const FocusedCodeFinder::Document& document,
                                                              const CursorRange& containingRange) const {
  const std::vector<std::string>& lines = document.lines;
  const std::int64_t count = lineCount(lines);
  if (count == 0) return CodeContext::empty();
  const std::int64_t n = std::max<std::int64_t>(proposedSearchRange, 0);

  CodeContext context;
  context.scope = CodeContext::Scope::top();
  if (containingRange.start == containingRange.end) {
    // Carets above the first line window as one on it; far below the end answer nothing. Clamping
    // first keeps the arithmetic clear of overflow without changing any answer.
    const std::int64_t caret = std::clamp<std::int64_t>(containingRange.start.line, 0, count + n);
    const std::int64_t first = std::max<std::int64_t>(caret - n, 0);
    const std::int64_t last = std::max(first, std::min(first + 2 * n, count - 1));
    if (last >= count) return CodeContext::empty();
    const std::int64_t contextStart = std::max<std::int64_t>(caret - n - 5, 0);
    const std::int64_t contextEnd = std::min(last + 5, count - 1);
    context.contextRange = wholeLines(lines, contextStart, contextEnd);
    context.smallestContextRange = context.contextRange;
    context.focusedRange = wholeLines(lines, first, last);
    context.focusedCode = joinedLines(lines, first, last);
    return context;
  }

  // A start below the document is clamped to count, one past the last line, so that last < first
  // holds and the answer is empty.
  const std::int64_t start = std::clamp<std::int64_t>(containingRange.start.line, 0, count);
  const std::int64_t first = start;
  const std::int64_t last = std::min(containingRange.end.line, count - 1);
  if (last < first) return CodeContext::empty();
  const std::int64_t contextStart = std::max<std::int64_t>(start - 3, 0);
  const std::int64_t contextEnd = std::min(last + 3, count - 1);
  context.contextRange = wholeLines(lines, contextStart, contextEnd);
  context.smallestContextRange = context.contextRange;
  context.focusedRange = containingRange;
  context.focusedCode = joinedLines(lines, first, last);
  return context;
}

NeighborSourceContext UnknownLanguageFocusedCodeFinder::findNeighborSource(
    const ActiveDocumentNeighborSourceContext&, const FocusedCodeFinder::Document& document,
    const CursorRange&) const {
  return {document, {}};
}

namespace detail {

FocusedCode focusedCodeWithinBudget(const std::vector<std::string>& lines, const CursorRange& codeRange,
                                    const CursorRange& requestedRange, std::int64_t maxFocusedCodeLineCount) {
  const EditorInformation::Code whole = EditorInformation::code(lines, codeRange, true);
  const std::int64_t n = lineCount(whole.lines);
  // A budget below 1 would start the window past the scope's last line.
  const std::int64_t max = std::max<std::int64_t>(maxFocusedCodeLineCount, 1);
  // Past this return n is greater than max and so at least 2, which keeps the upper bound n - 1 in
  // the clamp below valid.
  if (requestedRange.start != requestedRange.end || n <= max) return {whole.code, codeRange};

  // The lines cut were clamped into the document: count the caret from the first line actually cut.
  const std::int64_t firstCutLine = std::clamp<std::int64_t>(codeRange.start.line, 0, lineCount(lines) - 1);
  const std::int64_t offset = std::clamp<std::int64_t>(requestedRange.start.line - firstCutLine, 0, n - 1);
  const std::int64_t first = std::max<std::int64_t>(0, offset - max / 2);
  // Near the scope's end the window shrinks instead of sliding up: in that scope, caret 148 gives
  // 43 to 49, seven lines.
  const std::int64_t last = std::max(first, std::min(first + max - 1, n - 1));
  // The window's indexes count from the scope's first cut line, so firstCutLine is added back to
  // give document lines.
  return {joinedLines(whole.lines, first, last),
          {{firstCutLine + first, 0}, {firstCutLine + last, lineLength(whole.lines, last)}}};
}

std::int64_t signatureLineCount(std::string_view signature) {
  std::int64_t pieces = 1;
  for (std::size_t index = 0; index < signature.size(); ++index) {
    const auto byte = static_cast<unsigned char>(signature[index]);
    // Matches LF, VT, FF and CR one byte at a time, so "a\r\nb" counts 3 pieces. The multi-byte
    // breaks below need no index skip, since their trailing bytes match none of these tests.
    if (byte >= 0x0A && byte <= 0x0D) {
      ++pieces;
    } else if (byte == 0xC2 && index + 1 < signature.size() &&
               static_cast<unsigned char>(signature[index + 1]) == 0x85) {
      ++pieces;  // NEL
    } else if (byte == 0xE2 && index + 2 < signature.size() &&
               static_cast<unsigned char>(signature[index + 1]) == 0x80 &&
               (static_cast<unsigned char>(signature[index + 2]) == 0xA8 ||
                static_cast<unsigned char>(signature[index + 2]) == 0xA9)) {
      ++pieces;  // LINE SEPARATOR, PARAGRAPH SEPARATOR
    }
  }
  return pieces;
}

}  // namespace detail
}  // namespace tarvix
