// Editor snapshots: line annotations, selected content, code cut by UTF-16 columns, word counts,
// and suggestions.
#include "EditorModel/CodeSuggestion.h"
#include "EditorModel/EditorInformation.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Lines = std::vector<std::string>;
using Annotation = EditorInformation::LineAnnotation;

// The four numbers go through in the order given, so a test can build a reversed range such as
// range(1, 0, 0, 4) and see how the code under test treats it.
CursorRange range(std::int64_t startLine, std::int64_t startCharacter, std::int64_t endLine,
                  std::int64_t endCharacter) {
  return CursorRange::withPairs({startLine, startCharacter}, {endLine, endCharacter});
}

// Fixes every other argument, so a case depends on its lines and selections alone. The last
// argument, the raw annotations, stays empty, which keeps annotation parsing out of these tests.
EditorInformation::SourceEditorContent content(Lines lines, std::vector<CursorRange> selections) {
  return {"", std::move(lines), std::move(selections), CursorPosition::outOfScope(), 0, {}};
}

TEST(LineAnnotation, ParseTable) {
  // Twenty digits cannot fit in 64 bits, whose largest signed value has nineteen, so the case that
  // uses this shows an overflowing number being treated as no match.
  const std::string twentyNines(20, '9');
  struct Case {
    std::string raw;
    Annotation expected;
  };
  // A match gives the first word of the first field, the number after the second colon, and the
  // trimmed rest. " Build Issue Error :x:-3" thus becomes "Build", -3 and an empty message.
  // Without a match the type is empty, the line is 0 and the message is the raw text unchanged, as
  // for "Error: Expected ';'", which has one colon.
  const std::vector<Case> cases = {
      {"Error:main:12: Use of x", {"Error", 12, ": Use of x"}},
      {" Build Issue Error :x:-3", {"Build", -3, ""}},
      {"Error: Expected ';'", {"", 0, "Error: Expected ';'"}},
      {"Warning:x:+7", {"Warning", 7, ""}},
      {"Warning:x:+", {"", 0, "Warning:x:+"}},
      {"Note::" + twentyNines, {"", 0, "Note::" + twentyNines}},
      {"Note::-9223372036854775808 min", {"Note", std::numeric_limits<std::int64_t>::min(), "min"}},
      {"Error:x: 12", {"", 0, "Error:x: 12"}},  // nothing may stand before the number
      {"no colon", {"", 0, "no colon"}},
      {"", {"", 0, ""}},
      {"::5:a:b \n", {"", 5, ":a:b"}},
      {"\tIssue  kind:b:42rest", {"Issue", 42, "rest"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Annotation::parse(c.raw), c.expected) << c.raw;

  // The constructor takes raw strings and parses them in order. One that does not match is kept as
  // a plain message, so positions still agree with the input.
  const auto parsed = EditorInformation::SourceEditorContent("", {}, {}, {}, 0, {"Error:a:1:x", "bad"});
  // An assertion that ends the test, because the next two checks index the vector.
  ASSERT_EQ(parsed.lineAnnotations.size(), 2u);
  EXPECT_EQ(parsed.lineAnnotations[0], (Annotation{"Error", 1, ":x"}));
  EXPECT_EQ(parsed.lineAnnotations[1], (Annotation{"", 0, "bad"}));
}

TEST(SourceEditorContent, SelectedContentTakesWholeLines) {
  const Lines lines = {"a\n", "b\n", "c"};
  EXPECT_EQ(content(lines, {range(0, 1, 1, 0)}).selectedContent(), "a\nb\n");
  EXPECT_EQ(content(lines, {range(5, 0, 9, 0)}).selectedContent(), "c");
  EXPECT_EQ(content(lines, {range(-3, 0, -1, 0)}).selectedContent(), "a\n");
  EXPECT_EQ(content(lines, {}).selectedContent(), "");
  EXPECT_EQ(content({}, {range(0, 0, 0, 0)}).selectedContent(), "");
}

TEST(SourceEditorContent, IsSelectedEmpty) {
  // With no selection at all the answer is false, so false does not prove that text is selected.
  EXPECT_FALSE(content({}, {}).isSelectedEmpty());
  EXPECT_TRUE(content({}, {range(2, 3, 2, 3)}).isSelectedEmpty());
  EXPECT_FALSE(content({}, {range(2, 3, 2, 4)}).isSelectedEmpty());
}

TEST(EditorInformation, CodeInRange) {
  const Lines lines = {"let a = 1\n", "let b = 2\n"};
  struct Case {
    CursorRange range;
    bool ignoreColumns;
    std::string code;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {range(0, 4, 0, 5), false, "a", {lines[0]}},           {range(0, 8, 1, 3), false, "1\nlet", lines},
      {range(0, 8, 1, 3), true, lines[0] + lines[1], lines}, {range(1, 0, 0, 4), false, "", {}},
      {range(0, 20, 0, 30), false, "", {lines[0]}},          {range(0, 4, 0, 4), false, "", {lines[0]}},
      {range(5, 0, 6, 2), false, "le", {lines[1]}},          {range(0, 0, 1, 0), false, lines[0], lines},
  };
  for (const Case& c : cases) {
    const EditorInformation::Code code = EditorInformation::code(lines, c.range, c.ignoreColumns);
    EXPECT_EQ(code.code, c.code) << c.range.description();
    EXPECT_EQ(code.lines, c.lines) << c.range.description();
  }
}

TEST(EditorInformation, CodeColumnsAreUTF16Units) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one; joined, it would become part of the last escape.
  const Lines lines = {
      "a\xF0\x9F\x98\x80"
      "b\n"};  // a😀b: the emoji takes two units
  EXPECT_EQ(EditorInformation::code(lines, range(0, 1, 0, 3), false).code, "\xF0\x9F\x98\x80");
  // "b" sits at unit 3 but at byte 5, so an offset counted in bytes would cut inside the emoji.
  EXPECT_EQ(EditorInformation::code(lines, range(0, 3, 0, 4), false).code, "b");
}

TEST(EditorInformation, LinesContaining) {
  const Lines lines = {"a\n", "b\n", "c"};
  // Order is judged on the numbers as given. Clamping first would turn 7 and 2 into 2 and 2 and
  // return "c".
  EXPECT_EQ(EditorInformation::lines(lines, range(7, 0, 2, 0)), Lines{});
  EXPECT_EQ(EditorInformation::lines(lines, range(-5, 0, 0, 0)), (Lines{"a\n"}));
  EXPECT_EQ(EditorInformation::lines({}, range(0, 0, 1, 0)), Lines{});
  EXPECT_EQ(EditorInformation::lines(lines, range(1, 9, 9, 0)), (Lines{"b\n", "c"}));
}

TEST(EditorInformation, CodeOfSnapshot) {
  EditorInformation information;
  // A snapshot without editor content gives an empty string.
  EXPECT_EQ(information.code(range(0, 0, 0, 1)), "");
  information.editorContent = content({"let a = 1\n"}, {});
  EXPECT_EQ(information.code(range(0, 4, 0, 5)), "a");
}

TEST(EditorInformation, CountWords) {
  // The bracket, full stop and space separate words, which leaves foo, bar and baz.
  EXPECT_EQ(countWords("foo(bar). baz"), 3);
  // A newline does not separate words, nor does the tab in the last case.
  EXPECT_EQ(countWords("a\nb"), 1);
  EXPECT_EQ(countWords(""), 0);
  EXPECT_EQ(countWords(" . "), 0);
  EXPECT_EQ(countWords("a\tb c"), 2);
}

CodeSuggestion suggestion() {
  return {.text = "print(1)",
          .fileURL = "file:///tmp/a.swift",
          .position = {1, 2},
          .uuid = "id-1",
          .range = range(1, 0, 1, 2),
          .cursorLeftCode = "  "};
}

TEST(CodeSuggestion, EqualityLeavesOutCursorLeftCode) {
  CodeSuggestion other = suggestion();
  other.cursorLeftCode = "different";
  EXPECT_EQ(other, suggestion());
  other.fileURL.reset();
  EXPECT_NE(other, suggestion());
  CodeSuggestion bothAbsent = other;
  EXPECT_EQ(bothAbsent, other);
}

TEST(CodeSuggestion, JSON) {
  const JSON expected = parseJSON(R"json({"text":"print(1)","fileURL":"file:///tmp/a.swift",
      "position":{"line":1,"character":2},"uuid":"id-1",
      "range":{"start":{"line":1,"character":0},"end":{"line":1,"character":2}},"cursorLeftCode":"  "})json");
  EXPECT_EQ(suggestion().toJSON(), expected);
  const CodeSuggestion decoded = decodeJSON<CodeSuggestion>(dumpJSON(expected));
  EXPECT_EQ(decoded, suggestion());
  // Equality leaves this field out, so the comparison above would pass even if decoding lost it.
  EXPECT_EQ(decoded.cursorLeftCode, "  ");

  CodeSuggestion withoutURL = suggestion();
  withoutURL.fileURL.reset();
  EXPECT_FALSE(withoutURL.toJSON().contains("fileURL"));
  JSON nullURL = expected;
  // An absent URL is written by leaving the key out, but reading accepts an explicit null as well.
  nullURL["fileURL"] = nullptr;
  EXPECT_EQ(JSONDecoder(nullURL).decode<CodeSuggestion>().fileURL, std::nullopt);
  // These keys are required; fileURL is not among them because it may be absent.
  for (const char* key : {"text", "position", "uuid", "range", "cursorLeftCode"}) {
    JSON missing = expected;
    missing.erase(key);
    EXPECT_THROW(JSONDecoder(missing).decode<CodeSuggestion>(), DecodingError) << key;
  }
  JSON wrongType = expected;
  wrongType["uuid"] = 5;
  EXPECT_THROW(JSONDecoder(wrongType).decode<CodeSuggestion>(), DecodingError);
}

}  // namespace
}  // namespace tarvix
