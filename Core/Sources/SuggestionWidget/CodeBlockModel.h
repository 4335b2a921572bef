// What the code block draws, worked out without a toolkit: the suggestion's lines, the first row
// with the text already left of the caret taken off, whether the badge and the expanded box appear,
// and the colours after their defaults. The Qt views (SuggestionPanelContent/) draw exactly this.
//
// Text that cannot be drawn as it is gets mended here: ill-formed UTF-8 becomes U+FFFD, and a
// suggestion too long for any screen is cut to `maximumShownLines` lines of `maximumShownCharacters`
// characters (one log line says so).
#pragma once

#include "AppKitWindows/Appearance.h"
#include "Preferences/StorableColor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// A colour as red, green, blue and opacity, each 0 to 1.
struct RGBAColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static RGBAColor from(const StorableColor& color) {
    return {color.red, color.green, color.blue, color.alpha};
  }
  /// The same colour with its opacity multiplied by `opacity`.
  RGBAColor withOpacity(double opacity) const { return {red, green, blue, alpha * opacity}; }
  bool operator==(const RGBAColor&) const = default;
};

struct CodeBlockColors {
  /// The proposed foreground, else black (light) or white (dark) at 0.85.
  RGBAColor foreground;
  /// The foreground at a further 0.6: every line of code is drawn in it.
  RGBAColor text;
  /// The proposed background, else white (light) or (0.1216, 0.1216, 0.1412) (dark).
  RGBAColor background;
  /// The proposed current-line background, else the background.
  RGBAColor firstRowBackground;
  bool operator==(const CodeBlockColors&) const = default;
};

CodeBlockColors codeBlockColors(ColorScheme scheme, const std::optional<RGBAColor>& proposedForeground,
                                const std::optional<RGBAColor>& proposedBackground,
                                const std::optional<RGBAColor>& currentLineBackground);

struct CodeBlockLines {
  static constexpr std::size_t maximumShownLines = 2000;
  static constexpr std::size_t maximumShownCharacters = 2000;

  /// The non-empty lines, in order (cut as the header says).
  std::vector<std::string> lines;
  /// The first line's leading characters that are already in the editor: measured, never drawn.
  std::string dimmedPrefix;
  /// The first line without `dimmedPrefix`: the first row's text.
  std::string firstRowText;
  /// Whether anything was cut for display.
  bool wasCut = false;

  bool hasFirstRow() const { return !lines.empty(); }
  /// Two lines or more carry the badge and can expand.
  bool hasBadge() const { return lines.size() >= 2; }
  bool showsExpandedBox(bool isExpanded) const { return isExpanded && lines.size() >= 2; }
};

/// Splits `code` into its non-empty lines (at its own line ending, LF when it ends with none) and
/// takes the first `dimmedCharacterCount` characters (grapheme clusters) of the first line off its
/// row; a count beyond the line's length leaves the row empty and measures the whole line.
CodeBlockLines codeBlockLines(std::string_view code, std::size_t dimmedCharacterCount);

/// The text of the card's code block: the text left of the caret followed by the suggestion, and how
/// many characters of it are already in the editor.
struct CardText {
  std::string code;
  std::size_t dimmedCharacterCount = 0;
};
CardText cardText(std::string_view cursorLeftCode, std::string_view suggestion);

}  // namespace tarvix
