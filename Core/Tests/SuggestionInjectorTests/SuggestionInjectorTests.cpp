// The splice of an accepted suggestion: what lands in the buffer, the caret after it and the recorded
// edits, which turn the old lines into the new ones when applied in order.
#include "SuggestionInjector/SuggestionInjector.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;

// Table-driven checks of acceptSuggestion: each row holds a buffer, a suggestion and the state the
// call must leave. One loop runs the rows, giving each its own buffer copy, cursor and info, and
// then replays the recorded edits on the untouched buffer to see that they lead to the same lines.
// A separate test covers a start line below zero, where nothing may change.
struct Case {
  std::string name;
  Lines lines;
  std::string text;
  CursorRange range;
  // With no value, all of the suggestion's lines go in. When the limit cuts lines off, one more
  // line follows, holding only the indentation of the suggestion's first dropped line: "b()\n
  // c()\n    d()" with limit 1 gives "b()" and a line of four spaces, the caret at {1, 4}.
  std::optional<std::size_t> lineLimit;
  Lines expectedLines;
  // Lines and characters count from zero, characters in UTF-16 units: "// " and an emoji take 3 +
  // 2 = 5, so adding " ok" puts the caret at 8.
  CursorPosition expectedCursor;
  /// Checked when given; the edits always reproduce the new lines.
  std::optional<std::vector<Modification>> expectedModifications = std::nullopt;
};

// Sets the position to the start of the range, so the two agree in each case.
CodeSuggestion suggestion(std::string text, CursorRange range) {
  CodeSuggestion value;
  value.text = std::move(text);
  value.range = range;
  value.position = range.start;
  return value;
}

// For rows that give just a caret; rows whose range has two different ends use withPairs.
CursorRange at(std::int64_t line, std::int64_t character) {
  return CursorRange::cursor({line, character});
}

// The caret belongs after the suggestion's own text, before whatever is carried over. In the first
// row "bar" goes in at 8, so the caret is at 8 + 3 = 11, left of the kept ")". In the second the
// text already ends with that ")", so it isn't doubled and the caret is at 4 + 8 = 12.
TEST(SuggestionInjector, AcceptTable) {
  const std::vector<Case> cases = {
      {"the right part is carried over",
       {"    foo()\n"},
       "bar",
       at(0, 8),
       std::nullopt,
       {"    foo(bar)\n"},
       {0, 11},
       std::vector{Modification::deleted(0, 0), Modification::inserted(0, {"    foo(bar)\n"})}},
      {"a suggestion that ends with the right part carries nothing",
       {"func a() {\n", "    foo()\n", "}\n"},
       "foo(bar)",
       CursorRange::withPairs({1, 4}, {1, 8}),
       std::nullopt,
       {"func a() {\n", "    foo(bar)\n", "}\n"},
       {1, 12}},
      {"a placeholder right of the caret is replaced",
       {"    call(<#T#>)\n"},
       "value",
       at(0, 9),
       std::nullopt,
       {"    call(value)\n"},
       {0, 14}},
      {"a placeholder further in stays",
       {"    call(a, <#T#>)\n"},
       "x",
       at(0, 9),
       std::nullopt,
       {"    call(xa, <#T#>)\n"},
       {0, 10}},
      {"line limit 1 adds a line with the next line's indentation",
       {"    if a {\n", "    }\n"},
       "b()\n    c()\n    d()",
       at(0, 10),
       1,
       {"    if a {b()\n", "    \n", "    }\n"},
       {1, 4},
       std::vector{Modification::deleted(0, 0), Modification::inserted(0, {"    if a {b()\n", "    \n"})}},
      {"no limit inserts every line",
       {"    if a {\n", "    }\n"},
       "b()\n    c()",
       at(0, 10),
       std::nullopt,
       {"    if a {b()\n", "    c()\n", "    }\n"},
       {1, 7}},
      {"line limit 1 with an unindented next line", {"x\n"}, "ab\ncd", at(0, 1), 1, {"xab\n", "\n"}, {1, 0}},
      {"the indentation run takes tabs and other spaces",
       {"x\n"},
       "a\n\t\xE3\x80\x80"
       "b",
       at(0, 1),
       1,
       {"xa\n", "\t\xE3\x80\x80\n"},
       {1, 2}},
      // Line breaks are white space too: a blank next line gives its own break to the run.
      {"a blank next line under a line limit", {"x\n"}, "a\n\nb", at(0, 1), 1, {"xa\n", "\n\n"}, {1, 1}},
      {"a limit the suggestion stays within changes nothing",
       {"x\n"},
       "ab\ncd",
       at(0, 1),
       2,
       {"xab\n", "cd\n"},
       {1, 2}},
      {"an empty buffer",
       {},
       "hello",
       at(0, 0),
       std::nullopt,
       {"hello\n"},
       {0, 5},
       std::vector{Modification::inserted(0, {"hello\n"})}},
      {"a suggestion that ends with a line break",
       {"a\n"},
       "foo\n",
       at(0, 1),
       std::nullopt,
       {"afoo\n", "\n"},
       {1, 0}},
      {"a CR LF buffer keeps LF on the inserted lines",
       {"ab\r\n", "cd\r\n"},
       "XY",
       at(0, 2),
       std::nullopt,
       {"abXY\n", "cd\r\n"},
       {0, 4}},
      // The lines the injector makes itself end with the buffer's CR LF: the caret stays before both.
      {"a CR LF buffer with a line limit",
       {"    if a {\r\n", "    }\r\n"},
       "b()\n    c()",
       at(0, 10),
       1,
       {"    if a {b()\n", "    \r\n", "    }\r\n"},
       {1, 4}},
      {"a CR LF buffer with a carried-over right part",
       {"foo()\r\n"},
       "bar",
       at(0, 4),
       std::nullopt,
       {"foo(bar)\r\n"},
       {0, 7}},
      {"a range below the last line",
       {"a\n"},
       "b",
       at(3, 0),
       std::nullopt,
       {"a\n", "b\n"},
       {1, 1},
       std::vector{Modification::inserted(1, {"b\n"})}},
      {"an emoji left of the caret is kept",
       {"// \xF0\x9F\x98\x80\n"},
       " ok",
       at(0, 5),
       std::nullopt,
       {"// \xF0\x9F\x98\x80 ok\n"},
       {0, 8}},
      {"an emoji left of the caret with a carried right part",
       {"s(\"\xF0\x9F\x98\x80\")\n"},
       "!",
       at(0, 5),
       std::nullopt,
       {"s(\"\xF0\x9F\x98\x80!\")\n"},
       {0, 6}},
      {"\"let a\" without a final line break",
       {"let a"},
       " = 1",
       at(0, 5),
       std::nullopt,
       {"let a = 1\n"},
       {0, 9}},
      {"a first line that begins with the whole old line carries nothing",
       {"foo(x)\n"},
       "foo(x) + 1",
       CursorRange::withPairs({0, 0}, {0, 2}),
       std::nullopt,
       {"foo(x) + 1\n"},
       {0, 10}},
      {"a range over several lines replaces them",
       {"a\n", "bc\n", "d\n"},
       "X",
       CursorRange::withPairs({0, 1}, {1, 2}),
       std::nullopt,
       {"aX\n", "d\n"},
       {0, 2},
       std::vector{Modification::deleted(0, 1), Modification::inserted(0, {"aX\n"})}},
      {"a range that ends past the last line deletes to the end",
       {"a\n", "b\n"},
       "X",
       CursorRange::withPairs({1, 0}, {5, 0}),
       std::nullopt,
       {"a\n", "X\n"},
       {1, 1}},
  };

  const SuggestionInjector injector;
  for (const Case& c : cases) {
    // The call edits its lines in place, and the replay below still needs the old ones.
    Lines lines = c.lines;
    // No row expects this position, so a caret that is never written fails the check.
    CursorPosition cursor{-7, -7};
    SuggestionInjector::ExtraInfo info;
    // Filled in beforehand, so that finding it empty afterwards proves the call cleared it.
    info.suggestionRange = SuggestionInjector::LineRange{0, 3};
    injector.acceptSuggestion(suggestion(c.text, c.range), lines, cursor, info, c.lineLimit);

    EXPECT_EQ(lines, c.expectedLines) << c.name;
    EXPECT_EQ(cursor, c.expectedCursor) << c.name;
    EXPECT_TRUE(info.didChangeContent) << c.name;
    EXPECT_TRUE(info.didChangeCursorPosition) << c.name;
    EXPECT_EQ(info.suggestionRange, std::nullopt) << c.name;
    EXPECT_EQ(applying(c.lines, info.modifications), c.expectedLines) << c.name;
    // Rows without a list accept whatever edits pass the replay; the others also fix their number,
    // order and line indexes.
    if (c.expectedModifications) {
      EXPECT_EQ(info.modifications, *c.expectedModifications) << c.name;
    }
  }
}

// The end of the range, {0, 1}, lies within the buffer, so the start line alone makes the range
// unusable. The cursor starts at a real position and must keep it.
TEST(SuggestionInjector, ANegativeStartLineChangesNothing) {
  Lines lines = {"a\n"};
  CursorPosition cursor{0, 1};
  SuggestionInjector::ExtraInfo info;
  SuggestionInjector().acceptSuggestion(suggestion("b", CursorRange::withPairs({-1, 0}, {0, 1})), lines,
                                        cursor, info);
  EXPECT_EQ(lines, Lines{"a\n"});
  EXPECT_EQ(cursor, (CursorPosition{0, 1}));
  // Info starts out default-constructed here, so this also relies on the flag being false by
  // default.
  EXPECT_FALSE(info.didChangeContent);
  EXPECT_TRUE(info.modifications.empty());
}

}  // namespace
}  // namespace tarvix
