// The theme record from .xccolortheme files: the entries' defaults, the colour and font strings, the
// hexadecimal form with its clamping, the stylesheet against golden files, the coded form, and the
// files the parser refuses.
#include "XcodeThemeController/XcodeTheme.h"

#include "CommonTesting/HostileFiles.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Color = XcodeTheme::ThemeColor;
using Kind = XcodeThemeParser::Error::Kind;

// Binary mode keeps the bytes as they are on disk, which the golden comparison needs. A file that
// can't be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const fs::path kDarkFixture = fs::path(THEME_FIXTURES) / "Stand-in (Dark).xccolortheme";

// Runs `parse` and returns the kind of the parser error it throws. Another exception type passes
// through and fails the test by itself. When nothing is thrown, ADD_FAILURE marks the test as
// failed, so the fileNotFound returned then can't make a case that expects fileNotFound pass.
Kind failureOf(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const XcodeThemeParser::Error& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no failure";
  return Kind::fileNotFound;
}

std::string plist(const PropertyListDictionary& root) {
  return PropertyList(root).serialize(PropertyListFormat::xml);
}

// Each component is clamped to 0...1, multiplied by 255 and cut to a whole number, not rounded:
// 0.5 gives 127.5 and so 7F, 0.85 gives 216.75 and so D8, 0.003 gives 0.765 and so 00. NaN becomes
// 00, and the infinities go to the nearer end.
TEST(XcodeThemeColor, HexStringTruncatesAfterClampingEachComponent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Color color;
    const char* hex;
  } cases[] = {
      {{0.5, 0.5, 0.5, 1}, "#7F7F7FFF"},    {{0, 0, 0, 0.85}, "#000000D8"},
      {{1, 1, 1, 1}, "#FFFFFFFF"},          {{0.999, 0.004, 0.003, 0}, "#FE010000"},
      {{nan, -0.2, 1.7, nan}, "#0000FF00"}, {{inf, -inf, 1e300, -1e300}, "#FF00FF00"},
  };
  for (const auto& [color, hex] : cases) EXPECT_EQ(color.hexString(), hex);
}

// Each piece gives the number it starts with, so "1x" reads as 1, "0.5.5" as 0.5 and "abc" as 0.
// Pieces after the fourth are ignored, while fewer than four give no colour at all.
TEST(XcodeThemeParser, ColourStringsReadTheirLeadingNumbersAndNeedFourPieces) {
  // Text beyond the range of a double, such as 1e999, is expected as the largest finite value and
  // not as infinity.
  const double largest = std::numeric_limits<double>::max();
  const struct {
    const char* text;
    std::optional<Color> color;
  } cases[] = {
      {"0.5 0.5 0.5 1", Color{0.5, 0.5, 0.5, 1}},
      {"  1    0.25  0.5   1  ", Color{1, 0.25, 0.5, 1}},
      {"abc 1x 0.5.5 1e-1", Color{0, 1, 0.5, 0.1}},
      {"\t.5 -0.5 +1 1e", Color{0.5, -0.5, 1, 1}},
      {"1 1 1 1 0.3 junk", Color{1, 1, 1, 1}},
      {"1e999 -1e999 1e-999 1", Color{largest, -largest, 0, 1}},
      {"1 1 1", std::nullopt},
      {"", std::nullopt},
  };
  // The text is streamed into the message because a failure inside the loop wouldn't otherwise
  // tell which row it came from.
  for (const auto& [text, color] : cases) EXPECT_EQ(XcodeThemeParser::parseColor(text), color) << text;
}

// Without " - " the whole default font is taken, name and size, even if the text looks like a font
// name. Once the separator is found the name is kept and a bad size becomes 0. The size must be a
// number to its end, unlike a colour's pieces: "11.0 pt" gives 0, and "A - B - 3" leaves "B - 3",
// which is also 0.
TEST(XcodeThemeParser, FontStringsSplitAtTheFirstSpacedHyphen) {
  const struct {
    const char* text;
    const char* name;
    double size;
  } cases[] = {
      {"Menlo-Regular - 11.0", "Menlo-Regular", 11},
      {"SF Mono Light - 13.5", "SF Mono Light", 13.5},
      {"Menlo-Regular", "SFMono-Medium", 12},
      {"Menlo - big", "Menlo", 0},
      {"Menlo - 11.0 pt", "Menlo", 0},
      {"A - B - 3", "A", 0},
      {" - 9", "", 9},
  };
  for (const auto& [text, name, size] : cases) {
    const auto font = XcodeThemeParser::parseFont(text);
    EXPECT_EQ(font.name, name) << text;
    EXPECT_EQ(font.size, size) << text;
  }
}

// The stylesheets are compared byte for byte, so a change in spacing, order or number format needs
// new golden files.
TEST(XcodeThemeParser, TheFixtureThemeRendersTheGoldenStylesheets) {
  const auto theme = XcodeThemeParser::parse(kDarkFixture);
  EXPECT_EQ(theme.expandedCSS(), readFile(fs::path(GOLDEN_FOLDER) / "stand-in-dark.css"));
  EXPECT_EQ(theme.minifiedCSS(), readFile(fs::path(GOLDEN_FOLDER) / "stand-in-dark.min.css"));
  EXPECT_EQ(theme.plainTextFont, (XcodeTheme::ThemeFont{"SFMono-Regular", 12}));
  // The regular-expression colours read the plain-text and number entries.
  EXPECT_EQ(theme.regexLiteralsColor, theme.plainTextColor);
  EXPECT_EQ(theme.regexLiteralOperatorsColor, theme.plainTextColor);
  EXPECT_EQ(theme.regexLiteralNumbersColor, theme.numbersColor);
}

// One bad entry doesn't spoil the rest. Here the string colour is an integer, the fonts are an
// array instead of a dictionary and the current line has two numbers; each falls back alone, and
// the plain colour beside them is still read.
TEST(XcodeThemeParser, MissingOrMistypedEntriesTakeTheirDefaults) {
  const auto theme = XcodeThemeParser::parseData(plist({
      {"DVTSourceTextSyntaxColors",
       PropertyListDictionary{{"xcode.syntax.plain", "0.1 0.2 0.3 0.4"}, {"xcode.syntax.string", 7}}},
      {"DVTSourceTextSyntaxFonts", PropertyListArray{"Menlo - 11"}},
      {"DVTSourceTextCurrentLineHighlightColor", "0.5 0.5"},
  }));
  EXPECT_EQ(theme.plainTextColor, (Color{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(theme.keywordsColor, Color::black());
  EXPECT_EQ(theme.stringsColor, Color::black());
  EXPECT_EQ(theme.currentLineColor, Color::black());
  // The background falls back to white where the other colours checked here fall back to black, so
  // text stays readable on it.
  EXPECT_EQ(theme.backgroundColor, Color::white());
  EXPECT_EQ(theme.plainTextFont, XcodeTheme::ThemeFont{});

  // No colour at all: black on white.
  const auto empty = XcodeThemeParser::parseData(plist({}));
  EXPECT_EQ(empty, XcodeTheme{});
  EXPECT_EQ(empty.backgroundColor.hexString(), "#FFFFFFFF");
}

// Two kinds of refusal are told apart: fileNotFound where there is no regular file to read, and
// invalidData where there is a file but its name, size or content doesn't fit.
TEST(XcodeThemeParser, RefusesWhatIsNoThemeFile) {
  testing::TemporaryHome home;
  const auto folder = home.path();
  const auto valid = readFile(kDarkFixture);
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // returned path reaches the parser.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  };
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(folder / "missing.xccolortheme"); }), Kind::fileNotFound);
  fs::create_directories(folder / "folder.xccolortheme");
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(folder / "folder.xccolortheme"); }), Kind::fileNotFound);
  // The content is valid here and in the next case, so the refusal comes from the name: the
  // extension must match in case too.
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(write("upper.XCCOLORTHEME", valid)); }),
            Kind::invalidData);
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(write("theme.plist", valid)); }), Kind::invalidData);
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(write("text.xccolortheme", "not a property list")); }),
            Kind::invalidData);
  // This is a sound property list, but its root is an array and a theme needs a dictionary.
  EXPECT_EQ(
      failureOf([&] {
        XcodeThemeParser::parse(write(
            "array.xccolortheme", PropertyList(PropertyListArray{"a"}).serialize(PropertyListFormat::xml)));
      }),
      Kind::invalidData);
  // Up to 16 MiB is read; one byte more is refused.
  std::string largest = valid;
  // The spaces go right after "<dict>", six characters long, where XML ignores them, so the theme
  // stays equal while the file grows to exactly maximumFileSize. The fixture must therefore be XML
  // text and smaller than the limit.
  largest.insert(largest.find("<dict>") + 6,
                 std::string(XcodeThemeParser::maximumFileSize - valid.size(), ' '));
  EXPECT_EQ(XcodeThemeParser::parse(write("largest.xccolortheme", largest)),
            XcodeThemeParser::parse(kDarkFixture));
  EXPECT_EQ(failureOf([&] { XcodeThemeParser::parse(write("huge.xccolortheme", largest + " ")); }),
            Kind::invalidData);
  EXPECT_NO_THROW(XcodeThemeParser::parse(write("good.xccolortheme", valid)));
  EXPECT_STREQ(XcodeThemeParser::Error(Kind::invalidData).what(), "invalidData");
}

// A theme that never ends: refused at once, never waited on (a FIFO held the service's start) nor
// read to its end. A link to a sound theme elsewhere is the user's to make, so it is followed.
TEST(XcodeThemeParser, AFileThatNeverEndsIsRefusedInBoundedTime) {
  testing::TemporaryHome home;
  const testing::HostileFiles hostile(home.path() / "FontAndColorThemes", ".xccolortheme");
  for (const auto& kind : hostile.kinds()) {
    SCOPED_TRACE(kind.name);
    // Stays empty when the parser accepts the file, which then differs from either expected kind
    // and fails the check.
    std::optional<Kind> failure;
    ASSERT_TRUE(hostile.withinBoundedTime([&] {
      try {
        XcodeThemeParser::parse(kind.path);
      } catch (const XcodeThemeParser::Error& error) {
        failure = error.kind();
      }
    }));
    // A kind newly added to HostileFiles is expected as fileNotFound unless it is named here.
    const auto expected =
        kind.name == "outside" || kind.name == "sparse" ? Kind::invalidData : Kind::fileNotFound;
    EXPECT_EQ(failure, expected);
  }
}

// The coded form is strict where the theme file is lenient: a missing key throws instead of taking
// a default. One key is removed at a time, from a fresh copy, at the top level, inside a colour
// and inside the font.
TEST(XcodeThemeCoding, RoundTripsAndRequiresEveryKey) {
  const auto theme = XcodeThemeParser::parse(kDarkFixture);
  const auto json = theme.toJSON();
  // The count must be changed along with the theme's coded fields, which makes a forgotten key
  // show up here.
  EXPECT_EQ(json.size(), 43u);
  EXPECT_EQ(json["plainTextFont"], (JSON{{"name", "SFMono-Regular"}, {"size", 12.0}}));
  EXPECT_EQ(json["backgroundColor"]["red"], theme.backgroundColor.red);
  EXPECT_EQ(decodeJSON<XcodeTheme>(encodeJSON(theme)), theme);

  auto missingColor = json;
  missingColor.erase("executableConsoleInputColor");
  EXPECT_THROW(XcodeTheme::fromJSON(JSONDecoder(missingColor)), DecodingError);
  auto missingComponent = json;
  missingComponent["cursorColor"].erase("alpha");
  EXPECT_THROW(XcodeTheme::fromJSON(JSONDecoder(missingComponent)), DecodingError);
  auto missingSize = json;
  missingSize["plainTextFont"].erase("size");
  EXPECT_THROW(XcodeTheme::fromJSON(JSONDecoder(missingSize)), DecodingError);
}

}  // namespace
}  // namespace tarvix
