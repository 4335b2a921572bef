// Positions and ranges: markers, order, containment, intersection, measures, text and JSON forms.
#include "EditorModel/CursorPosition.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Builds a range from stored values, in which lines count from zero. Neither this helper nor the
// range reorders the ends, which the reversed case below depends on.
CursorRange range(std::int64_t startLine, std::int64_t startCharacter, std::int64_t endLine,
                  std::int64_t endCharacter) {
  return CursorRange::withPairs({startLine, startCharacter}, {endLine, endCharacter});
}

TEST(CursorPosition, MarkersAndReadableText) {
  EXPECT_TRUE(CursorPosition::outOfScope().isOutOfScope());
  // Both line and character must be -1 for the marker; a single -1 is not enough.
  EXPECT_FALSE((CursorPosition{-1, 0}).isOutOfScope());
  EXPECT_FALSE((CursorPosition{0, -1}).isOutOfScope());
  // Readable text adds one to the line and leaves the character alone, so the marker's line -1
  // prints as 0 and its character stays -1. Likewise, (2, 4) to (4, 0) prints as [3, 4] - [5, 0].
  EXPECT_EQ(CursorPosition::outOfScope().readableText(), "[0, -1]");
  EXPECT_EQ(CursorPosition::zero().readableText(), "[1, 0]");
  EXPECT_EQ(CursorRange::outOfScope().description(), "[0, -1] - [0, -1]");
  EXPECT_EQ(CursorRange::zero().description(), "[1, 0] - [1, 0]");
  EXPECT_EQ(range(2, 4, 4, 0).description(), "[3, 4] - [5, 0]");
}

TEST(CursorPosition, OrderIsByLineThenCharacter) {
  EXPECT_LT((CursorPosition{1, 9}), (CursorPosition{2, 0}));
  EXPECT_LT((CursorPosition{2, 0}), (CursorPosition{2, 1}));
  EXPECT_FALSE((CursorPosition{2, 1}) < (CursorPosition{2, 1}));
}

TEST(CursorRange, Caret) {
  const CursorRange caret = CursorRange::cursor({2, 5});
  EXPECT_EQ(caret.start, (CursorPosition{2, 5}));
  EXPECT_EQ(caret.end, (CursorPosition{2, 5}));
  EXPECT_TRUE(caret.isEmpty());
  EXPECT_TRUE(caret.isOneLine());
  // Lines are counted inclusively, end minus start plus one, so a caret covers one line although
  // its length is 0.
  EXPECT_EQ(caret.lineCount(), 1);
  EXPECT_EQ(caret.length(), 0);
  // Both ends are excluded for positions, so a caret does not contain even its own position.
  EXPECT_FALSE(caret.contains(CursorPosition{2, 5}));
}

// A position must lie strictly between the ends, but a contained range may share them, so a range
// contains itself. strictlyContains() rejects shared ends: (1, 0) to (2, 9) fails because of its
// start, and (1, 1) to (2, 9) passes.
TEST(CursorRange, Containment) {
  const CursorRange lines = range(1, 0, 3, 0);
  EXPECT_FALSE(lines.contains(CursorPosition{1, 0}));
  EXPECT_FALSE(lines.contains(CursorPosition{3, 0}));
  EXPECT_TRUE(lines.contains(CursorPosition{1, 1}));
  EXPECT_TRUE(lines.contains(CursorPosition{2, 0}));
  EXPECT_TRUE(lines.contains(lines));
  EXPECT_FALSE(lines.strictlyContains(lines));
  EXPECT_TRUE(lines.contains(range(1, 0, 2, 9)));
  EXPECT_FALSE(lines.strictlyContains(range(1, 0, 2, 9)));
  EXPECT_TRUE(lines.strictlyContains(range(1, 1, 2, 9)));
}

TEST(CursorRange, Intersection) {
  const CursorRange lines = range(1, 0, 3, 0);
  struct Case {
    CursorRange other;
    bool intersects;
  };
  // The accepted ranges overlap partially, with one end strictly inside: (2, 0) to (9, 0) starts
  // within the lines and (0, 0) to (2, 0) ends there. Covering or equal ranges do not count as
  // intersecting, so a caller that wants any overlap must also test containment.
  const std::vector<Case> cases = {
      {range(0, 0, 5, 0), false},  // covers it
      {range(2, 0, 9, 0), true},  {range(0, 0, 2, 0), true},
      {range(3, 0, 4, 0), false},  // touches its end only
      {range(0, 0, 1, 0), false},  // touches its start only
      {range(1, 0, 3, 0), false},  // equal
  };
  for (const Case& c : cases) EXPECT_EQ(lines.intersects(c.other), c.intersects) << c.other.description();
}

TEST(CursorRange, ReversedRangeIsTakenAsItIs) {
  const CursorRange reversed = range(5, 0, 1, 0);
  // Nothing is swapped or clamped: 1 - 5 + 1 gives -3 lines. No position can come after (5, 0) and
  // before (1, 0), so the range contains none.
  EXPECT_EQ(reversed.lineCount(), -3);
  EXPECT_EQ(reversed.length(), -4);
  EXPECT_FALSE(reversed.isOneLine());
  EXPECT_FALSE(reversed.contains(CursorPosition{3, 0}));
  EXPECT_FALSE(reversed.contains(CursorPosition{5, 0}));
}

TEST(CursorRange, EqualityAndHashing) {
  EXPECT_NE(range(1, 2, 3, 4), range(1, 2, 3, 5));
  const CursorRange built({1, 2}, {3, 4});
  EXPECT_EQ(built, range(1, 2, 3, 4));
  EXPECT_EQ(std::hash<CursorRange>{}(built), std::hash<CursorRange>{}(range(1, 2, 3, 4)));
  // Swapping the ends must change the hash, which a combination that ignores their order would not
  // achieve.
  EXPECT_NE(std::hash<CursorRange>{}(range(1, 2, 3, 4)), std::hash<CursorRange>{}(range(3, 4, 1, 2)));
}

TEST(CursorRange, JSON) {
  // Both sides are parsed before comparing, so spacing in the written text does not matter.
  EXPECT_EQ(parseJSON(dumpJSON(CursorRange::zero().toJSON())),
            parseJSON(R"({"start":{"line":0,"character":0},"end":{"line":0,"character":0}})"));
  // Unknown keys are ignored, but a missing end, a missing character or a position written as an
  // array throws; no default is filled in.
  EXPECT_EQ(decodeJSON<CursorRange>(
                R"({"start":{"line":1,"character":2},"end":{"line":3,"character":4},"extra":true})"),
            range(1, 2, 3, 4));
  EXPECT_THROW(decodeJSON<CursorRange>(R"({"start":{"line":1,"character":2}})"), DecodingError);
  EXPECT_THROW(decodeJSON<CursorRange>(R"({"start":{"line":1},"end":{"line":3,"character":4}})"),
               DecodingError);
  EXPECT_THROW(decodeJSON<CursorRange>(R"({"start":[1,2],"end":{"line":3,"character":4}})"), DecodingError);
}

}  // namespace
}  // namespace tarvix
