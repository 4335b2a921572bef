// Regular expressions: ICU's syntax without options, UTF-16 positions, groups that took no part, and
// the work bound that keeps a backtracking pattern from hanging on hostile text.
#include "Foundation/RegularExpression.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvix {
namespace {

TEST(RegularExpression, FirstMatchGivesGroupsInUTF16Units) {
  const RegularExpression expression("(b+)(x)?(c)");
  // The units count up as emoji 0 and 1, é 2, space 3, "a" 4, so "bbc" starts at unit 5, though
  // its first byte is byte 8.
  const std::string text = "😀é abbc";  // the emoji is two UTF-16 units, é one
  const auto match = expression.firstMatch(text);
  ASSERT_TRUE(match);
  // Group 0 is the whole match, so three parenthesised groups make 4.
  EXPECT_EQ(match->groupCount(), 4u);
  EXPECT_EQ(match->range(0), (UTF16Range{5, 3}));
  EXPECT_EQ(match->text(0), "bbc");
  EXPECT_EQ(match->range(1), (UTF16Range{5, 2}));
  EXPECT_EQ(match->text(1), "bb");
  EXPECT_FALSE(match->group(2)) << "an optional group that took no part";
  // text() turns a group without a part into an empty string; only group() tells it from a group
  // that matched nothing.
  EXPECT_EQ(match->text(2), "");
  EXPECT_EQ(match->text(3), "c");
  EXPECT_FALSE(match->group(9));
}

TEST(RegularExpression, AllMatchesLeftToRight) {
  const RegularExpression words("[A-Za-z_][A-Za-z0-9_]*");
  const std::string text = "où foo_1 + Bar·baz";
  std::vector<std::string> found;
  std::vector<UTF16Range> ranges;
  for (const auto& match : words.matches(text)) {
    found.push_back(match.text(0));
    ranges.push_back(match.range());
  }
  // ù and the middle dot lie outside the ASCII classes, so "où" yields just "o" and "Bar·baz"
  // splits in two.
  EXPECT_EQ(found, (std::vector<std::string>{"o", "foo_1", "Bar", "baz"}));
  EXPECT_EQ(ranges, (std::vector<UTF16Range>{{0, 1}, {3, 5}, {11, 3}, {15, 3}}));
  EXPECT_TRUE(words.matches("+ - *").empty());
}

TEST(RegularExpression, NoOptions) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The first three would match if case folding, dot-all or multi-line mode were switched on by
  // default.
  const Case cases[] = {
      {"abc", "ABC", false},   // case-sensitive
      {"a.c", "a\nc", false},  // "." stops at a line break
      {"^b", "a\nb", false},   // "^" is the start of the whole text
      {"a$", "a\nb", false},   // "$" its end
      {R"(^\.?/)", "./x", true}, {R"(\s+)", "\t", true},
  };
  for (const auto& [pattern, text, matches] : cases) {
    EXPECT_EQ(RegularExpression(pattern).isMatch(text), matches) << pattern << " on " << text;
  }
}

TEST(RegularExpression, APatternThatDoesNotCompileIsAnError) {
  EXPECT_THROW(RegularExpression("(unclosed"), RegularExpressionError);
  // The range runs backwards. make() reports the failure in its result, where the constructor
  // throws.
  EXPECT_FALSE(RegularExpression::make("[z-a]"));
  EXPECT_TRUE(RegularExpression::make("ok"));
}

TEST(RegularExpression, IllFormedUTF8IsSearchedAsReplacementCharacters) {
  const RegularExpression expression("b");
  // The literal is split because "\xfeb" would be read as one longer hex escape.
  const std::string text =
      "a\xff\xfe"
      "b";
  const auto match = expression.firstMatch(text);
  ASSERT_TRUE(match);
  // Offsets refer to the caller's bytes: "a" and two bad bytes put "b" at 3. Counted in replaced
  // text, with three bytes for each U+FFFD, it would be 7.
  EXPECT_EQ(match->group(0)->byteBegin, 3u);
}

TEST(RegularExpression, HostileTextEndsWithinItsWorkBound) {
  const RegularExpression meta(R"re(<meta\s+[^>]*property="og:title"\s+content="([^"]*)"\s*\/>)re");
  // Both \s+ and [^>]* accept spaces, so a million of them can be divided between the two in a
  // huge number of ways before the search fails.
  const std::string hostile = "<meta" + std::string(1'000'000, ' ');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(meta.firstMatch(hostile));
  EXPECT_TRUE(meta.matches(hostile).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(RegularExpression, CopiesShareThePatternAndSearchIndependently) {
  const RegularExpression original("x(\\d)");
  const RegularExpression copy = original;
  EXPECT_EQ(copy.pattern(), "x(\\d)");
  EXPECT_EQ(copy.firstMatch("ax1")->text(1), "1");
  // The copy has searched already, and the original still answers from its own text.
  EXPECT_EQ(original.firstMatch("x2")->text(1), "2");
}

}  // namespace
}  // namespace tarvix
