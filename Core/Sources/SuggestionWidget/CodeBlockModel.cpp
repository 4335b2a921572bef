// Lines, cuts and colours of the code block.
#include "SuggestionWidget/CodeBlockModel.h"

#include "EditorModel/TextLines.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"

namespace tarvix {

// Each proposed colour replaces its default independently, so a custom foreground can appear on
// the default background.
CodeBlockColors codeBlockColors(ColorScheme scheme, const std::optional<RGBAColor>& proposedForeground,
                                const std::optional<RGBAColor>& proposedBackground,
                                const std::optional<RGBAColor>& currentLineBackground) {
  bool dark = scheme == ColorScheme::dark;
  CodeBlockColors colors;
  colors.foreground = proposedForeground.value_or(dark ? RGBAColor{1, 1, 1, 0.85} : RGBAColor{0, 0, 0, 0.85});
  // Opacities multiply: the default foreground's 0.85 becomes 0.51 for text.
  colors.text = colors.foreground.withOpacity(0.6);
  colors.background =
      proposedBackground.value_or(dark ? RGBAColor{0.1216, 0.1216, 0.1412, 1} : RGBAColor{1, 1, 1, 1});
  // Must follow the background's resolution, because it falls back to the resolved colour.
  colors.firstRowBackground = currentLineBackground.value_or(colors.background);
  return colors;
}

CodeBlockLines codeBlockLines(std::string_view code, std::size_t dimmedCharacterCount) {
  CodeBlockLines result;
  // Declared out here because `code`, and the pieces later split from it, may view this string
  // until the lines are copied.
  std::string mended;
  if (!text::isValidUTF8(code)) {
    mended = text::replacingInvalidUTF8(code);
    code = mended;
  }
  auto pieces = splitByNewLine(code, /*omittingEmptySubsequences=*/true, /*fast=*/true);
  // Taken before the resize so that the log reports the full number of non-empty lines.
  std::size_t total = pieces.size();
  if (pieces.size() > CodeBlockLines::maximumShownLines) {
    pieces.resize(CodeBlockLines::maximumShownLines);
    result.wasCut = true;
  }
  result.lines.reserve(pieces.size());
  for (auto piece : pieces) {
    // Counting clusters of a long line would cost as much as the line: only lines long enough to
    // need a cut are walked.
    if (piece.size() > CodeBlockLines::maximumShownCharacters &&
        text::graphemeCount(piece) > CodeBlockLines::maximumShownCharacters) {
      piece = text::graphemePrefix(piece, CodeBlockLines::maximumShownCharacters);
      result.wasCut = true;
    }
    result.lines.emplace_back(piece);
  }
  if (result.wasCut) {
    Logger::ui().info("Suggestion of " + std::to_string(total) + " lines cut for display to at most " +
                      std::to_string(CodeBlockLines::maximumShownLines) + " lines of " +
                      std::to_string(CodeBlockLines::maximumShownCharacters) + " characters");
  }
  // `front()` on an empty vector is undefined, so empty or newline-only code returns here with no
  // first row.
  if (result.lines.empty()) return result;
  std::string_view first = result.lines.front();
  // The count is in grapheme clusters while `substr` takes bytes; converting first keeps a
  // multi-byte character whole. The line may already be shortened, so the offset is measured on
  // what is shown.
  std::size_t cut = text::graphemeOffsetToByte(first, dimmedCharacterCount);
  result.dimmedPrefix = std::string(first.substr(0, cut));
  result.firstRowText = std::string(first.substr(cut));
  return result;
}

// The fields fit the parameters of `codeBlockLines`. With "let x" left of the caret and " = 1"
// suggested, the code is "let x = 1" and the count 5, which splits there into the prefix "let x"
// and the row " = 1".
CardText cardText(std::string_view cursorLeftCode, std::string_view suggestion) {
  CardText result;
  result.code.reserve(cursorLeftCode.size() + suggestion.size());
  result.code.append(cursorLeftCode);
  result.code.append(suggestion);
  result.dimmedCharacterCount = text::graphemeCount(cursorLeftCode);
  return result;
}

}  // namespace tarvix
