// Placeholder filling: literal replacement of each placeholder in turn.
#include "ChatService/CustomCommandTemplateProcessor.h"

#include "AppKit/Pasteboard.h"
#include "XcodeInspector/XcodeInspector.h"

#include <string_view>

namespace tarvix {
namespace {

// The search resumes after the inserted value, so a value that contains the placeholder itself is
// not expanded again and the loop ends. `placeholder` must not be empty, because an empty text
// matches at every position and the loop would never finish.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

CustomCommandTemplateProcessor::EditorInformation CustomCommandTemplateProcessor::getEditorInformation() {
  const auto inspector = XcodeInspector::shared();
  EditorInformation information{.editorContent = std::nullopt,
                                .language = languageIdentifierFromFileURL("/"),
                                .documentURL = inspector->activeDocumentURL().get()};
  // Editor and document are read separately, so either can be present without the other.
  if (const auto editor = inspector->focusedEditor().get())
    information.editorContent = editor->getLatestEvaluatedContent();
  if (information.documentURL)
    information.language = languageIdentifierFromFileURL(information.documentURL->string());
  return information;
}

std::string CustomCommandTemplateProcessor::process(const std::string& text) const {
  // One snapshot serves all the editor placeholders of this call.
  const EditorInformation information = getEditorInformation();
  const auto& document = information.documentURL;
  std::string result = text;
  // The order affects the result: each step scans what earlier steps inserted. Selected code
  // containing "{{clipboard}}" has it filled by the last step, while clipboard text containing
  // "{{selected_code}}" stays as it is.
  replaceAll(result, "{{selected_code}}",
             information.editorContent ? information.editorContent->selectedContent() : "");
  replaceAll(result, "{{active_editor_language}}", information.language.rawValue());
  replaceAll(result, "{{active_editor_file_url}}", document ? document->string() : "");
  replaceAll(result, "{{active_editor_file_name}}", document ? document->filename().string() : "");
  replaceAll(result, "{{clipboard}}", Pasteboard::general()->string().value_or(""));
  return result;
}

}  // namespace tarvix
