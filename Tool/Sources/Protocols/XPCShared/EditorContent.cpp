// JSON form of the wire records and the character-counting text operations on a snapshot.
#include "XPCShared/EditorContent.h"

#include "Foundation/Text.h"

namespace tarvix {
namespace {

// Converts editor snapshots and proposed edits to and from JSON, and cuts text out of a snapshot
// by line and character position. The text operations check a position against the lines before
// slicing, and answer a bad one with an empty string or false, not an error. The JSON keys of
// EditorContent are also listed in the one-pass reader behind decodeEditorContent, so a renamed
// key has to change there as well as in toJSON and fromJSON.
std::int64_t characterCount(const std::string& line) {
  return static_cast<std::int64_t>(text::graphemeCount(line));
}

// The range excludes end, and a negative end means up to the end of the line. begin must not be
// negative, since the cast would make it huge; callers check that first.
std::string characters(const std::string& line, std::int64_t begin, std::int64_t end = -1) {
  const std::size_t last = end < 0 ? text::npos : static_cast<std::size_t>(end);
  return std::string(text::graphemeSlice(line, static_cast<std::size_t>(begin), last));
}

}  // namespace

JSON EditorContent::Selection::toJSON() const {
  return {{"start", start.toJSON()}, {"end", end.toJSON()}};
}

EditorContent::Selection EditorContent::Selection::fromJSON(const JSONDecoder& decoder) {
  return {decoder.decode<CursorPosition>("start"), decoder.decode<CursorPosition>("end")};
}

std::string EditorContent::selectedCode(const Selection& selection) const {
  const auto [startLine, startCharacter] = selection.start;
  const auto [endLine, endCharacter] = selection.end;
  const auto count = static_cast<std::int64_t>(lines.size());

  if (startLine < 0 || startLine >= count || startCharacter < 0) return {};
  const std::string& first = lines[static_cast<std::size_t>(startLine)];
  // The start must stand on an existing character: in "ab\n", which counts 3, a start at 3 is
  // refused.
  if (startCharacter >= characterCount(first)) return {};
  if (endLine < 0) return {};
  // An end is exclusive, so it may equal its line's character count. Past the last line only
  // character 0 is accepted: with 3 lines, (3, 0) passes while (3, 1) and (4, 0) give an empty
  // result.
  if (endLine < count) {
    if (endLine < startLine || endCharacter < 0) return {};
    if (endCharacter > characterCount(lines[static_cast<std::size_t>(endLine)])) return {};
  } else if (endLine != count || endCharacter != 0) {
    return {};
  }

  if (startLine == endLine) {
    if (endCharacter <= startCharacter) return {};
    return characters(first, startCharacter, endCharacter);
  }
  // With lines "ab\n", "cd\n" and "ef", a selection from (0, 1) to (2, 1) joins "b\n", "cd\n" and
  // "e".
  std::string code = characters(first, startCharacter);
  for (std::int64_t line = startLine + 1; line < endLine; ++line)
    code += lines[static_cast<std::size_t>(line)];
  // An end just after the last line has no entry in lines, so it must not be indexed.
  if (endCharacter > 0 && endLine < count)
    code += characters(lines[static_cast<std::size_t>(endLine)], 0, endCharacter);
  return code;
}

std::string EditorContent::cursorLeftCode() const {
  const auto [line, character] = cursorPosition;
  if (cursorPosition.isOutOfScope() || line < 0 || line >= static_cast<std::int64_t>(lines.size())) return {};
  const std::string& text = lines[static_cast<std::size_t>(line)];
  // A caret equal to the count is valid and yields the whole line; 0 has nothing to its left.
  if (character <= 0 || character > characterCount(text)) return {};
  return characters(text, 0, character);
}

bool EditorContent::isCursorMidLine() const {
  const auto [line, character] = cursorPosition;
  if (cursorPosition.isOutOfScope() || line < 0 || line >= static_cast<std::int64_t>(lines.size()))
    return false;
  // The line without its last character: its text without the line ending, or without its final
  // character when it has no ending.
  const std::int64_t countBeforeLast =
      std::max<std::int64_t>(characterCount(lines[static_cast<std::size_t>(line)]) - 1, 0);
  // "abc\n" counts 4, leaving 3: carets 0 to 2 are mid-line, 3 is not.
  return character >= 0 && character < countBeforeLast;
}

JSON EditorContent::toJSON() const {
  return {{"content", content},
          {"lines", toJSONValue(lines)},
          {"uti", uti},
          {"cursorPosition", cursorPosition.toJSON()},
          {"selections", toJSONValue(selections)},
          {"tabSize", tabSize},
          {"indentSize", indentSize},
          {"usesTabsForIndentation", usesTabsForIndentation}};
}

// Designated initializers must keep the order in which the struct declares its fields.
EditorContent EditorContent::fromJSON(const JSONDecoder& decoder) {
  return {.content = decoder.decode<std::string>("content"),
          .lines = decoder.decode<std::vector<std::string>>("lines"),
          .uti = decoder.decode<std::string>("uti"),
          .cursorPosition = decoder.decode<CursorPosition>("cursorPosition"),
          .selections = decoder.decode<std::vector<Selection>>("selections"),
          .tabSize = decoder.decode<std::int64_t>("tabSize"),
          .indentSize = decoder.decode<std::int64_t>("indentSize"),
          .usesTabsForIndentation = decoder.decode<bool>("usesTabsForIndentation")};
}

JSON UpdatedContent::toJSON() const {
  JSON object = {{"content", content}, {"modifications", toJSONValue(modifications)}};
  encodeIfPresent(object, "newSelection", newSelection);
  return object;
}

UpdatedContent UpdatedContent::fromJSON(const JSONDecoder& decoder) {
  return {.content = decoder.decode<std::string>("content"),
          .newSelection = decoder.decodeIfPresent<CursorRange>("newSelection"),
          .modifications = decoder.decode<std::vector<Modification>>("modifications")};
}

}  // namespace tarvix
