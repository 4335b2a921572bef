/*
 * Caches the neighbour symbols for the editor's last place, so that moving within a line costs no
 * new lookup. `update` compares the new place with the stored one and, on a change, calls the
 * virtual compute step, which refreshes the finder's shared context and copies its result into
 * plain strings. The process-wide instance sits behind a mutex that guards only the pointer, not
 * the object's fields.
 */
#include "Workspace/NeighborSourceContext.h"

#include "Concurrency/ExecutorCheck.h"
#include "NeighborSourceFinder/NeighborSourceFinder.h"
#include "Workspace/ServiceActor.h"

#include <mutex>

namespace tarvix::service {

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
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto cursor =
      information.editorContent ? information.editorContent->cursorPosition : CursorPosition::zero();
  const bool moved = information.relativePath != relativePath_ || cursor.line != curserPosition_.line;
  relativePath_ = information.relativePath;
  curserPosition_ = cursor;
  // An empty result replaces the old one, so neighbours of the previous place do not linger.
  if (moved) neighborSourceContext_ = computeNeighborSourceContext(information);
}

std::optional<NeighborSourceContext> ActiveDocumentNeighborSourceContext::computeNeighborSourceContext(
    const EditorInformation& information) {
  auto& finderContext = sharedActiveDocumentNeighborSourceContext();
  // Qualified because the member `update` would hide the free function.
  tarvix::update(finderContext, information);
  const auto found = storedNeighborSourceContext(finderContext, information);
  if (!found) return std::nullopt;
  NeighborSourceContext context{found->document.documentURL.string(), {}};
  context.context.reserve(found->context.size());
  for (const auto& entry : found->context)
    context.context.push_back({entry.name, entry.occurrence.location.path, entry.signature});
  return context;
}

}  // namespace tarvix::service
