// The byte transport over a child process's standard input and output: it launches the process with
// three close-on-exec pipes, reads its output on a thread of its own and hands the bytes to a serial
// executor (the link's reading context). The process's standard error is drained and not
// interpreted. When the process exits, whatever it wrote is delivered and then `onClose` follows at
// once; the exit is watched through a pidfd, never a SIGCHLD handler.
#pragma once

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

class ProcessLaunchError : public std::runtime_error {
 public:
  ProcessLaunchError(const std::string& path, int error);
  int error() const { return error_; }

 private:
  int error_;
};

class ProcessTransport final : public ByteTransport {
 public:
  /// Launches the process. Throws `ProcessLaunchError` when it cannot be started (missing, not
  /// executable, bad working directory).
  static std::shared_ptr<ProcessTransport> launch(const ExecutionParameters& parameters);
  /// Terminates a process that still runs (SIGTERM, then SIGKILL after a grace period) and closes.
  ~ProcessTransport() override;

  void start(Receiver receiver) override;
  bool write(std::string_view bytes) override;
  void close() override;
  bool isOpen() const override;

  /// Whether the process has not exited yet.
  bool isRunning() const { return running_.load(); }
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
  void readLoop();
  void reap(bool block);

  std::unique_ptr<Private> d_;
  pid_t pid_ = -1;
  std::atomic<bool> running_{true};
  std::thread reader_;
};

}  // namespace tarvix::jsonrpc
