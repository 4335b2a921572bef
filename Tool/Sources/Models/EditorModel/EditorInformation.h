// A snapshot of the focused editor: its content with selections, caret and line annotations, and
// the document, workspace and project it belongs to; plus the cutting of code out of line arrays.
// Columns here are UTF-16 code units, the unit of Accessibility text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EditorModel/CodeLanguage.h"
#include "EditorModel/CursorPosition.h"

namespace tarvix {

struct EditorInformation {
  /// An annotation Xcode shows on a line, such as an issue, parsed from its raw text.
  struct LineAnnotation {
    /// The kind word, e.g. "Error"; empty when the text does not parse.
    std::string type;
    /// The line number as written in the text; 0 when the text does not parse.
    std::int64_t line = 0;
    std::string message;

    /// Reads "<kind words>:<anything>:<line><message>"; any other text gives an empty type, line 0
    /// and the whole text as the message.
    static LineAnnotation parse(std::string_view rawText);

    friend bool operator==(const LineAnnotation&, const LineAnnotation&) = default;
  };

  struct SourceEditorContent {
    /// `rawLineAnnotations` are parsed one by one, in order.
    SourceEditorContent(std::string content, std::vector<std::string> lines,
                        std::vector<CursorRange> selections, CursorPosition cursorPosition,
                        std::int64_t cursorOffset, const std::vector<std::string>& rawLineAnnotations);

    /// The whole lines that the first selection spans, columns ignored; empty without a selection.
    std::string selectedContent() const;
    /// Whether the first selection is a caret; false when there is no selection.
    bool isSelectedEmpty() const;

    std::string content;
    /// Each line with its own line ending.
    std::vector<std::string> lines;
    /// The first is the primary selection.
    std::vector<CursorRange> selections;
    /// `CursorPosition::outOfScope()` when there is no caret.
    CursorPosition cursorPosition;
    /// The caret as an offset into `content`, in UTF-16 code units.
    std::int64_t cursorOffset = 0;
    std::vector<LineAnnotation> lineAnnotations;
  };

  /// What `code(in:inside:ignoreColumns:)` cuts: the code and the whole lines it came from.
  struct Code {
    std::string code;
    std::vector<std::string> lines;
  };

  /// The whole lines that the range spans, its line indices clamped into the array; empty for an
  /// empty array or a range whose end line is before its start line.
  static std::vector<std::string> lines(const std::vector<std::string>& lines, const CursorRange& range);
  /// The code inside the range, from start.character on its first line to end.character on its last;
  /// with `ignoreColumns` the whole lines. Empty for a reversed range.
  static Code code(const std::vector<std::string>& lines, const CursorRange& range, bool ignoreColumns);
  /// The code inside the range over this snapshot's lines, columns honoured.
  std::string code(const CursorRange& range) const;

  /// None when the editor's content could not be read.
  std::optional<SourceEditorContent> editorContent;
  std::string selectedContent;
  std::vector<std::string> selectedLines;
  std::string documentURL;
  std::string workspaceURL;
  std::string projectRootURL;
  std::string relativePath;
  CodeLanguage language = CodeLanguage::plaintext();
};

/// The number of non-empty pieces between spaces, full stops and parentheses.
std::int64_t countWords(std::string_view text);

}  // namespace tarvix
