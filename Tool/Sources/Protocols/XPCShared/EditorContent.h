// The records of the extension's requests and the service's answers, sent as JSON: `EditorContent`,
// a snapshot of one editor buffer, and `UpdatedContent`, the edits the service proposes for it.
//
// The text operations count user-perceived characters (grapheme clusters) of a line, its line
// ending included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EditorModel/CursorPosition.h"
#include "EditorModel/Modification.h"
#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct EditorContent {
  struct Selection {
    CursorPosition start;
    CursorPosition end;

    JSON toJSON() const;
    static Selection fromJSON(const JSONDecoder& decoder);
  };

  std::string content;
  /// Each line exactly as the editor gives it, with its line ending (the last line may have none).
  std::vector<std::string> lines;
  /// The buffer's Uniform Type Identifier.
  std::string uti;
  /// `CursorPosition::outOfScope()` when there is no caret.
  CursorPosition cursorPosition;
  /// In the editor's order; a selection whose start equals its end is a plain caret.
  std::vector<Selection> selections;
  std::int64_t tabSize = 0;
  std::int64_t indentSize = 0;
  bool usesTabsForIndentation = false;

  /// The text the selection covers; empty when either end lies outside the lines, except for an
  /// end at (number of lines, 0), just after the last line.
  std::string selectedCode(const Selection& selection) const;
  /// The caret's line left of the caret; empty without a caret or when it lies outside its line.
  std::string cursorLeftCode() const;
  /// Whether the caret stands before the last character of its line (the line ending counts as that
  /// character, so a caret just before it is not mid-line).
  bool isCursorMidLine() const;

  JSON toJSON() const;
  static EditorContent fromJSON(const JSONDecoder& decoder);
};

/// The record in `json`, read in one pass: the same value as `decodeJSON<EditorContent>(json)`, and
/// the same `DecodingError` when the text is not an `EditorContent`.
EditorContent decodeEditorContent(std::string_view json);

struct UpdatedContent {
  /// The buffer text after the change.
  std::string content;
  std::optional<CursorRange> newSelection;
  /// Edits of `EditorContent::lines`, applied in list order.
  std::vector<Modification> modifications;

  JSON toJSON() const;
  static UpdatedContent fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
