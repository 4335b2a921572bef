// Running a few tasks side by side as children of the running task, the way a task group does: the
// group's work ends when every child has ended, and cancelling the running task cancels them all.
#pragma once

#include "Concurrency/Concurrency.h"

#include <vector>

namespace tarvix {

enum class ChildFailure {
  /// A child that ends with an error leaves the others running.
  ignore,
  /// A child that ends with an error cancels the others.
  cancelOthers,
};

/// Runs `children` concurrently on `executor`. Their errors do not leave the group; only the running
/// task's own cancellation does (as CancellationError, the children being cancelled with it).
Task<void> runConcurrently(ExecutorRef executor, std::vector<Task<void>> children, ChildFailure onFailure);

}  // namespace tarvix
