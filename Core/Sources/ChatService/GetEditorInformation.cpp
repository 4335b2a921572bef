// The editor snapshot over the Xcode model's published values.
#include "ChatService/GetEditorInformation.h"

#include "Foundation/Bundle.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {
namespace {

// Replacing an unknown location by "/" lets the URL, language and relative-path steps below run
// without an empty case.
FileURL orRoot(const std::optional<FileURL>& url) {
  return url ? *url : FileURL("/");
}

// As a file URL is made from a path: a folder's ends with "/".
std::string fileURLString(const FileURL& path) {
  // The overload with an error code does not throw: a path that is missing or cannot be read
  // counts as no directory and gets a file's URL.
  std::error_code error;
  return fileURL(path, std::filesystem::is_directory(path, error));
}

}  // namespace

std::optional<EditorInformation> getEditorInformation() {
  const auto inspector = XcodeInspector::shared();
  // Having no Xcode is the only case that returns nothing; a missing editor, document or project
  // still gives a snapshot.
  if (inspector->xcodes().get().empty()) return std::nullopt;

  EditorInformation information;
  if (const auto editor = inspector->focusedEditor().get())
    information.editorContent = editor->getLatestEvaluatedContent();
  // The plain paths are kept beside their URL strings because the language and the relative path
  // are worked out from paths.
  const FileURL document = orRoot(inspector->activeDocumentURL().get());
  const FileURL workspace = orRoot(inspector->activeWorkspaceURL().get());
  const FileURL projectRoot = orRoot(inspector->activeProjectRootURL().get());
  information.documentURL = fileURLString(document);
  information.workspaceURL = fileURLString(workspace);
  information.projectRootURL = fileURLString(projectRoot);
  information.language = languageIdentifierFromFileURL(document.string());
  information.relativePath = relativePath(document, projectRoot);
  // `front()` is undefined on an empty list, so the check for selections has to come first.
  // Without a selection both fields keep their initial values.
  if (information.editorContent && !information.editorContent->selections.empty()) {
    auto code = EditorInformation::code(information.editorContent->lines,
                                        information.editorContent->selections.front(), false);
    information.selectedContent = std::move(code.code);
    information.selectedLines = std::move(code.lines);
  }
  return information;
}

}  // namespace tarvix
