// Concurrent children of one task.
#include "XcodeInspector/TaskGroup.h"

namespace tarvix {

namespace {

// Each child runs inside a wrapper that absorbs its error and, on request, cancels the group,
// while the parent starts them all before it waits.
Task<void> guarded(Task<void> child, CancellationToken group, ChildFailure onFailure) {
  try {
    co_await std::move(child);
  } catch (...) {
    if (onFailure == ChildFailure::cancelOthers) group->cancel();
  }
}

}  // namespace

Task<void> runConcurrently(ExecutorRef executor, std::vector<Task<void>> children, ChildFailure onFailure) {
  auto& context = co_await currentContext();
  // Derived from the running task's token, so cancelling the group leaves that task itself
  // uncancelled.
  auto group = CancellationState::makeChild(context.token);
  std::vector<TaskHandle<void>> handles;
  handles.reserve(children.size());
  for (auto& child : children)
    handles.push_back(spawn(executor, guarded(std::move(child), group, onFailure), group));
  for (const auto& handle : handles) co_await handle;
}

}  // namespace tarvix
