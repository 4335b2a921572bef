// The dispatcher and the active document's recomputation; see ActiveDocumentContext.h.
#include "ActiveDocumentContext/ActiveDocumentContext.h"

#include "Foundation/FileURL.h"
#include "ObjectiveCFocusedCodeFinder/ObjectiveCFocusedCodeFinder.h"
#include "Preferences/UserDefaultsStore.h"
#include "SwiftFocusedCodeFinder/SwiftFocusedCodeFinder.h"

namespace tarvix {

// Picks a focused code finder by language and keeps the active document's focused context up to
// date. Editor state enters through update, which copies it into the fields and then, if needed,
// calls moveToCodeContainingRange. The other moves end in that same method, which reads those
// fields, so they work on whatever update stored last.
FinderFamily finderFamily(const CodeLanguage& language) {
  // The kind is tested first, so a language that is not built in gets the line window even if its
  // raw value is "swift".
  if (language.kind() != CodeLanguage::Kind::builtIn) return FinderFamily::lineWindow;
  const std::string raw = language.rawValue();
  if (raw == "c" || raw == "objective-c" || raw == "objective-cpp") return FinderFamily::objectiveC;
  if (raw == "swift") return FinderFamily::swift;
  return FinderFamily::lineWindow;
}

CodeContext FocusedCodeFinder::findFocusedCode(const Document& document, const CursorRange& containingRange,
                                               const CodeLanguage& language,
                                               std::int64_t maxFocusedCodeLineCount) {
  switch (finderFamily(language)) {
    case FinderFamily::objectiveC:
      return ObjectiveCFocusedCodeFinder(maxFocusedCodeLineCount).findFocusedCode(document, containingRange);
    case FinderFamily::swift:
      return SwiftFocusedCodeFinder(maxFocusedCodeLineCount).findFocusedCode(document, containingRange);
    case FinderFamily::lineWindow:
      break;
  }
  return UnknownLanguageFocusedCodeFinder(5).findFocusedCode(document, containingRange);
}

std::filesystem::path pathOfDocumentURL(const std::string& url) {
  if (const auto path = pathOfFileURL(url)) return *path;
  return url;
}

void ActiveDocumentContext::update(const EditorInformation& info) {
  const auto& content = info.editorContent;
  // Must run before the assignments below, because it compares the incoming state with the fields
  // they overwrite.
  const bool recompute = info.relativePath != relativePath || !content || content->content != fileContent ||
                         (!content->selections.empty() && content->selections.front() != selectionRange);

  documentURL = pathOfDocumentURL(info.documentURL);
  relativePath = info.relativePath;
  language = info.language;
  fileContent = content ? content->content : "";
  lines = content ? content->lines : std::vector<std::string>{};
  selectedCode = info.selectedContent;
  selectionRange =
      content && !content->selections.empty() ? content->selections.front() : CursorRange::zero();
  lineAnnotations = content ? content->lineAnnotations : std::vector<EditorInformation::LineAnnotation>{};
  imports.clear();
  includes.clear();

  // Comes last because the recomputation reads the URL, language, text, lines and annotations
  // stored above.
  if (recompute) moveToCodeContainingRange(selectionRange);
}

void ActiveDocumentContext::moveToCodeContainingRange(const CursorRange& range) {
  const std::int64_t budget =
      value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::maxFocusedCodeLineCount);
  const FocusedCodeFinder::Document document{documentURL, fileContent, lines};
  const CodeContext codeContext = FocusedCodeFinder::findFocusedCode(document, range, language, budget);
  imports = codeContext.imports;
  includes = codeContext.includes;

  FocusedContext focused;
  for (const auto& annotation : lineAnnotations) {
    const bool inside = annotation.line >= codeContext.focusedRange.start.line &&
                        annotation.line <= codeContext.focusedRange.end.line;
    (inside ? focused.lineAnnotations : focused.otherLineAnnotations).push_back(annotation);
  }
  focused.context = codeContext.scopeContexts();
  focused.contextRange = codeContext.contextRange;
  focused.smallestContextRange = codeContext.smallestContextRange;
  focused.codeRange = codeContext.focusedRange;
  focused.code = codeContext.focusedCode;
  // Replaced only at the end: expandFocusRange passes a reference into the old focusedContext as
  // the range, so the range must not be read after this assignment.
  focusedContext = std::move(focused);
}

void ActiveDocumentContext::moveToFocusedCode() {
  moveToCodeContainingRange(selectionRange);
}

void ActiveDocumentContext::moveToCodeAroundLine(std::int64_t line) {
  // Equal start and end make this a caret, so the finder looks for code around the line instead of
  // taking it as a selection.
  moveToCodeContainingRange({{line, 0}, {line, 0}});
}

void ActiveDocumentContext::expandFocusRange() {
  if (!focusedContext) return;
  moveToCodeContainingRange(focusedContext->contextRange);
}

}  // namespace tarvix
