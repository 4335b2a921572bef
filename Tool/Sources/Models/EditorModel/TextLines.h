// Splitting a buffer into lines. Every line keeps its line ending, a buffer that ends with a line
// break has a final empty line, and the lines joined with nothing between them give the buffer back.
//
// Characters here are grapheme clusters, so "\r\n" is one character: a "\n" inside it is no line
// break of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// Whether a character's first code point is LF, VT, FF, CR, NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR.
bool isLineBreak(std::string_view character);

/// The text's last character when it is a line break, otherwise "\n" (also for the empty text).
std::string_view lineEnding(std::string_view text);

/// The pieces between line breaks, without them. With `fast` the only separator is `lineEnding`'s
/// character and other breaks stay inside the pieces; without it every kind of line break separates.
std::vector<std::string_view> splitByNewLine(std::string_view text, bool omittingEmptySubsequences = true,
                                             bool fast = true);

/// The lines of the text, split at `lineEnding`'s character. Every line but the last ends with
/// `proposedLineEnding` (the separator when none is given); the last too when
/// `appendLineBreakToLastLine`.
std::vector<std::string> breakLines(std::string_view text,
                                    std::optional<std::string_view> proposedLineEnding = std::nullopt,
                                    bool appendLineBreakToLastLine = false);

}  // namespace tarvix
