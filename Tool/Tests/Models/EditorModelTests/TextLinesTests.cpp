// Line endings, splitting and breaking a buffer into lines.
#include "EditorModel/TextLines.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;
using Pieces = std::vector<std::string_view>;

const std::string kLineSeparator = "\xE2\x80\xA8";  // U+2028

// The ending is read from the last character of the text, with "\r\n" counted as one; a text that
// does not end in a line break gets "\n".
TEST(TextLines, LineEnding) {
  EXPECT_EQ(lineEnding("a\r\n"), "\r\n");
  EXPECT_EQ(lineEnding("a\n"), "\n");
  EXPECT_EQ(lineEnding("a"), "\n");
  EXPECT_EQ(lineEnding(""), "\n");
  EXPECT_EQ(lineEnding("a\r"), "\r");
  EXPECT_EQ(lineEnding("a" + kLineSeparator), kLineSeparator);
  EXPECT_EQ(lineEnding("a\xC2\x85"), "\xC2\x85");  // NEL
}

TEST(TextLines, BreakLines) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // Lines keep their break, and a text that ends in one yields a final empty line. The separator
  // is the text's own ending, so "a\r\nb\r\n" splits at "\r\n".
  const std::vector<Case> cases = {
      {"a\nb\n", {"a\n", "b\n", ""}},
      {"a\nb", {"a\n", "b"}},
      {"", {""}},
      {"a\r\nb\r\n", {"a\r\n", "b\r\n", ""}},
      {"x\r\ny\nz", {"x\r\ny\n", "z"}},  // its last character is no line break, so it splits at "\n" only
      {"\n\n", {"\n", "\n", ""}},
      {"a\rb\r", {"a\r", "b\r", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(breakLines(c.text), c.lines) << c.text;
}

TEST(TextLines, BreakLinesWithProposedEnding) {
  EXPECT_EQ(breakLines("a", "\n", true), (Lines{"a\n"}));
  EXPECT_EQ(breakLines("a\r\nb", "\n", false), (Lines{"a\r\nb"}));
  // The split still uses the text's own "\r\n"; the proposed ending then replaces it on the lines.
  // The flag decides whether the last line gets an ending too, as "a" does above.
  EXPECT_EQ(breakLines("a\r\nb\r\n", "\n", false), (Lines{"a\n", "b\n", ""}));
  EXPECT_EQ(breakLines("", "\r\n", true), (Lines{"\r\n"}));
}

// Holds when no ending is proposed; a proposed one may rewrite the breaks.
TEST(TextLines, BreakLinesRejoinsIntoTheBuffer) {
  for (const std::string text : {"a\nb\n", "x\r\ny\nz", "", "\n", "one\r\ntwo\r\n\r\n"}) {
    std::string joined;
    for (const std::string& line : breakLines(text)) joined += line;
    EXPECT_EQ(joined, text);
  }
}

TEST(TextLines, SplitByNewLine) {
  EXPECT_EQ(splitByNewLine("a\r\nb\nc", true, false), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(splitByNewLine("a\n\nb", true, false), (Pieces{"a", "b"}));
  EXPECT_EQ(splitByNewLine("a\n\nb", false, false), (Pieces{"a", "", "b"}));
  // The literals are split after the escapes because "b" and "c" are hex digits and would be read
  // as part of them.
  EXPECT_EQ(splitByNewLine("a\x0B"
                           "b\x0C"
                           "c" +
                               kLineSeparator + "d",
                           true, false),
            (Pieces{"a", "b", "c", "d"}));
  // Dropping empty pieces leaves nothing of an empty text; keeping them leaves one empty piece.
  EXPECT_EQ(splitByNewLine("", true, false), Pieces{});
  EXPECT_EQ(splitByNewLine("", false, false), (Pieces{""}));
  // Fast: only the text's own line ending separates.
  EXPECT_EQ(splitByNewLine("a\r\nb\nc\r\n", false, true), (Pieces{"a", "b\nc", ""}));
  // The text ends in "c", so its ending falls back to "\n" and the "\r\n" stays inside the first
  // piece.
  EXPECT_EQ(splitByNewLine("a\r\nb\nc", true, true), (Pieces{"a\r\nb", "c"}));
  EXPECT_EQ(splitByNewLine("a\n\n", true, true), (Pieces{"a"}));
}

}  // namespace
}  // namespace tarvix
