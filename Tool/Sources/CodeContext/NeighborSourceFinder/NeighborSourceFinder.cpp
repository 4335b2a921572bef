// The neighbour source dispatcher and the context's recomputation; see NeighborSourceFinder.h.
#include "NeighborSourceFinder/NeighborSourceFinder.h"

#include "ActiveDocumentContext/ActiveDocumentContext.h"
#include "ObjectiveCFocusedCodeFinder/ObjectiveCFocusedCodeFinder.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "SwiftFocusedCodeFinder/SwiftFocusedCodeFinder.h"

namespace tarvix {

// Keeps one context value in step with the editor and fills it with neighbour sources from a
// finder chosen by language. Control starts in `update`, which copies the editor state and, if the
// position moved, runs `findNeighborSource` over that copy. `storedNeighborSourceContext` then
// hands the list back for as long as the position still matches, so a list can be read only after
// an `update` for that position.
NeighborSourceContext NeighborSourceFinder::findNeighborSource(
    const ActiveDocumentNeighborSourceContext& activeDocumentContext,
    const FocusedCodeFinder::Document& document, const CursorRange& containingRange,
    const CodeLanguage& language) const {
  const std::shared_ptr<AnalyzerType> index = analyzer ? analyzer : Analyzer::shared();
  switch (finderFamily(language)) {
    case FinderFamily::objectiveC:
      return ObjectiveCFocusedCodeFinder(maxNeighborSourceCodeLineCount, index)
          .findNeighborSource(activeDocumentContext, document, containingRange);
    case FinderFamily::swift:
      return SwiftFocusedCodeFinder(maxNeighborSourceCodeLineCount, index)
          .findNeighborSource(activeDocumentContext, document, containingRange);
    case FinderFamily::lineWindow:
      break;
  }
  return UnknownLanguageFocusedCodeFinder(5).findNeighborSource(activeDocumentContext, document,
                                                                containingRange);
}

ActiveDocumentNeighborSourceContext& sharedActiveDocumentNeighborSourceContext() {
  // The empty relative path makes the first `update` for a file with a non-empty path count as a
  // change, whatever the caret line.
  static ActiveDocumentNeighborSourceContext shared{
      "/",         "/", "", CodeLanguage::builtIn(LanguageIdentifier::swift), "", {}, CursorPosition::zero(),
      std::nullopt};
  return shared;
}

void update(ActiveDocumentNeighborSourceContext& context, const EditorInformation& info,
            const std::shared_ptr<AnalyzerType>& analyzer) {
  const auto& content = info.editorContent;
  // Must be computed before the copies below overwrite the old path and line. A caret moving from
  // column 3 to column 9 of one line leaves this false.
  const bool changed = info.relativePath != context.relativePath ||
                       (content && content->cursorPosition.line != context.curserPosition.line);

  context.projectURL = pathOfDocumentURL(info.projectRootURL);
  context.documentURL = pathOfDocumentURL(info.documentURL);
  context.relativePath = info.relativePath;
  context.language = info.language;
  context.fileContent = content ? content->content : "";
  context.lines = content ? content->lines : std::vector<std::string>{};
  context.curserPosition = content ? content->cursorPosition : CursorPosition::zero();
  // Text typed on the same line has been copied by now, but the earlier neighbour list stays.
  if (!changed) return;

  // Cleared before the header check, so a header doesn't inherit the list of the file shown before
  // it.
  context.neighborSourceContext.reset();
  if (context.language.rawValue() == "objective-c" && context.relativePath.ends_with(".h")) return;
  const FocusedCodeFinder::Document document{context.documentURL, context.fileContent, context.lines};
  const CursorRange range{CursorPosition::zero(), {context.curserPosition.line + 5, 0}};
  context.neighborSourceContext =
      NeighborSourceFinder{200, analyzer}.findNeighborSource(context, document, range, context.language);
}

std::optional<NeighborSourceContext> storedNeighborSourceContext(
    const ActiveDocumentNeighborSourceContext& context, const EditorInformation& info) {
  if (info.relativePath != context.relativePath) return std::nullopt;
  if (info.editorContent && info.editorContent->cursorPosition.line != context.curserPosition.line) {
    return std::nullopt;
  }
  // Can be empty even for a matching position, for example after `update` stopped at an
  // Objective-C header.
  return context.neighborSourceContext;
}

}  // namespace tarvix
