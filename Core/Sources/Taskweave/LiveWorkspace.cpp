// The live Xcode reads of the agent.
#include "Taskweave/LiveWorkspace.h"

#include "XcodeInspector/XcodeInspector.h"

namespace tarvix::Taskweave {

std::optional<std::filesystem::path> liveProjectRoot() {
  auto inspector = XcodeInspector::shared();
  // Asked first, so that with no Xcode running the inspector is not consulted for a root at all.
  if (inspector->xcodes().get().empty()) return std::nullopt;
  return inspector->liveProjectRootURL();
}

std::optional<std::filesystem::path> liveDocumentPath() {
  auto inspector = XcodeInspector::shared();
  if (inspector->xcodes().get().empty()) return std::nullopt;
  return inspector->liveDocumentURL();
}

std::optional<CurrentFile> currentFile() {
  auto inspector = XcodeInspector::shared();
  if (inspector->xcodes().get().empty()) return std::nullopt;
  auto editor = inspector->focusedEditor().get();
  auto document = inspector->activeDocumentURL().get();
  auto root = inspector->activeProjectRootURL().get();
  // All three are dereferenced below, so one missing value gives no file, not a partly filled one.
  if (!editor || !document || !root) return std::nullopt;
  // The path comes from the active document and the lines from the focused editor.
  return CurrentFile{relativePath(*document, *root), editor->getLatestEvaluatedContent().lines};
}

// Uses the same helper as currentFile(), so both shorten paths by the same rule.
std::string relativeToProjectRoot(const std::filesystem::path& path, const std::filesystem::path& root) {
  return relativePath(path, root);
}

}  // namespace tarvix::Taskweave
