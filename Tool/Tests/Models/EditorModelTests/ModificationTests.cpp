// Applying line modifications in order, with out-of-range indices clamped.
#include "EditorModel/Modification.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;

TEST(Modification, ApplyTable) {
  const Lines abc = {"A", "B", "C"};
  struct Case {
    std::string name;
    Lines lines;
    std::vector<Modification> modifications;
    Lines expected;
  };
  // Deletion takes both end indices as included, so deleted(1, 1) removes one line. Its range is
  // cut down to the lines that exist: (-3, 0) removes "A", while (5, 9) and (-5, -1) touch
  // nothing. An insertion index moves to the nearest end instead: 9 appends and -2 prepends. Later
  // modifications see the result of earlier ones, so after deleted(0, 0) index 0 is "B".
  const std::vector<Case> cases = {
      {"delete one", abc, {Modification::deleted(1, 1)}, {"A", "C"}},
      {"delete past the end", abc, {Modification::deleted(5, 9)}, abc},
      {"delete from before the start", abc, {Modification::deleted(-3, 0)}, {"B", "C"}},
      {"delete wholly before the start", abc, {Modification::deleted(-5, -1)}, abc},
      {"delete over the end", abc, {Modification::deleted(1, 99)}, {"A"}},
      {"insert inside", abc, {Modification::inserted(1, {"X", "Y"})}, {"A", "X", "Y", "B", "C"}},
      {"insert past the end", abc, {Modification::inserted(9, {"X", "Y"})}, {"A", "B", "C", "X", "Y"}},
      {"insert before a negative index", abc, {Modification::inserted(-2, {"X"})}, {"X", "A", "B", "C"}},
      {"insert nothing", abc, {Modification::inserted(1, {})}, abc},
      {"in order", abc, {Modification::deleted(0, 0), Modification::inserted(0, {"X"})}, {"X", "B", "C"}},
      {"delete on empty", {}, {Modification::deleted(0, 3)}, {}},
      {"insert on empty", {}, {Modification::inserted(4, {"X"})}, {"X"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applying(c.lines, c.modifications), c.expected) << c.name;
    // apply changes its argument, so it gets a copy and both entry points are held to the same
    // result.
    Lines inPlace = c.lines;
    apply(inPlace, c.modifications);
    EXPECT_EQ(inPlace, c.expected) << c.name;
  }
}

TEST(Modification, ApplyingLeavesTheInputAlone) {
  const Lines lines = {"A", "B"};
  const Lines changed = applying(lines, {Modification::deleted(0, 1)});
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(lines, (Lines{"A", "B"}));
}

// Adding one to the largest index, or taking the length of min to max, would overflow a signed
// integer, which is undefined behaviour. Indices have to be limited to the line count before such
// arithmetic.
TEST(Modification, ExtremeIndicesDoNotOverflow) {
  const Lines abc = {"A", "B", "C"};
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(applying(abc, {Modification::deleted(min, max)}), Lines{});
  EXPECT_EQ(applying(abc, {Modification::inserted(max, {"X"})}).back(), "X");
  EXPECT_EQ(applying(abc, {Modification::inserted(min, {"X"})}).front(), "X");
}

TEST(Modification, EqualityAndReversedRange) {
  EXPECT_EQ(Modification::deleted(1, 2), Modification::deleted(1, 2));
  EXPECT_NE(Modification::deleted(1, 2), Modification::deleted(1, 3));
  EXPECT_EQ(Modification::inserted(1, {"a"}), Modification::inserted(1, {"a"}));
  EXPECT_NE(Modification::inserted(1, {"a"}), Modification::inserted(1, {"a", "b"}));
  // The kind counts in equality, even where the insertion carries no lines.
  EXPECT_NE(Modification::inserted(1, {}), Modification::deleted(1, 1));
  // A reversed range is refused when the modification is built, before there are lines to apply it
  // to.
  EXPECT_THROW(Modification::deleted(3, 2), std::invalid_argument);
}

}  // namespace
}  // namespace tarvix
