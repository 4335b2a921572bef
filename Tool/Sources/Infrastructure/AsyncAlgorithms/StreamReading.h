// Reading the input of a stream algorithm: the next value, none at the end, and the consumer's
// cancellation reported as a flag rather than an exception.
#pragma once

#include "Concurrency/Concurrency.h"

#include <optional>

namespace tarvix::detail {

template <class T>
Task<std::optional<T>> nextUnlessCancelled(ChannelReceiver<T>& input, bool& cancelled) {
  auto next = input.next();  // named: g++ 12 mishandles temporary awaiters inside try blocks
  try {
    co_return co_await next;
  } catch (const CancellationError&) {
    cancelled = true;
    co_return std::nullopt;
  }
}

}  // namespace tarvix::detail
