// The publishing side of the direct link (see AXDirectProtocol.h): a listening Unix socket under an
// abstract name that the kernel picks, named to readers by the publication's bus method, and one
// thread per reader's socket that answers its calls from the tree.
//
// A reader is served only when its socket credentials (SO_PEERCRED) are of this user; any other is
// answered `apiDisabled` and the socket closed. Plain reads (one or several attributes, whether one is
// settable) are answered on the socket's thread, under the tree's lock like every call of the tree;
// parameterised attributes, actions and sets run on the publication's executor, as they did when they
// came over the bus, because their handlers may touch the application's user interface.
//
// Diagnostics: while TARVIX_DIAGNOSTIC_AX_CALL_LOG names a file in the publisher's environment, each
// call answered appends a line to it: when it arrived and when its answer was written (steady clock,
// ns), the reader's unique bus name, the answer's size in bytes and the call as the bus method would
// name it ("CopyAttributeValue AXValue"), for benchmarks that count what a keystroke asks.
//
// Threading: construction and `stop` from any thread; `stop` (also the destructor) ends the listener and
// every reader's socket, and never waits for a call that is running on the executor.
#pragma once

#include "Accessibility/AXElementTree.h"
#include "Concurrency/Executor.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tarvix {

class AXDirectService {
 public:
  /// How many notifications the reader named so has been sent so far.
  using SentCount = std::function<std::uint64_t(const std::string& reader)>;

  /// Listens for readers of `tree`'s application `pid`. Throws std::system_error when no socket can be
  /// made.
  AXDirectService(std::shared_ptr<AXElementTree> tree, pid_t pid, ExecutorRef executor, SentCount sentTo);
  ~AXDirectService();
  AXDirectService(const AXDirectService&) = delete;
  AXDirectService& operator=(const AXDirectService&) = delete;

  /// The abstract socket name (without its leading NUL) that readers connect to.
  const std::string& address() const { return address_; }
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  int listener_ = -1;
  int stopEvent_ = -1;
  std::string address_;
  std::thread acceptor_;
};

}  // namespace tarvix
