// Waiting, bounded in real time, for something another process or thread does (a daemon activating
// a program, a peer reading a message). Never for a timing rule: those run on the manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvix::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tarvix::testing
