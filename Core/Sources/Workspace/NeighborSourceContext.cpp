#include "Workspace/NeighborSourceContext.h"

#include <mutex>

namespace tarvix {

namespace {
std::mutex sharedMutex;
std::shared_ptr<ActiveDocumentNeighborSourceContext>& sharedContext() {
  static std::shared_ptr<ActiveDocumentNeighborSourceContext> context;
  return context;
}
}  // namespace

std::shared_ptr<ActiveDocumentNeighborSourceContext> ActiveDocumentNeighborSourceContext::shared() {
  std::lock_guard lock(sharedMutex);
  auto& context = sharedContext();
  if (!context) context = std::make_shared<ActiveDocumentNeighborSourceContext>();
  return context;
}

void ActiveDocumentNeighborSourceContext::setShared(
    std::shared_ptr<ActiveDocumentNeighborSourceContext> context) {
  std::lock_guard lock(sharedMutex);
  sharedContext() = std::move(context);
}

void ActiveDocumentNeighborSourceContext::update(const EditorInformation& information) {
  const auto cursor =
      information.editorContent ? information.editorContent->cursorPosition : CursorPosition::zero();
  const bool moved = information.relativePath != relativePath_ || cursor.line != curserPosition_.line;
  relativePath_ = information.relativePath;
  curserPosition_ = cursor;
  if (moved) neighborSourceContext_ = computeNeighborSourceContext(information);
}

std::optional<NeighborSourceContext> ActiveDocumentNeighborSourceContext::computeNeighborSourceContext(
    const EditorInformation&) {
  return std::nullopt;
}

}  // namespace tarvix
