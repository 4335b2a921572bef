// The theme record's entries, its stylesheet and its coded form, and the theme file parser.
#include "XcodeThemeController/XcodeTheme.h"

#include "Foundation/ForeignFile.h"

#include "Foundation/PropertyList.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

namespace tarvix {

namespace {

using ThemeColor = XcodeTheme::ThemeColor;

// The dictionary under the root in which parseData looks up every row that has a syntaxKey.
constexpr const char* kSyntaxColors = "DVTSourceTextSyntaxColors";

// One row ties together a field's JSON key, its struct member and its place in the theme file.
// toJSON, fromJSON and parseData all loop over these rows, so a colour without a row is neither
// stored nor read. Each row sets exactly one of syntaxKey and topKey.
struct ColorField {
  // Also the key in the stored JSON, so changing it makes settings already written undecodable.
  const char* name;
  ThemeColor XcodeTheme::*member;
  /// The entry's path from the root: one key, or "DVTSourceTextSyntaxColors" and a second key.
  const char* syntaxKey;  // null for a top-level entry
  // Read only when syntaxKey is null.
  const char* topKey;
};

// Every colour field in declared order (the font, second, is handled on its own). The regular
// expression colours have no entries of their own: they read the plain-text and number entries.
const std::array<ColorField, 42>& colorFields() {
  // The array size must follow the number of rows. With too large a size the leftover rows would
  // be zero-filled, and the loops would then use a null name and a null member pointer.
  static const std::array<ColorField, 42> fields{{
      {"plainTextColor", &XcodeTheme::plainTextColor, "xcode.syntax.plain", nullptr},
      {"commentColor", &XcodeTheme::commentColor, "xcode.syntax.comment", nullptr},
      {"documentationMarkupColor", &XcodeTheme::documentationMarkupColor, "xcode.syntax.comment.doc",
       nullptr},
      {"documentationMarkupKeywordColor", &XcodeTheme::documentationMarkupKeywordColor,
       "xcode.syntax.comment.doc.keyword", nullptr},
      {"marksColor", &XcodeTheme::marksColor, "xcode.syntax.mark", nullptr},
      {"stringsColor", &XcodeTheme::stringsColor, "xcode.syntax.string", nullptr},
      {"charactersColor", &XcodeTheme::charactersColor, "xcode.syntax.character", nullptr},
      {"numbersColor", &XcodeTheme::numbersColor, "xcode.syntax.number", nullptr},
      {"regexLiteralsColor", &XcodeTheme::regexLiteralsColor, "xcode.syntax.plain", nullptr},
      {"regexLiteralNumbersColor", &XcodeTheme::regexLiteralNumbersColor, "xcode.syntax.number", nullptr},
      {"regexLiteralCaptureNamesColor", &XcodeTheme::regexLiteralCaptureNamesColor, "xcode.syntax.plain",
       nullptr},
      {"regexLiteralCharacterClassNamesColor", &XcodeTheme::regexLiteralCharacterClassNamesColor,
       "xcode.syntax.plain", nullptr},
      {"regexLiteralOperatorsColor", &XcodeTheme::regexLiteralOperatorsColor, "xcode.syntax.plain", nullptr},
      {"keywordsColor", &XcodeTheme::keywordsColor, "xcode.syntax.keyword", nullptr},
      {"preprocessorStatementsColor", &XcodeTheme::preprocessorStatementsColor, "xcode.syntax.preprocessor",
       nullptr},
      {"urlsColor", &XcodeTheme::urlsColor, "xcode.syntax.url", nullptr},
      {"attributesColor", &XcodeTheme::attributesColor, "xcode.syntax.attribute", nullptr},
      {"typeDeclarationsColor", &XcodeTheme::typeDeclarationsColor, "xcode.syntax.declaration.type", nullptr},
      {"otherDeclarationsColor", &XcodeTheme::otherDeclarationsColor, "xcode.syntax.declaration.other",
       nullptr},
      {"projectClassNamesColor", &XcodeTheme::projectClassNamesColor, "xcode.syntax.identifier.class",
       nullptr},
      {"projectFunctionAndMethodNamesColor", &XcodeTheme::projectFunctionAndMethodNamesColor,
       "xcode.syntax.identifier.function", nullptr},
      {"projectConstantsColor", &XcodeTheme::projectConstantsColor, "xcode.syntax.identifier.constant",
       nullptr},
      {"projectTypeNamesColor", &XcodeTheme::projectTypeNamesColor, "xcode.syntax.identifier.type", nullptr},
      {"projectPropertiesAndGlobalsColor", &XcodeTheme::projectPropertiesAndGlobalsColor,
       "xcode.syntax.identifier.variable", nullptr},
      {"projectPreprocessorMacrosColor", &XcodeTheme::projectPreprocessorMacrosColor,
       "xcode.syntax.identifier.macro", nullptr},
      {"otherClassNamesColor", &XcodeTheme::otherClassNamesColor, "xcode.syntax.identifier.class.system",
       nullptr},
      {"otherFunctionAndMethodNamesColor", &XcodeTheme::otherFunctionAndMethodNamesColor,
       "xcode.syntax.identifier.function.system", nullptr},
      {"otherConstantsColor", &XcodeTheme::otherConstantsColor, "xcode.syntax.identifier.constant.system",
       nullptr},
      {"otherTypeNamesColor", &XcodeTheme::otherTypeNamesColor, "xcode.syntax.identifier.type.system",
       nullptr},
      {"otherPropertiesAndGlobalsColor", &XcodeTheme::otherPropertiesAndGlobalsColor,
       "xcode.syntax.identifier.variable.system", nullptr},
      {"otherPreprocessorMacrosColor", &XcodeTheme::otherPreprocessorMacrosColor,
       "xcode.syntax.identifier.macro.system", nullptr},
      {"headingColor", &XcodeTheme::headingColor, nullptr, "DVTMarkupTextPrimaryHeadingColor"},
      {"backgroundColor", &XcodeTheme::backgroundColor, nullptr, "DVTSourceTextBackground"},
      {"selectionColor", &XcodeTheme::selectionColor, nullptr, "DVTSourceTextSelectionColor"},
      {"cursorColor", &XcodeTheme::cursorColor, nullptr, "DVTSourceTextInsertionPointColor"},
      {"currentLineColor", &XcodeTheme::currentLineColor, nullptr, "DVTSourceTextCurrentLineHighlightColor"},
      {"invisibleCharactersColor", &XcodeTheme::invisibleCharactersColor, nullptr,
       "DVTSourceTextInvisiblesColor"},
      {"debuggerConsolePromptColor", &XcodeTheme::debuggerConsolePromptColor, nullptr,
       "DVTConsoleDebuggerPromptTextColor"},
      {"debuggerConsoleOutputColor", &XcodeTheme::debuggerConsoleOutputColor, nullptr,
       "DVTConsoleDebuggerOutputTextColor"},
      {"debuggerConsoleInputColor", &XcodeTheme::debuggerConsoleInputColor, nullptr,
       "DVTConsoleDebuggerInputTextColor"},
      {"executableConsoleOutputColor", &XcodeTheme::executableConsoleOutputColor, nullptr,
       "DVTConsoleExectuableOutputTextColor"},
      {"executableConsoleInputColor", &XcodeTheme::executableConsoleInputColor, nullptr,
       "DVTConsoleExectuableInputTextColor"},
  }};
  return fields;
}

int hexComponent(double component) {
  // This has to precede the clamp: comparisons with NaN are false, so std::clamp would pass it
  // through, and converting NaN to int is undefined.
  if (std::isnan(component)) component = 0;
  component = std::clamp(component, 0.0, 1.0);
  // The cast drops the fraction: 0.5 gives 127.5 and so 127, which prints as 7F. Only a full 1.0
  // reaches 255.
  return static_cast<int>(component * 255);
}

// The longest prefix of `text` that is a decimal floating-point number, read without the locale; 0
// when there is none. A value beyond the range of a double reads as the largest one of its sign.
double leadingNumber(std::string_view text, std::size_t* used = nullptr) {
  // Skipped white space still counts in `used`, so a caller that wants none must look at the first
  // character itself, as parseFont does.
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = start;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const std::size_t mantissa = end;
  // Set by a digit on either side of the point, so "5." and ".5" are numbers while "." and "-" are
  // not.
  bool digits = false;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, digits = true;
  if (end < text.size() && text[end] == '.') {
    std::size_t fraction = end + 1;
    while (fraction < text.size() && std::isdigit(static_cast<unsigned char>(text[fraction])))
      ++fraction, digits = true;
    if (digits) end = fraction;
  }
  // This also turns away words such as "inf" and "nan", which from_chars would otherwise accept.
  if (!digits) {
    if (used) *used = 0;
    return 0;
  }
  bool negativeExponent = false;
  // An exponent counts only if at least one digit follows it. "2e" and "2e-" therefore read as 2
  // with one character used, and the rest is left over.
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
      negativeExponent = text[exponent++] == '-';
    const std::size_t exponentDigits = exponent;
    while (exponent < text.size() && std::isdigit(static_cast<unsigned char>(text[exponent]))) ++exponent;
    if (exponent > exponentDigits) end = exponent;
  }
  // Counted from the start of the text, not from the first digit, so it can be compared directly
  // with the text's size.
  if (used) *used = end;
  const bool negative = text[start] == '-';
  // from_chars takes no leading '+'.
  const char* first = text.data() + (text[start] == '+' ? mantissa : start);
  double value = 0;
  const auto [ptr, error] = std::from_chars(first, text.data() + end, value, std::chars_format::general);
  // from_chars leaves `value` untouched in this case, so the result is chosen here by the sign of
  // the exponent: "1e-999" gives 0 and "1e999" the largest double.
  if (error == std::errc::result_out_of_range) {
    const double magnitude = negativeExponent ? 0.0 : std::numeric_limits<double>::max();
    return negative ? -magnitude : magnitude;
  }
  return error == std::errc() ? value : 0;
}

// The text at the path of dictionary keys, when every step is there with the right kind.
const std::string* entry(const PropertyList& root, const char* first, const char* second) {
  // The returned pointer refers into `root` and is valid only while that lives. The root must
  // already be known to be a dictionary, which parseData checks before its first call.
  const PropertyList* node = root.find(first);
  // The kind is checked before the second lookup, so a file that holds a string where the inner
  // dictionary belongs yields null, as if the entry were missing.
  if (node && second) node = node->get<PropertyListDictionary>() ? node->find(second) : nullptr;
  return node ? node->get<std::string>() : nullptr;
}

// Selectors .a and .b with "color: #000000FF" give ".a,\n.b {\n  color: #000000FF;\n}", with no
// line break after the brace. minifiedCSS depends on this exact layout, so a change here has to be
// checked against its replacements.
std::string rule(std::initializer_list<const char*> selectors,
                 std::initializer_list<std::string> declarations, const char* indent = "  ") {
  std::string text;
  for (const char* selector : selectors) {
    if (!text.empty()) text += ",\n";
    text += selector;
  }
  text += " {\n";
  for (const auto& declaration : declarations) text += indent + declaration + ";\n";
  text += "}";
  return text;
}

// Works in one pass from left to right and never rescans what it has written: removing "  " from
// three spaces leaves one. `from` must not be empty, because the position would then never advance
// and the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t position = 0;
  while (true) {
    const auto found = text.find(from, position);
    if (found == std::string::npos) break;
    result.append(text, position, found - position);
    result += to;
    position = found + from.size();
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  result.append(text, position, std::string::npos);
  text = std::move(result);
}

}  // namespace

// MARK: Colours and fonts

std::string ThemeColor::hexString() const {
  // Ten characters fit exactly: "#", eight digits and the terminating null. That holds because
  // hexComponent stays within 0 to 255, so no component needs a third digit. Alpha comes last, as
  // CSS expects in an eight-digit colour.
  char text[10];
  std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", hexComponent(red), hexComponent(green),
                hexComponent(blue), hexComponent(alpha));
  return text;
}

// The components are stored as they are, not clamped, so a value outside 0...1 survives storing
// and is limited only when hexString renders it.
JSON ThemeColor::toJSON() const {
  return {{"red", red}, {"green", green}, {"blue", blue}, {"alpha", alpha}};
}

// The values fill the struct by position, so this order must match the declaration order of the
// members. Swapping two would compile and silently exchange channels.
ThemeColor ThemeColor::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<double>("red"), decoder.decode<double>("green"), decoder.decode<double>("blue"),
          decoder.decode<double>("alpha")};
}

JSON XcodeTheme::ThemeFont::toJSON() const {
  return {{"name", name}, {"size", size}};
}

// Filled by position as well: the name, then the size.
XcodeTheme::ThemeFont XcodeTheme::ThemeFont::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<std::string>("name"), decoder.decode<double>("size")};
}

// MARK: The stylesheet

std::string XcodeTheme::expandedCSS() const {
  auto color = [](const ThemeColor& value) { return "color: " + value.hexString(); };
  // Between selectors of equal weight the later rule wins in CSS, so order can matter here.
  // Selectors with two classes outweigh those with one: a title inside .hljs-function takes the
  // declaration colour although .hljs-title alone sets the heading colour. The addition and
  // deletion backgrounds are fixed and don't follow the theme.
  const std::vector<std::string> rules{
      rule({".hljs"}, {"display: block", "overflow-x: auto", "padding: 0.5em",
                       "background: " + backgroundColor.hexString(), color(plainTextColor)}),
      rule({".xml .hljs-meta"}, {color(marksColor)}),
      rule({".hljs-comment", ".hljs-quote"}, {color(commentColor)}),
      rule({".hljs-tag", ".hljs-keyword", ".hljs-selector-tag", ".hljs-literal", ".hljs-name"},
           {color(keywordsColor)}),
      rule({".hljs-attribute"}, {color(attributesColor)}),
      rule({".hljs-variable", ".hljs-template-variable"}, {color(otherPropertiesAndGlobalsColor)}),
      rule({".hljs-code", ".hljs-string", ".hljs-meta-string"}, {color(stringsColor)}),
      rule({".hljs-regexp"}, {color(regexLiteralsColor)}),
      rule({".hljs-link"}, {color(urlsColor)}),
      rule({".hljs-title"}, {color(headingColor)}),
      rule({".hljs-symbol", ".hljs-bullet"}, {color(attributesColor)}),
      rule({".hljs-number"}, {color(numbersColor)}),
      rule({".hljs-section"}, {color(marksColor)}),
      rule({".hljs-meta"}, {color(keywordsColor)}),
      rule({".hljs-type", ".hljs-built_in", ".hljs-builtin-name"}, {color(otherTypeNamesColor)}, "      "),
      rule({".hljs-class .hljs-title", ".hljs-title .class_"}, {color(typeDeclarationsColor)}),
      rule({".hljs-function .hljs-title", ".hljs-title .function_"}, {color(otherDeclarationsColor)}),
      rule({".hljs-params"}, {color(otherDeclarationsColor)}),
      rule({".hljs-attr"}, {color(attributesColor)}),
      rule({".hljs-subst"}, {color(plainTextColor)}),
      rule({".hljs-formula"}, {"background-color: " + selectionColor.hexString(), "font-style: italic"}),
      rule({".hljs-addition"}, {"background-color: #baeeba"}),
      rule({".hljs-deletion"}, {"background-color: #ffc8bd"}),
      rule({".hljs-selector-id", ".hljs-selector-class"}, {color(plainTextColor)}),
      rule({".hljs-doctag", ".hljs-strong"}, {"font-weight: bold"}),
      rule({".hljs-emphasis"}, {"font-style: italic"}),
  };
  std::string text;
  for (const auto& each : rules) {
    // Puts one line break between rules and none at either end.
    if (!text.empty()) text += "\n";
    text += each;
  }
  return text;
}

// Shortens the text by plain replacement, not by parsing CSS, so it fits only what `rule`
// produces. For example, ".a {\n  color: #000000FF;\n}" ends as ".a{color:#000000FF}". The single
// space in a selector such as ".xml .hljs-meta" has to survive, because it means descent, and no
// step here matches it.
std::string XcodeTheme::minifiedCSS() const {
  auto text = expandedCSS();
  // Line breaks go first: the last declaration ends in ";\n}", and the later ";}" step can match
  // only once the break is gone. In a selector list, ",\n" shrinks to a bare comma.
  replaceAll(text, "\n", "");
  replaceAll(text, ": ", ":");
  replaceAll(text, "} ", "}");
  replaceAll(text, " {", "{");
  replaceAll(text, ";}", "}");
  // Removes the indents, which works because they are an even number of spaces, two or six. An odd
  // indent would leave one space behind.
  replaceAll(text, "  ", "");
  return text;
}

// MARK: Coded form

JSON XcodeTheme::toJSON() const {
  JSON object = JSON::object();
  // The member pointer picks the field out of this theme, so the table needs no code of its own
  // for each colour.
  for (const auto& field : colorFields()) object[field.name] = (this->*field.member).toJSON();
  // Written apart from the loop because the table's member pointers can only refer to colours.
  object["plainTextFont"] = plainTextFont.toJSON();
  return object;
}

// Mirrors toJSON by walking the same table. Since every field is required, adding a row to
// colorFields makes themes stored before that undecodable unless the missing key is handled.
XcodeTheme XcodeTheme::fromJSON(const JSONDecoder& decoder) {
  XcodeTheme theme;
  for (const auto& field : colorFields()) theme.*field.member = decoder.decode<ThemeColor>(field.name);
  theme.plainTextFont = decoder.decode<ThemeFont>("plainTextFont");
  return theme;
}

// MARK: Parsing

XcodeThemeParser::Error::Error(Kind kind)
    : std::runtime_error(kind == Kind::fileNotFound ? "fileNotFound" : "invalidData"), kind_(kind) {}

// "0.5 0 0 1" gives red 0.5, green 0, blue 0 and alpha 1. The numbers are not limited to 0...1. A
// piece that is no number still counts as a component, with the value 0.
std::optional<ThemeColor> XcodeThemeParser::parseColor(std::string_view text) {
  std::vector<double> components;
  std::size_t position = 0;
  // Stops after the fourth component, so anything further in the text is ignored.
  while (position < text.size() && components.size() < 4) {
    const auto space = text.find(' ', position);
    const auto piece = text.substr(position, space == std::string_view::npos ? text.npos : space - position);
    // Doubled or leading spaces produce empty pieces. Skipping them keeps "1  0 0 1" at four
    // components instead of shifting the channels.
    if (!piece.empty()) components.push_back(leadingNumber(piece));
    // No further space means this was the last piece. Without the break, npos + 1 would wrap to 0
    // and the scan would start over.
    if (space == std::string_view::npos) break;
    position = space + 1;
  }
  // A colour with fewer than four components counts as a missing entry.
  if (components.size() < 4) return std::nullopt;
  return ThemeColor{components[0], components[1], components[2], components[3]};
}

// "SFMono-Regular - 13.0" gives that name and size 13. The hyphen inside the name doesn't split
// it, because the separator includes its spaces. The first separator counts if there are several.
XcodeTheme::ThemeFont XcodeThemeParser::parseFont(std::string_view text) {
  const auto separator = text.find(" - ");
  if (separator == std::string_view::npos) return {};
  // Three is the length of the separator. If it ends the text, the rest is empty and the size
  // becomes 0.
  const auto sizeText = text.substr(separator + 3);
  std::size_t used = 0;
  double size = leadingNumber(sizeText, &used);
  // The whole text after the separator must be the number.
  if (used != sizeText.size() || sizeText.empty() || std::isspace(static_cast<unsigned char>(sizeText[0])))
    size = 0;
  // A bad size doesn't discard the name: "Menlo - 13pt" uses two of four characters, so it gives
  // "Menlo" with size 0, not the default 12.
  return {std::string(text.substr(0, separator)), size};
}

XcodeTheme XcodeThemeParser::parseData(std::string_view data) {
  // Checked here as well as in `parse`, because this function is public and can be given bytes
  // that never went through the file reader.
  if (data.size() > maximumFileSize) throw Error(Error::Kind::invalidData);
  PropertyList root;
  // Whatever standard exception the property list parser throws becomes invalidData, so callers
  // have a single error type to handle.
  try {
    root = PropertyList::parse(data);
  } catch (const std::exception&) {
    throw Error(Error::Kind::invalidData);
  }
  if (!root.get<PropertyListDictionary>()) throw Error(Error::Kind::invalidData);

  // Starts from the member defaults, black for all colours but the white background. The loop only
  // overwrites, so whatever the file lacks keeps its default.
  XcodeTheme theme;
  for (const auto& field : colorFields()) {
    const auto* text =
        field.syntaxKey ? entry(root, kSyntaxColors, field.syntaxKey) : entry(root, field.topKey, nullptr);
    if (!text) continue;
    // An entry that is present but has fewer than four components also leaves the default in
    // place, and the rest of the theme is still read.
    if (auto color = parseColor(*text)) theme.*field.member = *color;
  }
  // Only the plain-text font is taken from the file. When the entry exists, parseFont replaces the
  // whole font, even if its text has no separator.
  if (const auto* font = entry(root, "DVTSourceTextSyntaxFonts", "xcode.syntax.plain"))
    theme.plainTextFont = parseFont(*font);
  return theme;
}

// A theme file is Xcode's, or the user's: a FIFO, a device or a huge file in its place is refused at
// once, never waited on or read to its end.
XcodeTheme XcodeThemeParser::parse(const std::filesystem::path& fileURL) {
  // The size limit is handed to the reader, so an oversized file is refused there and its bytes
  // never reach parseData.
  auto file = readForeignFile(fileURL, {.maximumSize = maximumFileSize});
  // Tested ahead of isRead so that an oversized file is reported as invalid data and not as a
  // missing one.
  if (file.status == ForeignFile::Status::tooLarge) throw Error(Error::Kind::invalidData);
  if (!file.isRead()) throw Error(Error::Kind::fileNotFound);
  // The comparison includes the dot and is case-sensitive, so ".XCColorTheme" is refused. As it
  // follows the read, a missing file with the wrong extension is reported as fileNotFound.
  if (fileURL.extension() != ".xccolortheme") throw Error(Error::Kind::invalidData);
  return parseData(file.bytes);
}

}  // namespace tarvix
