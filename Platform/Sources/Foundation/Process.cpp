// Starting a child with posix_spawn (or fork and exec, for what posix_spawn cannot set up) and serving
// it from one thread of its own: a poll loop over its output pipes, its input pipe, a wake-up eventfd
// and its pidfd.
#include "Foundation/Process.h"

#include "Foundation/ProcessStart.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvix {

ProcessEnvironment currentProcessEnvironment() {
  ProcessEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // Splits at the first "=", so "A=b=c" gives "A" and "b=c"; entries without a name or without
    // "=" are left out.
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

ProcessLaunchError::ProcessLaunchError(std::error_code code, const std::filesystem::path& executable)
    : std::system_error(code, "Cannot start " + executable.string()), executable_(executable) {}

namespace detail {

// Sends `signal` through `pidfd`; true when sent or the process has already ended.
bool signalThroughPidfd(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// Waits until every process behind `pidfds` has ended, at most `timeout` (nullopt: for ever); the
// pidfds of those that still run.
std::vector<int> stillRunningAfter(std::vector<int> pidfds,
                                   std::optional<std::chrono::milliseconds> timeout) {
  // The deadline is fixed once, so interruptions and single exits do not lengthen the whole wait:
  // of 500 ms, an exit after 200 leaves 300 for the next poll. Without a timeout the deadline is
  // unused and poll waits with -1.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  std::vector<pollfd> entries;
  while (!pidfds.empty()) {
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative wait would mean no limit to poll, so a passed deadline is held to 0, which
      // still asks once for exits.
      wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    entries.clear();
    for (int fd : pidfds) entries.push_back(pollfd{fd, POLLIN, 0});
    const int ready = ::poll(entries.data(), entries.size(), wait);
    // On EINTR no entry has revents set, so nothing is erased and the loop polls again with the
    // time left.
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) break;
    // A pidfd is readable once its process has ended.
    std::erase_if(pidfds, [&entries](int fd) {
      return std::any_of(entries.begin(), entries.end(),
                         [fd](const pollfd& entry) { return entry.fd == fd && entry.revents != 0; });
    });
  }
  return pidfds;
}

// SIGTERM to every process, then SIGKILL to those still running after `gracePeriod`; true once all
// have ended, at most `killWait` after SIGKILL, and none failed to be signalled.
bool terminateThroughPidfds(std::span<const int> pidfds, std::chrono::milliseconds gracePeriod,
                            std::optional<std::chrono::milliseconds> killWait) {
  bool everySignalSent = true;
  // Only processes the signal reached are waited for; one that could not be signalled might use up
  // the grace period for nothing, and already makes the result false.
  const auto sendToEach = [&everySignalSent](const std::vector<int>& targets, int signal) {
    std::vector<int> signalled;
    for (int fd : targets) {
      if (signalThroughPidfd(fd, signal)) {
        signalled.push_back(fd);
      } else {
        everySignalSent = false;
      }
    }
    return signalled;
  };
  const auto running = stillRunningAfter(sendToEach({pidfds.begin(), pidfds.end()}, SIGTERM), gracePeriod);
  if (running.empty()) return everySignalSent;
  // The wait stands left of && so that it runs even when a signal failed earlier.
  return stillRunningAfter(sendToEach(running, SIGKILL), killWait).empty() && everySignalSent;
}

// Everything about one child, shared through shared_ptr by Process, the child's thread and
// cancellation callbacks. The child's thread fills the collected strings without a lock, so they
// may be read elsewhere only once the termination is set. What callers and that thread both change
// is guarded by `mutex` or atomic.
struct ProcessState {
  pid_t pid = -1;
  int pidfd = -1;
  int wakeFd = -1;
  // The parent's pipe ends: used and closed by the child's thread only.
  int inputFd = -1;
  int outputFd = -1;
  int errorFd = -1;
  // The parent's ends of caller pipes until the caller takes them.
  int callerInputFd = -1;
  int callerOutputFd = -1;

  bool collect = false;  // append to the strings below instead of sending to the channels
  std::string collectedOutput;
  std::string collectedError;
  ChannelSender<std::string> outputSender;
  ChannelSender<std::string> errorSender;

  std::mutex mutex;  // guards what follows
  ChannelReceiver<std::string> outputReceiver;
  ChannelReceiver<std::string> errorReceiver;
  std::string pendingInput;
  bool inputPiped = false;
  bool inputClosing = false;  // closeInput() was called
  bool inputGone = false;     // the pipe is closed

  std::function<void()> exitHandler;  // guarded by `mutex`
  bool terminationSet = false;        // guarded by `mutex`

  // Set right after the child is reaped, before the last output is drained and before
  // `termination` is set, so isRunning() can be false while waitUntilExit() still waits.
  std::atomic<bool> exited{false};
  Promise<ProcessTermination> termination;
  Future<ProcessTermination> terminationFuture = termination.future();

  // Runs when the last holder lets go, which is after the child's thread is done with the state if
  // it was started; caller pipe ends that nobody took are closed here.
  ~ProcessState() {
    for (int fd : {pidfd, wakeFd, inputFd, outputFd, errorFd, callerInputFd, callerOutputFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Makes the poll in ChildLoop return so that it looks at the input state again. Several wakes
  // before one read merge into one, and the non-blocking eventfd does not hold up the caller.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
  }

  // The pidfd goes on naming this child after it is reaped, so a signal racing with the exit
  // cannot hit another process that got the same pid.
  void sendSignal(int signal) const {
    if (exited.load()) return;
    signalThroughPidfd(pidfd, signal);
  }
};

}  // namespace detail

namespace {

using detail::ProcessState;

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// MARK: The child's thread

class ChildLoop {
 public:
  explicit ChildLoop(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

  // Serves the child until it is reaped, then publishes the end in a fixed order: remaining
  // output, closed pipes, finished channels, termination, exit handler. Whoever sees the
  // termination therefore finds the drained output already delivered.
  void run() {
    sigset_t blocked;
    sigemptyset(&blocked);
    // A write to a pipe whose reader is gone then fails with EPIPE instead of killing this
    // process. The mask belongs to this thread alone, and the child was started before it was set.
    sigaddset(&blocked, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    ProcessTermination termination;
    while (!exited_) pollOnce(termination);
    // Everything the child wrote is in the pipes now; a grandchild that keeps them open is not
    // waited for.
    drain(state_->outputFd, false);
    drain(state_->errorFd, true);
    detail::closeDescriptor(state_->outputFd);
    detail::closeDescriptor(state_->errorFd);
    closeInput();
    state_->outputSender.finish();
    state_->errorSender.finish();
    state_->termination.setValue(termination);
    std::function<void()> handler;
    {
      // Setting the flag and taking the handler under one lock pairs with setExitHandler(): a
      // handler is either stored in time to be taken here, or its setter finds the flag and runs
      // it.
      std::lock_guard lock(state_->mutex);
      state_->terminationSet = true;
      handler = std::move(state_->exitHandler);
    }
    // Called without the lock, so the handler may use methods that take it; the termination is
    // already set, so waiting for it there returns at once.
    if (handler) handler();
  }

 private:
  void pollOnce(ProcessTermination& termination) {
    pollfd fds[5];
    nfds_t count = 0;
    auto add = [&](int fd, short events) -> pollfd* {
      if (fd < 0) return nullptr;
      fds[count] = pollfd{fd, events, 0};
      return &fds[count++];
    };
    pollfd* child = add(state_->pidfd, POLLIN);
    pollfd* wake = add(state_->wakeFd, POLLIN);
    pollfd* output = add(state_->outputFd, POLLIN);
    pollfd* error = add(state_->errorFd, POLLIN);
    // Polled only while bytes are queued: a pipe with room is writable all the time, and poll
    // would return again and again with nothing to do.
    pollfd* input = add(inputWanted() ? state_->inputFd : -1, POLLOUT);
    if (::poll(fds, count, -1) < 0) return;  // EINTR: poll again

    if (wake && wake->revents) {
      std::uint64_t value;
      [[maybe_unused]] auto ignored = ::read(state_->wakeFd, &value, sizeof value);
    }
    if (output && output->revents) readAvailable(state_->outputFd, false);
    if (error && error->revents) readAvailable(state_->errorFd, true);
    if (input && input->revents) writePending();
    // Comes after the write, so that what was queued before closeInput() goes out first.
    if (inputClosingWithNothingLeft()) closeInput();
    if (child && child->revents) {
      termination = reap();
      exited_ = true;
    }
  }

  bool inputWanted() {
    std::lock_guard lock(state_->mutex);
    return !state_->pendingInput.empty();
  }

  bool inputClosingWithNothingLeft() {
    std::lock_guard lock(state_->mutex);
    return state_->inputClosing && state_->pendingInput.empty() && state_->inputFd >= 0;
  }

  void writePending() {
    std::string bytes;
    {
      std::lock_guard lock(state_->mutex);
      // Copied so that write() runs without the lock; callers may append meanwhile, which leaves
      // the front unchanged for the erase below.
      bytes = state_->pendingInput;
    }
    const ssize_t written = ::write(state_->inputFd, bytes.data(), bytes.size());
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (written < 0) {
      closeInput();  // EPIPE: the child stopped reading; what was queued is dropped
      return;
    }
    std::lock_guard lock(state_->mutex);
    // A short write keeps the rest: with 100000 bytes queued and 65536 taken, 34464 wait for the
    // next round.
    state_->pendingInput.erase(0, static_cast<std::size_t>(written));
  }

  void closeInput() {
    std::lock_guard lock(state_->mutex);
    detail::closeDescriptor(state_->inputFd);
    state_->pendingInput.clear();
    state_->inputGone = true;
  }

  // Reads what the pipe holds now; closes it at its end.
  void readAvailable(int& fd, bool isError) {
    char buffer[64 * 1024];
    // Reads until EAGAIN, not just once, because the final drain in run() calls this a single time
    // for each pipe.
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count > 0) {
        deliver(std::string(buffer, static_cast<std::size_t>(count)), isError);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      detail::closeDescriptor(fd);
      return;
    }
  }

  void drain(int& fd, bool isError) {
    if (fd >= 0) readAvailable(fd, isError);
  }

  // Chunks follow the reads, not the text: a line or a UTF-8 character may be split between two of
  // them.
  void deliver(std::string bytes, bool isError) {
    if (state_->collect) {
      (isError ? state_->collectedError : state_->collectedOutput) += bytes;
      return;
    }
    (isError ? state_->errorSender : state_->outputSender).send(std::move(bytes));
  }

  ProcessTermination reap() {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state_->pidfd), &info, WEXITED) != 0) {
      if (errno != EINTR) break;
    }
    state_->exited = true;
    if (info.si_code == CLD_EXITED) return {ProcessTermination::Reason::exit, info.si_status};
    return {ProcessTermination::Reason::uncaughtSignal, info.si_status};
  }

  std::shared_ptr<ProcessState> state_;
  bool exited_ = false;
};

// MARK: Launching

std::shared_ptr<ProcessState> spawnChild(const ProcessSpec& options, bool collect) {
  detail::PreparedLaunch launch;
  detail::prepareLaunch(options, launch);
  auto& fds = launch.fds;

  auto state = std::make_shared<ProcessState>();
  state->collect = collect;
  state->pid = detail::startChild(options, launch);

  // Nobody has waited for the child yet, so its pid still names it even if it has already ended.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  if (state->pidfd < 0) {
    // Without a pidfd the child could not be served, so it is killed and reaped before the throw.
    const int error = errno;
    ::kill(state->pid, SIGKILL);
    ::waitpid(state->pid, nullptr, 0);
    throw ProcessLaunchError(std::error_code(error, std::generic_category()), options.executable);
  }
  ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // A caller's pipe end is kept aside: the child's thread neither polls nor closes it, and it is
  // not made non-blocking here.
  const bool callerInput = options.standardInput == StandardInput::callerPipe;
  const bool callerOutput = options.standardOutput == StandardOutput::callerPipe;
  (callerInput ? state->callerInputFd : state->inputFd) = std::exchange(fds.input.write, -1);
  (callerOutput ? state->callerOutputFd : state->outputFd) = std::exchange(fds.output.read, -1);
  state->errorFd = std::exchange(fds.error.read, -1);
  state->inputPiped = state->inputFd >= 0;
  for (int fd : {state->inputFd, state->outputFd, state->errorFd}) {
    if (fd >= 0) setNonBlocking(fd);
  }
  if (!collect) {
    auto [outputSender, outputReceiver] = makeChannel<std::string>();
    auto [errorSender, errorReceiver] = makeChannel<std::string>();
    state->outputSender = outputSender;
    state->errorSender = errorSender;
    if (state->outputFd >= 0) state->outputReceiver = std::move(outputReceiver);
    if (state->errorFd >= 0) state->errorReceiver = std::move(errorReceiver);
  }
  return state;
}

void startLoop(const std::shared_ptr<ProcessState>& state) {
  // Detached: it ends when the child has, and owns the state until then.
  std::thread([state] { ChildLoop(state).run(); }).detach();
}

// Only queues: the child's thread writes the input while it also reads the output, so a child that
// fills its output pipe before reading all its input does not deadlock with this process.
void feedAndClose(Process& process, std::string input) {
  if (!input.empty()) process.writeInput(std::move(input));
  process.closeInput();
}

// Moves the strings out, so call it once, after the termination is known, when the child's thread
// no longer appends.
ProcessResult collectedResult(ProcessState& state, ProcessTermination termination) {
  return {termination, std::move(state.collectedOutput), std::move(state.collectedError)};
}

}  // namespace

// MARK: ProcessReference

ProcessReference::ProcessReference(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
ProcessReference::~ProcessReference() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

ProcessReference::ProcessReference(ProcessReference&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)) {}

bool ProcessReference::terminate(std::chrono::milliseconds gracePeriod, std::chrono::milliseconds killWait) {
  return isValid() && terminateAll({this, 1}, gracePeriod, killWait);
}

bool ProcessReference::terminateAll(std::span<ProcessReference> processes,
                                    std::chrono::milliseconds gracePeriod,
                                    std::chrono::milliseconds killWait) {
  std::vector<int> pidfds;
  for (const auto& process : processes) {
    // Invalid references are skipped and do not make the result false; an empty list gives true.
    if (process.isValid()) pidfds.push_back(process.pidfd_);
  }
  return detail::terminateThroughPidfds(pidfds, gracePeriod, killWait);
}

// MARK: Process

Process::Process(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
Process::~Process() {
  // Output nobody took is dropped from now on instead of piling up.
  ChannelReceiver<std::string> output, error;
  // Declared after the receivers, so the lock is released before they are destroyed. The child is
  // not signalled: its thread keeps the state and serves it to the end.
  std::lock_guard lock(state_->mutex);
  output = std::move(state_->outputReceiver);
  error = std::move(state_->errorReceiver);
}

std::shared_ptr<Process> Process::launch(const ProcessSpec& options) {
  auto state = spawnChild(options, false);
  startLoop(state);
  return std::make_shared<Process>(std::move(state));
}

ProcessResult Process::run(const ProcessSpec& options, std::string input) {
  auto state = spawnChild(options, true);
  startLoop(state);
  Process process(state);
  feedAndClose(process, std::move(input));
  auto termination = process.waitUntilExit();
  return collectedResult(*state, termination);
}

void Process::launchDetached(const ProcessSpec& options) {
  auto pipedStream =
      options.standardInput == StandardInput::pipe || options.standardInput == StandardInput::callerPipe ||
      options.standardOutput == StandardOutput::pipe ||
      options.standardOutput == StandardOutput::callerPipe || options.standardError == StandardError::pipe;
  if (pipedStream) throw std::invalid_argument("A detached child cannot have pipes to this process");
  // It is meant to outlive this process.
  if (options.parentDeathSignal) throw std::invalid_argument("A detached child has no parent-death signal");
  detail::PreparedLaunch launch;
  detail::prepareLaunch(options, launch, true);
  detail::startDetachedChild(options, launch);
}

// Both arguments are taken by value because the coroutine may resume after the caller's own are
// gone.
Task<ProcessResult> Process::runAsync(ProcessSpec options, std::string input) {
  auto state = spawnChild(options, true);
  startLoop(state);
  Process process(state);
  feedAndClose(process, std::move(input));
  auto& context = co_await currentContext();
  CancellationRegistration stopOnCancel;
  // Cancelling sends SIGTERM only; the coroutine still waits for the real end and returns what was
  // collected. The registration lives to the end of the coroutine, and the lambda holds the state.
  if (context.token) stopOnCancel = context.token->onCancel([state] { state->sendSignal(SIGTERM); });
  auto future = process.termination();
  auto termination = co_await future;
  co_return collectedResult(*state, termination);
}

pid_t Process::pid() const {
  return state_->pid;
}

ChannelReceiver<std::string> Process::takeStandardOutput() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->outputReceiver);
}

ChannelReceiver<std::string> Process::takeStandardError() {
  std::lock_guard lock(state_->mutex);
  return std::move(state_->errorReceiver);
}

bool Process::writeInput(std::string bytes) {
  {
    std::lock_guard lock(state_->mutex);
    // A true result means queued, not written: the bytes are dropped if the child stops reading
    // before they go out.
    if (!state_->inputPiped || state_->inputClosing || state_->inputGone) return false;
    state_->pendingInput += bytes;
  }
  // With an empty queue the loop polls without the input pipe, so new bytes would lie there until
  // something else woke it.
  state_->wake();
  return true;
}

void Process::closeInput() {
  {
    std::lock_guard lock(state_->mutex);
    state_->inputClosing = true;
  }
  state_->wake();
}

int Process::takeInputDescriptor() {
  std::lock_guard lock(state_->mutex);
  // The caller now owns the descriptor and must close it; a second call gives -1.
  return std::exchange(state_->callerInputFd, -1);
}

int Process::takeOutputDescriptor() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->callerOutputFd, -1);
}

bool Process::isRunning() const {
  return !state_->exited.load();
}
void Process::terminate() {
  state_->sendSignal(SIGTERM);
}
void Process::terminate(std::chrono::milliseconds gracePeriod) {
  if (state_->exited.load()) return;
  // The pidfd becomes readable when the child exits; the child's thread reaps it.
  const int pidfd[] = {state_->pidfd};
  // With no limit after SIGKILL, this blocks until the child has ended.
  detail::terminateThroughPidfds(pidfd, gracePeriod, std::nullopt);
  state_->terminationFuture.wait();  // reaped by the child's thread right after it exited
}

void Process::kill() {
  state_->sendSignal(SIGKILL);
}

void Process::setExitHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(state_->mutex);
    // Before the end, a later handler replaces an earlier one; after it, the handler runs at once
    // on the calling thread.
    if (!state_->terminationSet) {
      state_->exitHandler = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

Future<ProcessTermination> Process::termination() const {
  return state_->terminationFuture;
}
ProcessTermination Process::waitUntilExit() const {
  return state_->terminationFuture.wait();
}
std::optional<ProcessTermination> Process::waitUntilExit(std::chrono::milliseconds timeout) const {
  // The pidfd is readable once the child has exited; its thread then reaps it at once.
  if (!state_->exited.load() && !detail::stillRunningAfter({state_->pidfd}, timeout).empty())
    return std::nullopt;
  // The timeout covers the exit only; this also waits for the last output to be drained.
  return state_->terminationFuture.wait();
}

}  // namespace tarvix
