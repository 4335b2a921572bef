// Child processes: an executable started with exactly the arguments and environment given (no shell
// unless the caller runs one), its output collected or streamed, its standard input written, its
// end learnt through a pidfd.
//
//   auto result = Process::run({.executable = "/usr/bin/git", .arguments = {"status"}});   // blocking
//   auto result = co_await Process::runAsync(options);                                         // in a task
//
//   auto child = Process::launch({.executable = agent, .standardInput = StandardInput::pipe});
//   auto output = child->takeStandardOutput();
//   child->writeInput(request);
//   while (auto chunk = co_await output.next()) { ... }
//   auto termination = co_await child->termination();
//
// Every pipe is close-on-exec and the child gets only its three standard descriptors, and those the
// caller passes on (`ProcessSpec::passedDescriptors`). One thread per
// child drains both output pipes (so a child never stalls on a full pipe), feeds its standard input
// and waits for its exit on the pidfd; it only hands bytes to channels and never runs callers' code.
// That thread blocks SIGPIPE for itself, so a child that closes its input early cannot kill us.
#pragma once

#include "Concurrency/AsyncResult.h"
#include "Concurrency/Channel.h"
#include "Concurrency/Task.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tarvix {

using ProcessEnvironment = std::map<std::string, std::string>;

/// The environment of the running process.
ProcessEnvironment currentProcessEnvironment();

/// `callerPipe`: a pipe whose parent end is handed to the caller (`takeInputDescriptor`,
/// `takeOutputDescriptor`), who reads or writes it on its own terms; the child's thread leaves it alone.
enum class StandardInput { null, pipe, inherit, callerPipe };
/// `file`: appended to `ProcessSpec::outputFile`.
enum class StandardOutput { pipe, discard, inherit, callerPipe, file };
/// `standardOutput` sends the child's standard error into the same pipe as its standard output,
/// in the order the child writes them.
enum class StandardError { pipe, standardOutput, discard, inherit };

struct ProcessSpec {
  /// The program itself: a path, never looked up on PATH.
  std::filesystem::path executable;
  /// argv[1...]; argv[0] is the executable's path.
  std::vector<std::string> arguments;
  /// The child's whole environment; nullopt passes on the running process's.
  std::optional<ProcessEnvironment> environment;
  /// Where the child starts; nullopt keeps the running process's folder.
  std::optional<std::filesystem::path> currentDirectory;
  StandardInput standardInput = StandardInput::null;
  StandardOutput standardOutput = StandardOutput::pipe;
  StandardError standardError = StandardError::pipe;
  /// Where StandardOutput::file goes: appended to, created owner-only when missing.
  std::filesystem::path outputFile;
  /// Descriptors of this process that the child gets as its descriptors 3, 4, ... in this order (a
  /// program told "--print-address=3" writes to the first). They stay the caller's, open.
  std::vector<int> passedDescriptors;
  /// A signal the child gets when the thread that launched it ends, hence also when this process
  /// dies, so that a helper started by a test that crashes does not outlive it. The child is then
  /// started by fork and exec, since posix_spawn cannot set it.
  std::optional<int> parentDeathSignal;
};

struct ProcessTermination {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  /// The exit status, or the number of the signal that ended the child.
  int status = 0;

  bool succeeded() const { return reason == Reason::exit && status == 0; }
  bool operator==(const ProcessTermination&) const = default;
};

struct ProcessResult {
  ProcessTermination termination;
  std::string standardOutput;  // bytes as written; with StandardError::standardOutput, both streams
  std::string standardError;
};

/// The child could not be started (no such executable, no permission, no such folder, ...); it never
/// ran, so there is no exit status.
class ProcessLaunchError : public std::system_error {
 public:
  ProcessLaunchError(std::error_code code, const std::filesystem::path& executable);
  const std::filesystem::path& executable() const { return executable_; }

 private:
  std::filesystem::path executable_;
};

namespace detail {
struct ProcessState;
}

/// A running process this one did not start, held by a pidfd from construction on, so that its pid can
/// no longer name another process that reused it. It is not ours to reap: its end is only observed.
class ProcessReference {
 public:
  /// `isValid()` is false when `pid` names no process (errno says why).
  explicit ProcessReference(pid_t pid);
  ~ProcessReference();
  ProcessReference(const ProcessReference&) = delete;
  ProcessReference& operator=(const ProcessReference&) = delete;

  ProcessReference(ProcessReference&& other) noexcept;
  ProcessReference& operator=(ProcessReference&&) = delete;

  bool isValid() const { return pidfd_ >= 0; }
  /// SIGTERM, then SIGKILL when it has not ended after `gracePeriod`. True once it has ended, at most
  /// `killWait` after SIGKILL; false when it could not be signalled or outlived `killWait`.
  bool terminate(std::chrono::milliseconds gracePeriod, std::chrono::milliseconds killWait);
  /// The same for all of `processes` at once (the invalid ones left out), so that they share one
  /// grace period; true once every one has ended.
  static bool terminateAll(std::span<ProcessReference> processes, std::chrono::milliseconds gracePeriod,
                           std::chrono::milliseconds killWait);

 private:
  int pidfd_;
};

class Process {
 public:
  /// Starts the child. Throws ProcessLaunchError, std::system_error when the output file cannot be
  /// opened or a passed descriptor is not open, or std::invalid_argument for a ProcessSpec that cannot
  /// be carried out (an empty executable, a NUL inside an argument or environment entry).
  static std::shared_ptr<Process> launch(const ProcessSpec& options);

  /// Runs the child to its end on the calling thread, feeding `input` to its standard input when
  /// that is a pipe. Throws what `launch` throws.
  static ProcessResult run(const ProcessSpec& options, std::string input = {});
  /// The same as a task. Cancelling the task terminates the child (SIGTERM) and ends with
  /// CancellationError.
  static Task<ProcessResult> runAsync(ProcessSpec options, std::string input = {});

  /// Starts the child detached: in a session of its own, adopted by init, so that it outlives this
  /// process and is never reaped by it. Returns once its exec has succeeded. Its streams can only be
  /// `null`, `discard`, `inherit` or `file`, and it has no parent-death signal (std::invalid_argument
  /// otherwise); throws what `launch` throws.
  static void launchDetached(const ProcessSpec& options);

  pid_t pid() const;

  /// The output as chunks in the order read; the stream finishes, after the last byte, once the
  /// child has exited. Each can be taken once (an empty receiver when the stream is not a pipe or
  /// was taken). A stream not taken buffers until it is, or until this object goes.
  ChannelReceiver<std::string> takeStandardOutput();
  ChannelReceiver<std::string> takeStandardError();

  /// Queues bytes for the child's standard input; false when the input is not a pipe, was closed, or
  /// the child has stopped reading.
  bool writeInput(std::string bytes);
  /// Closes the child's standard input once the queued bytes are written.
  void closeInput();

  /// The parent's end of a `callerPipe` (close-on-exec, blocking), once; the caller owns and closes
  /// it. -1 when the stream is not a caller pipe or was taken.
  int takeInputDescriptor();
  int takeOutputDescriptor();

  /// Whether the child has not exited yet.
  bool isRunning() const;
  /// SIGTERM, sent through the pidfd (so never to another process that reused the pid); a no-op
  /// once the child has ended.
  void terminate();
  /// SIGTERM, then SIGKILL when the child has not exited after `gracePeriod`. Blocks the caller
  /// until the child has exited and was reaped.
  void terminate(std::chrono::milliseconds gracePeriod);
  /// SIGKILL, likewise.
  void kill();

  /// Called once after the child has exited and its termination is set: on the child's thread, or at
  /// once on the calling thread when that has already happened. Like every child-process callback it
  /// only posts or signals; it never runs a caller's work.
  void setExitHandler(std::function<void()> handler);

  /// How the child ended; set after its output streams have finished.
  Future<ProcessTermination> termination() const;
  /// Blocks until the child has ended. Never call it on an executor's thread.
  ProcessTermination waitUntilExit() const;
  /// The same, at most `timeout` of real time; nullopt while the child still runs.
  std::optional<ProcessTermination> waitUntilExit(std::chrono::milliseconds timeout) const;

  explicit Process(std::shared_ptr<detail::ProcessState> state);
  /// Leaves the child running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  std::shared_ptr<detail::ProcessState> state_;
};

}  // namespace tarvix
