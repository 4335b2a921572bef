// The file open in the stand-in's source editor: its text (UTF-8, line endings as the file has them)
// and its selection, a run of UTF-16 code units as Accessibility gives it. The editing a script or a
// person does goes through it, and so does the buffer a command gets and the buffer it hands back.
//
// A plain value of the main thread.
#pragma once

#include "Accessibility/AXValue.h"
#include "XcodeKit/SourceTextBuffer.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tarvix::xcode {

class SourceDocument {
 public:
  /// Reads the file. Throws std::runtime_error when it cannot be read.
  void open(const std::filesystem::path& path);
  /// Writes the text to `path`, or to the file it came from. Throws std::runtime_error.
  void save(const std::optional<std::filesystem::path>& path = std::nullopt) const;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::string& text() const { return text_; }
  const CFRange& selection() const { return selection_; }
  /// The Uniform Type Identifier for the file's extension.
  std::string contentUTI() const;

  /// Replaces the text; the selection is kept where it still fits.
  void setText(std::string text);
  /// Clamped into the text.
  void setSelection(CFRange selection);
  /// Replaces the selection with `text` and puts the caret after it.
  void type(std::string_view text);
  /// Throws std::out_of_range for a position outside the text.
  void moveCaret(XCSourceTextPosition position);
  void select(XCSourceTextRange range);

  /// What a command gets: the lines, the selection, the content type, tabs and indentation of 4.
  XCSourceTextBuffer buffer() const;
  /// Takes a command's result: its lines become the text, its first selection the selection.
  void apply(const XCSourceTextBuffer& buffer);

  std::int64_t offset(XCSourceTextPosition position) const;
  XCSourceTextPosition position(std::int64_t offset) const;

 private:
  std::int64_t length() const;

  std::optional<std::filesystem::path> path_;
  std::string text_;
  CFRange selection_;
};

}  // namespace tarvix::xcode
