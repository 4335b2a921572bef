// Counting and cutting text by UTF-16 code units and by grapheme clusters.
#include "Foundation/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::text {
namespace {

// Three four-byte people joined by two three-byte U+200D: 18 bytes, 8 UTF-16 units, one cluster.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
const std::string kGrin = "\xF0\x9F\x98\x80";                                    // 😀
const std::string kAcuteE = "e\xCC\x81";                                         // e + U+0301
// Four regional indicators with nothing between them; they pair up from the left into two flags.
const std::string kFlags = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 🇩🇪🇫🇷
const std::string kLineSeparator = "\xE2\x80\xA8";                                              // U+2028
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextUTF8, ValidityAcrossWholeWordsOfASCII) {
  const std::string word = "abcdefgh";  // one eight-byte word
  struct Case {
    std::string text;
    bool valid;
  };
  // The faults sit at different places relative to eight-byte steps: at byte 8, at byte 16, and
  // inside the second word at byte 11. The emoji shifts what follows by four bytes, so later ASCII
  // no longer starts on a multiple of eight.
  const Case cases[] = {
      {word, true},
      {word + word + "abc", true},
      {word + kGrin + word + word, true},
      {word + "\xC3", false},                // cut short right after a word
      {word + word + "\xFF" + word, false},  // between words
      {word + "abc\xC0\xAF" + word, false},  // overlong, inside a word
      {word + kGrin + word + "\xED\xA0\x80", false},
      {std::string(8, '\0') + word, true},  // NUL is ASCII
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUTF8(text), valid) << text.size();
}

TEST(TextASCII, EqualsIgnoringASCIICase) {
  EXPECT_TRUE(equalsIgnoringASCIICase("Content-Length", "content-length"));
  EXPECT_TRUE(equalsIgnoringASCIICase("ABCDEF0123", "abcdef0123"));
  EXPECT_TRUE(equalsIgnoringASCIICase("", ""));
  EXPECT_FALSE(equalsIgnoringASCIICase("Content-Length", "Content-Length "));
  // These two differ by 0x20, just as "A" and "a" do, so folding by that bit without a check for
  // letters would call them equal.
  EXPECT_FALSE(equalsIgnoringASCIICase("@", "`"));                // next to the letters, not letters
  EXPECT_FALSE(equalsIgnoringASCIICase("\xC3\x89", "\xC3\xA9"));  // É and é: only ASCII folds
}

TEST(TextUTF8, ValidityAndReplacement) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("plain ascii"));
  EXPECT_TRUE(isValidUTF8(kFamily + kAcuteE));
  EXPECT_FALSE(isValidUTF8("a\xC3"));             // truncated
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));      // encoded surrogate
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // beyond U+10FFFF

  EXPECT_EQ(replacingInvalidUTF8("a\xC3"), "a" + kReplacement);
  // E2 80 is a correct start of a three-byte sequence, so both bytes share one U+FFFD. C0 can
  // start no sequence, so in the next case each byte gets its own.
  EXPECT_EQ(replacingInvalidUTF8("\xE2\x80z"), kReplacement + "z");  // one maximal subpart
  EXPECT_EQ(replacingInvalidUTF8("\xC0\xAF"), kReplacement + kReplacement);
  EXPECT_EQ(replacingInvalidUTF8(kGrin), kGrin);
}

TEST(TextCodePoints, FirstCodePointAndTrimming) {
  EXPECT_EQ(firstCodePoint(""), std::nullopt);
  EXPECT_EQ(firstCodePoint("a"), U'a');
  EXPECT_EQ(firstCodePoint(kLineSeparator + "x"), U'\u2028');
  // An ill-formed start gives U+FFFD; nullopt is left for empty text.
  EXPECT_EQ(firstCodePoint("\xFFx"), U'\uFFFD');

  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  // Line separators count as newlines here: U+2028 goes from the front and U+0085 from the back.
  EXPECT_EQ(trimmingWhitespaceAndNewlines(kLineSeparator + "x\xC2\x85"), "x");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimmingWhitespaceAndNewlines(""), "");
}

TEST(TextUTF16, Lengths) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);  // é
  EXPECT_EQ(utf16Length(kGrin), 2u);
  EXPECT_EQ(utf16Length(kFamily), 8u);  // three pairs and two joiners
  EXPECT_EQ(utf16Length("a\xC3"), 2u);  // the ill-formed byte counts as U+FFFD
}

TEST(TextUTF16, OffsetConversions) {
  const std::string text = "a" + kGrin + "b";  // bytes a=0, grin=1..4, b=5; units a=0, grin=1..2, b=3
  struct Case {
    std::size_t units;
    std::size_t byte;
  };
  // A unit inside the surrogate pair goes back to the start of the character, so unit 2 gives byte
  // 1. Offsets past the end stop at the size, so 99 gives 6.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 6}, {99, 6}}) {
    EXPECT_EQ(utf16OffsetToByte(text, c.units), c.byte) << c.units;
  }
  // The other direction rounds the same way: byte 3 lies inside the emoji and gives unit 1, and
  // byte 99 gives the full length of 4.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {1, 3}, {3, 5}, {4, 6}, {4, 99}}) {
    EXPECT_EQ(byteOffsetToUTF16(text, c.byte), c.units) << c.byte;
  }
}

TEST(TextUTF16, Slices) {
  const std::string text = "a" + kGrin + "b";
  // The numbers are a begin and an end, not a length: 4 to 5 is one unit.
  EXPECT_EQ(utf16Slice("let a = 1\n", 4, 5), "a");
  EXPECT_EQ(utf16Slice(text, 1, 3), kGrin);
  EXPECT_EQ(utf16Slice(text, 0, 2), "a");       // a cut inside the pair leaves the pair out of the prefix...
  EXPECT_EQ(utf16Slice(text, 2), kGrin + "b");  // ...and in the rest, so the two rejoin
  // A reversed range, or one wholly past the end, gives empty text and no error.
  EXPECT_EQ(utf16Slice(text, 3, 2), "");
  EXPECT_EQ(utf16Slice(text, 10, 20), "");
}

TEST(TextGraphemes, Counts) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // CR LF is one cluster but LF CR is two, and a line feed never joins the emoji before it.
  const std::vector<Case> cases = {
      {"", 0},      {"abc", 3},
      {kAcuteE, 1}, {"a" + kAcuteE + "b", 3},
      {"\r\n", 1},  {"\n\r", 2},
      {kFamily, 1}, {kFamily + "\n", 2},
      {kFlags, 2},  {"x" + kGrin + "y" + kAcuteE, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(TextGraphemes, PrefixesAndSlices) {
  const std::string text = "a" + kFamily + kAcuteE + "\r\n";  // four clusters
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemePrefix(text, 2), "a" + kFamily);
  // A count beyond the last cluster gives the whole text.
  EXPECT_EQ(graphemePrefix(text, 9), text);
  // Begin and end are cluster indexes: cluster 1 is the 18-byte family and cluster 2 the accented
  // e, with the end index 3 left out.
  EXPECT_EQ(graphemeSlice(text, 1, 3), kFamily + kAcuteE);
  EXPECT_EQ(graphemeSlice(text, 3), "\r\n");
  EXPECT_EQ(graphemeSlice(text, 2, 2), "");
  EXPECT_EQ(graphemeSlice(text, 5, 9), "");
  EXPECT_EQ(graphemeOffsetToByte(text, 1), 1u);
}

TEST(TextGraphemes, LastGrapheme) {
  EXPECT_EQ(lastGrapheme(""), "");
  EXPECT_EQ(lastGrapheme("a"), "a");
  // Walking from the back must not cut CR LF in half.
  EXPECT_EQ(lastGrapheme("a\r\n"), "\r\n");
  EXPECT_EQ(lastGrapheme("\r\n"), "\r\n");
  EXPECT_EQ(lastGrapheme("ab\n"), "\n");
  EXPECT_EQ(lastGrapheme("a" + kAcuteE), kAcuteE);
  EXPECT_EQ(lastGrapheme("x" + kFamily), kFamily);
  EXPECT_EQ(lastGrapheme("x" + kLineSeparator), kLineSeparator);
}

TEST(TextGraphemes, SplitAtGrapheme) {
  using Pieces = std::vector<std::string_view>;
  // A "\n" inside "\r\n" is only part of a cluster, so it does not split; the lone one before "z"
  // does.
  EXPECT_EQ(splitAtGrapheme("x\r\ny\nz", "\n"), (Pieces{"x\r\ny", "z"}));
  EXPECT_EQ(splitAtGrapheme("x\r\ny\nz", "\r\n"), (Pieces{"x", "y\nz"}));
  EXPECT_EQ(splitAtGrapheme("a\rb\r\n", "\r"), (Pieces{"a", "b\r\n"}));
  // Empty pieces are kept, between neighbouring separators and after a final one, so three
  // separators give four pieces.
  EXPECT_EQ(splitAtGrapheme("a\n\nb\n", "\n"), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(splitAtGrapheme("", "\n"), (Pieces{""}));
  // The pieces are views into the text, so the joined string has to live until the comparison is
  // done; as a temporary of this statement it does.
  EXPECT_EQ(splitAtGrapheme("a" + kLineSeparator + "b", kLineSeparator), (Pieces{"a", "b"}));
  // A separator that is no control character goes cluster by cluster: the "e" of é is no match.
  EXPECT_EQ(splitAtGrapheme("a" + kAcuteE + "be", "e"), (Pieces{"a" + kAcuteE + "b", ""}));
  // An empty separator matches nowhere and leaves the text in one piece.
  EXPECT_EQ(splitAtGrapheme("abc", ""), (Pieces{"abc"}));
}

TEST(TextGraphemes, BreakerWalksMixedText) {
  const std::string text = "ab" + kGrin + "c\r\n" + kAcuteE + "d";
  GraphemeBreaker breaker(text);
  std::vector<std::string_view> clusters;
  for (std::size_t offset = 0; offset < text.size();) {
    // following() has to return more than it was given, or this loop would not end. Each end is
    // the next start, so the clusters cover the text without gaps.
    const std::size_t next = breaker.following(offset);
    clusters.push_back(std::string_view(text).substr(offset, next - offset));
    offset = next;
  }
  EXPECT_EQ(clusters, (std::vector<std::string_view>{"a", "b", kGrin, "c", "\r\n", kAcuteE, "d"}));
  // The text has 13 bytes. Going back from 13 gives 12, before "d", then 9, before the three-byte
  // é. At 0 there is nothing before, and the answer stays 0.
  EXPECT_EQ(breaker.preceding(text.size()), text.size() - 1);
  EXPECT_EQ(breaker.preceding(text.size() - 1), text.size() - 1 - kAcuteE.size());
  EXPECT_EQ(breaker.preceding(0), 0u);
}

TEST(TextGraphemes, IllFormedTextIsWalkedToTheEnd) {
  const std::string text = "a\xE2\x80" + kGrin + "\xFF";
  // Only a lower bound, so the test does not fix how the bad bytes are grouped. The next two
  // checks show that the original bytes come back, down to the last one.
  EXPECT_GE(graphemeCount(text), 3u);
  EXPECT_EQ(graphemePrefix(text, 100), text);
  EXPECT_EQ(lastGrapheme(text).back(), '\xFF');
}

}  // namespace
}  // namespace tarvix::text
