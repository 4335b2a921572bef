// The character-counting text operations on an editor snapshot.
#include "XPCShared/EditorContent.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Checks selectedCode, cursorLeftCode and isCursorMidLine against tables of positions on small
// snapshots. Positions count characters as a reader sees them: this emoji has five code points in
// 18 bytes but counts as one. Positions outside the text give an empty string or false instead of
// an error. The helpers build a snapshot whose content is its lines joined, and a selection from
// four numbers.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧

// The lines are joined before they are moved into the record, so content and lines agree. The
// default cursor lies outside the text, for tests that only look at selections.
EditorContent editor(std::vector<std::string> lines, CursorPosition cursor = CursorPosition::outOfScope()) {
  std::string content;
  for (const std::string& line : lines) content += line;
  return {
      .content = content, .lines = std::move(lines), .uti = "public.swift-source", .cursorPosition = cursor};
}

// The order is start line, start character, end line, end character, and the end is exclusive.
EditorContent::Selection selection(std::int64_t sl, std::int64_t sc, std::int64_t el, std::int64_t ec) {
  return {{sl, sc}, {el, ec}};
}

TEST(EditorContentOperations, SelectedCodeTable) {
  // The rows below hold pointers to these two snapshots. A line ending counts as a character, so
  // "ab\n" has three.
  const EditorContent twoLines = editor({"ab\n", "cd"});
  const EditorContent emoji = editor({"x" + kFamily + "y\n", kFamily + "\n"});
  struct Case {
    const EditorContent* editor;
    EditorContent::Selection selection;
    std::string code;
  };
  // For (0, 1) to (1, 1) the result is "b\n" from the first line and "c" from the second. An end
  // may equal its line's length, as in (0, 3), but a start there gives nothing. An end line equal
  // to the line count is accepted with character 0 alone.
  const std::vector<Case> cases = {
      {&twoLines, selection(0, 1, 0, 1), ""},        // start equals end
      {&twoLines, selection(0, 0, 2, 0), "ab\ncd"},  // to just after the last line
      {&twoLines, selection(0, 0, 2, 1), ""},        // past that
      {&twoLines, selection(0, 1, 1, 1), "b\nc"},       {&twoLines, selection(0, 0, 0, 3), "ab\n"},
      {&twoLines, selection(0, 0, 0, 4), ""},  // end past its line
      {&twoLines, selection(0, 3, 1, 1), ""},  // start at its line's end
      {&twoLines, selection(1, 0, 0, 1), ""},  // reversed lines
      {&twoLines, selection(0, 2, 0, 1), ""},  // reversed characters
      {&twoLines, selection(-1, 0, 1, 0), ""},          {&twoLines, selection(2, 0, 2, 0), ""},
      {&twoLines, selection(0, -1, 1, 0), ""},          {&twoLines, selection(0, 0, -1, 0), ""},
      {&twoLines, selection(0, 0, 1, -1), ""},          {&twoLines, selection(0, 2, 1, 0), "\n"},
      {&emoji, selection(0, 1, 0, 2), kFamily},  // one character of several code points
      {&emoji, selection(0, 2, 1, 1), "y\n" + kFamily}, {&emoji, selection(1, 0, 1, 2), kFamily + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.editor->selectedCode(c.selection), c.code)
        << "(" << c.selection.start.line << ", " << c.selection.start.character << ")-("
        << c.selection.end.line << ", " << c.selection.end.character << ")";
  }
  EXPECT_EQ(editor({"a\n", "b\n", "c"}).selectedCode(selection(0, 0, 2, 1)), "a\nb\nc");  // whole middle line
}

TEST(EditorContentOperations, CursorLeftCodeAndMidLine) {
  struct Case {
    std::vector<std::string> lines;
    CursorPosition cursor;
    std::string leftCode;
    bool midLine;
  };
  const std::vector<std::string> withEnding = {"abc\n"};
  const std::vector<std::string> lastLine = {"abc"};
  // The mid-line answers follow one rule: the character is at least 0 and less than the line's
  // length minus one. "abc\n" has length 4, so 2 is mid-line and 3 is not; "abc" has length 3, so
  // 2 is not. The left code accepts a character up to the full length. "\r\n" counts as one, which
  // makes 3 the end of the emoji, "a" and "\r\n".
  const std::vector<Case> cases = {
      {withEnding, {0, 0}, "", true},
      {withEnding, {0, 1}, "a", true},
      {withEnding, {0, 2}, "ab", true},
      {withEnding, {0, 3}, "abc", false},  // before the line ending
      {withEnding, {0, 4}, "abc\n", false},
      {withEnding, {0, 5}, "", false},
      {lastLine, {0, 0}, "", true},
      {lastLine, {0, 1}, "a", true},
      {lastLine, {0, 2}, "ab", false},  // before the final character of a last line
      {lastLine, {0, 3}, "abc", false},
      {{""}, {0, 0}, "", false},
      {{"\n"}, {0, 0}, "", false},
      {withEnding, {-1, -1}, "", false},
      {withEnding, {-1, 2}, "", false},
      {withEnding, {1, 0}, "", false},
      {withEnding, {0, -1}, "", false},
      {{kFamily + "\n"}, {0, 1}, kFamily, false},
      {{kFamily + "a\n"}, {0, 1}, kFamily, true},
      {{kFamily + "a\r\n"}, {0, 3}, kFamily + "a\r\n", false},
  };
  for (const Case& c : cases) {
    const EditorContent content = editor(c.lines, c.cursor);
    EXPECT_EQ(content.cursorLeftCode(), c.leftCode) << c.lines[0] << " " << c.cursor.readableText();
    EXPECT_EQ(content.isCursorMidLine(), c.midLine) << c.lines[0] << " " << c.cursor.readableText();
  }
}

}  // namespace
}  // namespace tarvix
