// The process-wide stack of dependency scopes.
#include "Dependencies/DependencyValues.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

// A stack of complete snapshots behind one mutex, each tagged with its scope's id. Readers copy
// the newest snapshot, so no merging of scopes is needed.
struct ScopeStack {
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, DependencyValues>> scopes;

  static ScopeStack& shared() {
    static ScopeStack stack;
    return stack;
  }
};

}  // namespace

DependencyValues DependencyValues::current() {
  auto& stack = ScopeStack::shared();
  std::lock_guard lock(stack.mutex);
  if (stack.scopes.empty()) return DependencyValues();
  return stack.scopes.back().second;
}

DependencyScope::DependencyScope(const std::function<void(DependencyValues&)>& update) {
  auto values = DependencyValues::current();
  // Runs on a private copy before the mutex is taken, so the callback may itself call current()
  // without deadlock.
  update(values);
  auto& stack = ScopeStack::shared();
  std::lock_guard lock(stack.mutex);
  id_ = stack.nextId++;
  stack.scopes.emplace_back(id_, std::move(values));
}

DependencyScope::~DependencyScope() {
  auto& stack = ScopeStack::shared();
  std::lock_guard lock(stack.mutex);
  // Matching by id rather than popping the back lets scopes die out of order.
  std::erase_if(stack.scopes, [this](const auto& scope) { return scope.first == id_; });
}

}  // namespace tarvix
