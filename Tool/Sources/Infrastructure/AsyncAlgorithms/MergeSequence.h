// `merge(streams)`: one stream of the values of several, in arrival order (each input's own order
// kept). It finishes when every input has finished; dropping it stops reading all inputs.
#pragma once

#include "AsyncAlgorithms/StreamReading.h"
#include "Concurrency/Concurrency.h"

#include <atomic>
#include <memory>
#include <vector>

namespace tarvix {

namespace detail {

template <class T>
Task<void> pumpMerged(ChannelReceiver<T> input, ChannelSender<T> output,
                      std::shared_ptr<std::atomic<std::size_t>> running) {
  bool cancelled = false;
  while (auto value = co_await nextUnlessCancelled(input, cancelled)) {
    if (!output.send(std::move(*value))) break;
  }
  if (running->fetch_sub(1) == 1) output.finish();
}

}  // namespace detail

template <class T>
ChannelReceiver<T> merge(std::vector<ChannelReceiver<T>> inputs) {
  auto [output, stream] = makeChannel<T>();
  if (inputs.empty()) {
    output.finish();
    return std::move(stream);
  }
  auto running = std::make_shared<std::atomic<std::size_t>>(inputs.size());
  auto pumps = std::make_shared<std::vector<TaskHandle<void>>>();
  for (auto& input : inputs) {
    // Each pump on a serial executor of its own: a wake-up posted while the pump is still suspending
    // then waits for it instead of resuming the pump on another thread.
    pumps->push_back(spawn(makeStrand(), detail::pumpMerged(std::move(input), output, running)));
  }
  output.setOnTermination([pumps](ChannelTermination) {
    for (auto& pump : *pumps) pump.cancel();
  });
  return std::move(stream);
}

template <class T, class... More>
ChannelReceiver<T> merge(ChannelReceiver<T> first, ChannelReceiver<T> second, More... more) {
  std::vector<ChannelReceiver<T>> inputs;
  inputs.push_back(std::move(first));
  inputs.push_back(std::move(second));
  (inputs.push_back(std::move(more)), ...);
  return merge(std::move(inputs));
}

}  // namespace tarvix
