// `XcodeTheme`: the colours and font of one Xcode colour theme (.xccolortheme), read by
// `XcodeThemeParser`, rendered as a highlight.js stylesheet, and stored in the settings as JSON.
//
// Values only; safe to use from any thread.
#pragma once

#include "JSONCoding/JSONCoding.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvix {

struct XcodeTheme {
  /// Components as the theme file gives them, nominally 0...1; nothing clamps them here.
  struct ThemeColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static ThemeColor black() { return {0, 0, 0, 1}; }
    static ThemeColor white() { return {1, 1, 1, 1}; }

    /// "#RRGGBBAA", upper-case: each component clamped to 0...1 (NaN as 0), times 255, truncated.
    std::string hexString() const;

    friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
    JSON toJSON() const;
    static ThemeColor fromJSON(const JSONDecoder& decoder);
  };

  struct ThemeFont {
    std::string name = "SFMono-Medium";
    double size = 12;

    friend bool operator==(const ThemeFont&, const ThemeFont&) = default;
    JSON toJSON() const;
    static ThemeFont fromJSON(const JSONDecoder& decoder);
  };

  ThemeColor plainTextColor = ThemeColor::black();
  ThemeFont plainTextFont;
  ThemeColor commentColor = ThemeColor::black();
  ThemeColor documentationMarkupColor = ThemeColor::black();
  ThemeColor documentationMarkupKeywordColor = ThemeColor::black();
  ThemeColor marksColor = ThemeColor::black();
  ThemeColor stringsColor = ThemeColor::black();
  ThemeColor charactersColor = ThemeColor::black();
  ThemeColor numbersColor = ThemeColor::black();
  ThemeColor regexLiteralsColor = ThemeColor::black();
  ThemeColor regexLiteralNumbersColor = ThemeColor::black();
  ThemeColor regexLiteralCaptureNamesColor = ThemeColor::black();
  ThemeColor regexLiteralCharacterClassNamesColor = ThemeColor::black();
  ThemeColor regexLiteralOperatorsColor = ThemeColor::black();
  ThemeColor keywordsColor = ThemeColor::black();
  ThemeColor preprocessorStatementsColor = ThemeColor::black();
  ThemeColor urlsColor = ThemeColor::black();
  ThemeColor attributesColor = ThemeColor::black();
  ThemeColor typeDeclarationsColor = ThemeColor::black();
  ThemeColor otherDeclarationsColor = ThemeColor::black();
  ThemeColor projectClassNamesColor = ThemeColor::black();
  ThemeColor projectFunctionAndMethodNamesColor = ThemeColor::black();
  ThemeColor projectConstantsColor = ThemeColor::black();
  ThemeColor projectTypeNamesColor = ThemeColor::black();
  ThemeColor projectPropertiesAndGlobalsColor = ThemeColor::black();
  ThemeColor projectPreprocessorMacrosColor = ThemeColor::black();
  ThemeColor otherClassNamesColor = ThemeColor::black();
  ThemeColor otherFunctionAndMethodNamesColor = ThemeColor::black();
  ThemeColor otherConstantsColor = ThemeColor::black();
  ThemeColor otherTypeNamesColor = ThemeColor::black();
  ThemeColor otherPropertiesAndGlobalsColor = ThemeColor::black();
  ThemeColor otherPreprocessorMacrosColor = ThemeColor::black();
  ThemeColor headingColor = ThemeColor::black();
  ThemeColor backgroundColor = ThemeColor::white();
  ThemeColor selectionColor = ThemeColor::black();
  ThemeColor cursorColor = ThemeColor::black();
  ThemeColor currentLineColor = ThemeColor::black();
  ThemeColor invisibleCharactersColor = ThemeColor::black();
  ThemeColor debuggerConsolePromptColor = ThemeColor::black();
  ThemeColor debuggerConsoleOutputColor = ThemeColor::black();
  ThemeColor debuggerConsoleInputColor = ThemeColor::black();
  ThemeColor executableConsoleOutputColor = ThemeColor::black();
  ThemeColor executableConsoleInputColor = ThemeColor::black();

  /// The highlight.js stylesheet, one declaration per line.
  std::string expandedCSS() const;
  /// `expandedCSS` without its white space: the text written to disk.
  std::string minifiedCSS() const;

  friend bool operator==(const XcodeTheme&, const XcodeTheme&) = default;
  /// An object of all 43 fields by name; every one is required when decoding.
  JSON toJSON() const;
  static XcodeTheme fromJSON(const JSONDecoder& decoder);
};

/// Reads .xccolortheme files. Failures are `XcodeThemeParser::Error`.
class XcodeThemeParser {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidData };
    explicit Error(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  /// Larger theme files are refused as invalid data rather than read.
  static constexpr std::uintmax_t maximumFileSize = 16u * 1024 * 1024;

  /// `fileNotFound` when the file cannot be read; `invalidData` when its extension is not exactly
  /// "xccolortheme" or `parseData` refuses it.
  static XcodeTheme parse(const std::filesystem::path& fileURL);
  /// `invalidData` when the bytes are no property list, its root no dictionary, or past the size
  /// limit. Missing or mistyped entries take their defaults.
  static XcodeTheme parseData(std::string_view data);

  /// A colour entry: four numbers separated by spaces; none when it has fewer than four.
  static std::optional<XcodeTheme::ThemeColor> parseColor(std::string_view text);
  /// A font entry: "<name> - <size>"; without " - " the default font.
  static XcodeTheme::ThemeFont parseFont(std::string_view text);
};

}  // namespace tarvix
