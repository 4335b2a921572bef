// The byte transport over a child process's standard input and output: it launches the process
// through the Foundation process layer, which hands it the pipes of the child's standard input and
// output, and runs the link on a thread of its own, which reads the process's output and hands the
// bytes to a serial executor (the link's reading context), and writes what the process has not taken
// yet. The process's standard error is discarded. The process layer watches the exit (through a
// pidfd, never a SIGCHLD handler); when the process exits, whatever it wrote is delivered and then
// `onClose` follows at once.
//
// Writes never block their caller or the transport's lock, even when the process stops reading
// (stopped, busy or hung): the process's input is a non-blocking pipe, a write puts what the pipe
// cannot take at once in a queue, and the link's thread drains the queue as the pipe empties. The
// queue is bounded: a write that finds `kMaxQueuedBytes` waiting is refused at once. A queued write
// whose withdrawal is withdrawn before its first byte goes out is dropped; one that has begun is
// written whole, so the framing of the stream never breaks.
//
// Reading pauses while more than a megabyte that was read waits for the receiver, so a process that
// writes faster than its output is decoded cannot pile it up in memory.
//
// Thread-safe: `write`, `close`, `isOpen` and `terminate` may be called from any thread.
#pragma once

#include "Foundation/Process.h"
#include "JSONRPC/ByteTransport.h"

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::jsonrpc {

struct ExecutionParameters {
  std::string executablePath;
  std::vector<std::string> arguments;
  /// None: the child inherits this process's environment.
  std::optional<std::map<std::string, std::string>> environment;
  /// None: the child inherits this process's working directory.
  std::optional<std::string> workingDirectory;
};

/// The process layer's launch error: the child could not be started.
using ProcessLaunchError = tarvix::ProcessLaunchError;

class ProcessTransport final : public ByteTransport {
 public:
  /// Unwritten bytes beyond which a write that has to wait behind others is refused. A write that
  /// finds the queue empty is taken whatever its size.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  /// Launches the process. Throws `ProcessLaunchError` when it cannot be started (missing, not
  /// executable, bad working directory).
  static std::shared_ptr<ProcessTransport> launch(const ExecutionParameters& parameters);
  /// Terminates a process that still runs (SIGTERM, then SIGKILL after a grace period) and closes.
  ~ProcessTransport() override;

  void start(Receiver receiver) override;
  using ByteTransport::write;
  bool write(std::string bytes, const std::shared_ptr<WriteWithdrawal>& withdrawal) override;
  void close() override;
  bool isOpen() const override;

  /// Whether the process has not exited yet; known from the process layer too, so that it holds
  /// after `close()`, once the link's thread no longer watches.
  bool isRunning() const;
  pid_t processID() const { return pid_; }
  /// The wait status once the process has exited and was reaped.
  std::optional<int> terminationStatus() const;
  /// Asks the process to end (SIGTERM); the exit is then reported as any other.
  void terminate();

  ProcessTransport(const ProcessTransport&) = delete;
  ProcessTransport& operator=(const ProcessTransport&) = delete;

 private:
  struct Private;
  explicit ProcessTransport(std::unique_ptr<Private> state);
  void run();

  std::unique_ptr<Private> d_;
  pid_t pid_ = -1;
  std::atomic<bool> running_{true};
  std::thread thread_;  // reads the output and drains the write queue
};

}  // namespace tarvix::jsonrpc
