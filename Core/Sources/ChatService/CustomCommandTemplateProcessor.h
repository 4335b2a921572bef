// `CustomCommandTemplateProcessor`: fills the placeholders of a custom command's prompts from Xcode's
// focused editor and the general pasteboard, read afresh at every use.
#pragma once

#include <optional>
#include <string>

#include "EditorModel/CodeLanguage.h"
#include "EditorModel/EditorInformation.h"
#include "XcodeInspector/XcodeWindowInspector.h"

namespace tarvix {

class CustomCommandTemplateProcessor {
 public:
  /// A snapshot for one processing.
  struct EditorInformation {
    /// The focused source editor's content; none without one.
    std::optional<tarvix::EditorInformation::SourceEditorContent> editorContent;
    /// The active document's language; plaintext without a document.
    CodeLanguage language;
    std::optional<FileURL> documentURL;
  };

  /// Replaces, in this order and each everywhere in the text as it stands (exact, case-sensitive,
  /// values inserted verbatim): "{{selected_code}}" (the whole lines of the first selection),
  /// "{{active_editor_language}}", "{{active_editor_file_url}}" (a path), "{{active_editor_file_name}}"
  /// and "{{clipboard}}". A missing value is the empty text. Never fails.
  std::string process(const std::string& text) const;

  /// The focused editor and active document of `XcodeInspector::shared()`, now.
  static EditorInformation getEditorInformation();
};

}  // namespace tarvix
