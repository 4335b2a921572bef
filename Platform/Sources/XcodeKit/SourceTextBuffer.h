// The text of one editor buffer as a command sees it (XCSourceTextBuffer): the lines, each with its
// own line ending, the selections as ranges of (line, column) positions, the content type and the
// tab and indent settings. Columns count UTF-16 code units, as the editor's do.
//
// A plain value: the extension's runtime and the host copy it across the protocol; nothing in it is
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

struct XCSourceTextPosition {
  std::int64_t line = 0;
  std::int64_t column = 0;
  friend bool operator==(const XCSourceTextPosition&, const XCSourceTextPosition&) = default;
};

struct XCSourceTextRange {
  XCSourceTextPosition start;
  XCSourceTextPosition end;
  friend bool operator==(const XCSourceTextRange&, const XCSourceTextRange&) = default;
};

struct XCSourceTextBuffer {
  /// The buffer's Uniform Type Identifier, such as "public.swift-source".
  std::string contentUTI;
  std::int64_t tabWidth = 4;
  std::int64_t indentationWidth = 4;
  bool usesTabsForIndentation = false;
  /// Every line with its line ending (LF, CR LF or CR); the last line may have none.
  std::vector<std::string> lines;
  /// In the editor's order; a range whose start equals its end is a caret.
  std::vector<XCSourceTextRange> selections;

  /// The lines joined.
  std::string completeBuffer() const;
  /// Replaces the lines with those of `text`, cut after each line ending.
  void setCompleteBuffer(std::string_view text);

  /// What is wrong with the selections, none when each end lies on a line (at most at the end of its
  /// text, its line ending not counted) or at (number of lines, 0), just past the last line.
  std::optional<std::string> selectionProblem() const;

  friend bool operator==(const XCSourceTextBuffer&, const XCSourceTextBuffer&) = default;
};

/// The lines of `text`, each keeping its line ending (CR LF counts as one).
std::vector<std::string> sourceTextLines(std::string_view text);
/// The UTF-16 length of `line` without its line ending.
std::int64_t lineContentLength(std::string_view line);

}  // namespace tarvix
