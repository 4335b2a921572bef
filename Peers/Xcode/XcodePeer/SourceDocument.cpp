// Reading, editing and converting between Accessibility offsets and (line, column) positions.
#include "XcodePeer/SourceDocument.h"

#include "Foundation/Text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tarvix::xcode {

namespace {

std::int64_t utf16(std::string_view text) {
  return static_cast<std::int64_t>(text::utf16Length(text));
}

}  // namespace

// Nothing changes until the file is open, so a failed open leaves the former document in place.
void SourceDocument::open(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot open " + path.string() + ".");
  text_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  path_ = path;
  selection_ = {0, 0};
}

void SourceDocument::save(const std::optional<std::filesystem::path>& path) const {
  // Saving to another path doesn't make it the document's own: later saves without a path still go
  // to the file that was opened.
  const auto target = path ? path : path_;
  if (!target) throw std::runtime_error("The document has no file to be saved to.");
  std::ofstream file(*target, std::ios::binary | std::ios::trunc);
  file << text_;
  if (!file) throw std::runtime_error("Cannot write " + target->string() + ".");
}

std::string SourceDocument::contentUTI() const {
  static const std::map<std::string, std::string> types{{".swift", "public.swift-source"},
                                                        {".m", "public.objective-c-source"},
                                                        {".mm", "public.objective-c-plus-plus-source"},
                                                        {".h", "public.c-header"},
                                                        {".c", "public.c-source"},
                                                        {".cpp", "public.c-plus-plus-source"}};
  // The extension is compared with its case, so ".M" counts as plain text, as does a document
  // without a file.
  const auto found = path_ ? types.find(path_->extension().string()) : types.end();
  return found == types.end() ? "public.plain-text" : found->second;
}

std::int64_t SourceDocument::length() const {
  return utf16(text_);
}

// The text has to be replaced first, since the old selection is then clamped against the new
// length.
void SourceDocument::setText(std::string text) {
  text_ = std::move(text);
  setSelection(selection_);
}

void SourceDocument::setSelection(CFRange selection) {
  const auto end = length();
  selection.location = std::clamp<std::int64_t>(selection.location, 0, end);
  // The length is limited by what remains after the clamped location: in a text of 10 units, {8,
  // 5} becomes {8, 2} and {12, 3} becomes {10, 0}.
  selection.length = std::clamp<std::int64_t>(selection.length, 0, end - selection.location);
  selection_ = selection;
}

void SourceDocument::type(std::string_view text) {
  // Both ends are converted to bytes before the replacement, while the selection still refers to
  // the old text. Typing "ab" over {2, 3} leaves the caret at {4, 0}.
  const auto begin = text::utf16OffsetToByte(text_, static_cast<std::size_t>(selection_.location));
  const auto end =
      text::utf16OffsetToByte(text_, static_cast<std::size_t>(selection_.location + selection_.length));
  text_.replace(begin, end - begin, text);
  selection_ = {selection_.location + utf16(text), 0};
}

void SourceDocument::moveCaret(XCSourceTextPosition position) {
  selection_ = {offset(position), 0};
}

// The ends may come in either order. Both are converted before the selection is assigned, so a
// position outside the text throws and leaves it unchanged.
void SourceDocument::select(XCSourceTextRange range) {
  const auto start = offset(range.start);
  const auto end = offset(range.end);
  selection_ = {std::min(start, end), std::max(start, end) - std::min(start, end)};
}

std::int64_t SourceDocument::offset(XCSourceTextPosition position) const {
  XCSourceTextBuffer lines;
  lines.setCompleteBuffer(text_);
  lines.selections = {{position, position}};
  if (auto problem = lines.selectionProblem()) throw std::out_of_range(*problem);
  std::int64_t offset = 0;
  for (std::int64_t line = 0; line < position.line; ++line)
    offset += utf16(lines.lines[static_cast<std::size_t>(line)]);
  return offset + position.column;
}

XCSourceTextPosition SourceDocument::position(std::int64_t offset) const {
  const auto lines = sourceTextLines(text_);
  std::int64_t start = 0;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const auto size = utf16(lines[line]);
    if (offset < start + size) {
      // An offset inside a line ending stands at the end of the line's text.
      return {static_cast<std::int64_t>(line), std::min(offset - start, lineContentLength(lines[line]))};
    }
    start += size;
  }
  if (!lines.empty() && lineContentLength(lines.back()) == utf16(lines.back())) {
    return {static_cast<std::int64_t>(lines.size()) - 1, utf16(lines.back())};
  }
  return {static_cast<std::int64_t>(lines.size()), 0};
}

XCSourceTextBuffer SourceDocument::buffer() const {
  XCSourceTextBuffer buffer;
  buffer.contentUTI = contentUTI();
  buffer.tabWidth = 4;
  buffer.indentationWidth = 4;
  buffer.usesTabsForIndentation = false;
  buffer.setCompleteBuffer(text_);
  // An empty selection gives a range whose start and end are equal, which is the caret.
  buffer.selections = {{position(selection_.location), position(selection_.location + selection_.length)}};
  return buffer;
}

void SourceDocument::apply(const XCSourceTextBuffer& buffer) {
  // Assigned before the selection is converted, because offset() reads text_ and the positions
  // refer to the command's new lines.
  text_ = buffer.completeBuffer();
  if (buffer.selections.empty()) return setSelection({0, 0});
  const auto start = offset(buffer.selections.front().start);
  const auto end = offset(buffer.selections.front().end);
  setSelection({std::min(start, end), std::max(start, end) - std::min(start, end)});
}

}  // namespace tarvix::xcode
