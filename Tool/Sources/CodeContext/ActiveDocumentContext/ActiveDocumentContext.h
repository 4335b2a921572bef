// The chat's picture of the document in the focused editor: the file, its text, the first selection,
// the editor's line annotations, and the focused code around the selection with its enclosing scopes,
// recomputed when the file, the text or the selection changes.
//
// A plain value without locks: its owner (the chat service) serialises every access. The focused
// code is computed synchronously on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EditorModel/CodeLanguage.h"
#include "EditorModel/CursorPosition.h"
#include "EditorModel/EditorInformation.h"
#include "FocusedCodeFinder/FocusedCodeFinder.h"

namespace tarvix {

namespace FocusedCodeFinder {

/// The focused code of the document by its language: the Objective-C finder for "c", "objective-c"
/// and "objective-cpp", the Swift finder for "swift" (both with this line budget), the five-line
/// window for everything else. A new finder answers each call.
CodeContext findFocusedCode(const Document& document, const CursorRange& containingRange,
                            const CodeLanguage& language, std::int64_t maxFocusedCodeLineCount);

}  // namespace FocusedCodeFinder

struct ActiveDocumentContext {
  struct FocusedContext {
    using Context = FocusedScope;

    /// The enclosing scopes, outermost first; empty for scope `file` or `top`.
    std::vector<Context> context;
    CursorRange contextRange;
    CursorRange smallestContextRange;
    CursorRange codeRange;
    std::string code;
    /// The annotations on the focused code's lines (both ends included), in order.
    std::vector<EditorInformation::LineAnnotation> lineAnnotations;
    /// Every other annotation, in order.
    std::vector<EditorInformation::LineAnnotation> otherLineAnnotations;

    friend bool operator==(const FocusedContext&, const FocusedContext&) = default;
  };

  std::filesystem::path documentURL;
  std::string relativePath;
  CodeLanguage language = CodeLanguage::plaintext();
  std::string fileContent;
  std::vector<std::string> lines;
  std::string selectedCode;
  CursorRange selectionRange;
  std::vector<EditorInformation::LineAnnotation> lineAnnotations;
  std::vector<std::string> imports;
  std::vector<std::string> includes;
  std::optional<FocusedContext> focusedContext;

  /// Copies the editor state in; recomputes the focused code when the file or the text changed, there
  /// is no content, or the first selection moved. Imports and includes are emptied either way.
  void update(const EditorInformation& info);
  /// Recomputes the focused context for the range, with the line budget read from the settings now.
  void moveToCodeContainingRange(const CursorRange& range);
  void moveToFocusedCode();
  /// A caret at the start of `line`.
  void moveToCodeAroundLine(std::int64_t line);
  /// The outermost enclosing scope, whole; nothing without a focused context.
  void expandFocusRange();
};

/// Which finder family reads a language: built-in "c", "objective-c" and "objective-cpp" the
/// Objective-C one, built-in "swift" the Swift one, every other language none.
enum class FinderFamily { objectiveC, swift, lineWindow };
FinderFamily finderFamily(const CodeLanguage& language);

/// A file URL string as a path; a string that is no file URL is taken as a path already.
std::filesystem::path pathOfDocumentURL(const std::string& url);

}  // namespace tarvix
