// Binds a trigger's argument to a function form's block, giving the runner form's block.
#pragma once

#include "Concurrency/Task.h"

#include <functional>

namespace tarvix::detail {

template <class T>
std::function<Task<void>()> bindArgument(std::function<Task<void>(T)> block, T value) {
  return [block = std::move(block), value = std::move(value)] { return block(value); };
}

}  // namespace tarvix::detail
