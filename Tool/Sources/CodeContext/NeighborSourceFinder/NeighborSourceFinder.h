// The neighbour sources of the document in the focused editor: `ActiveDocumentNeighborSourceContext`
// follows the editor and recomputes its list only when the file or the caret line changes, searching
// from the top of the file to five lines below the caret within 200 lines of sources in all.
//
// Threading: the shared instance is one mutable value without a lock; the service core touches it
// only from tasks on its service actor. A recomputation runs synchronously inside `update`, index
// look-ups included; the analyzer's per-project set-up runs in the background meanwhile.
#pragma once

#include <memory>

#include "EditorModel/EditorInformation.h"
#include "FocusedCodeFinder/AnalyzerType.h"
#include "FocusedCodeFinder/FocusedCodeFinder.h"

namespace tarvix {

struct NeighborSourceFinder {
  /// The line budget of all neighbour sources together.
  std::int64_t maxNeighborSourceCodeLineCount = 200;
  /// Answers the index look-ups; null means the process-wide `Analyzer`.
  std::shared_ptr<AnalyzerType> analyzer;

  /// By language: the Objective-C finder for "c", "objective-c" and "objective-cpp", the Swift
  /// finder for "swift" (each with the budget), and for any other language the document with no
  /// entries.
  NeighborSourceContext findNeighborSource(const ActiveDocumentNeighborSourceContext& activeDocumentContext,
                                           const FocusedCodeFinder::Document& document,
                                           const CursorRange& containingRange,
                                           const CodeLanguage& language) const;
};

/// The process-wide context, created on first use: project and document "/", empty path and text,
/// language "swift", caret (0, 0), no neighbour context.
ActiveDocumentNeighborSourceContext& sharedActiveDocumentNeighborSourceContext();

/// Copies the editor state in; when the relative path or (with editor content) the caret line
/// changed, clears the neighbour context and recomputes it from the top of the file down to the
/// start of the fifth line below the caret. Objective-C headers (".h") get none.
void update(ActiveDocumentNeighborSourceContext& context, const EditorInformation& info,
            const std::shared_ptr<AnalyzerType>& analyzer = nullptr);

/// The neighbour context when `info` is for the same file and (with editor content) the same caret
/// line; otherwise none.
std::optional<NeighborSourceContext> storedNeighborSourceContext(
    const ActiveDocumentNeighborSourceContext& context, const EditorInformation& info);

}  // namespace tarvix
