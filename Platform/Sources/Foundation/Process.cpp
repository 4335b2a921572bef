// Starting a child with posix_spawn and serving it from one thread of its own: a poll loop over its
// output pipes, its input pipe, a wake-up eventfd and its pidfd.
#include "Foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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

// Waits until the process behind `pidfd` has ended, at most `timeout` (nullopt: for ever).
bool waitThroughPidfd(int pidfd, std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// SIGTERM, then SIGKILL after `gracePeriod`; true once the process has ended, at most `killWait` after
// SIGKILL.
bool terminateThroughPidfd(int pidfd, std::chrono::milliseconds gracePeriod,
                           std::optional<std::chrono::milliseconds> killWait) {
  if (!signalThroughPidfd(pidfd, SIGTERM)) return false;
  if (waitThroughPidfd(pidfd, gracePeriod)) return true;
  if (!signalThroughPidfd(pidfd, SIGKILL)) return false;
  return waitThroughPidfd(pidfd, killWait);
}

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

  std::atomic<bool> exited{false};
  Promise<ProcessTermination> termination;
  Future<ProcessTermination> terminationFuture = termination.future();

  ~ProcessState() {
    for (int fd : {pidfd, wakeFd, inputFd, outputFd, errorFd, callerInputFd, callerOutputFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
  }

  void sendSignal(int signal) const {
    if (exited.load()) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
  }
};

}  // namespace detail

namespace {

using detail::ProcessState;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our descriptors off 0, 1 and 2, so that dup2 onto them in the child always clears
// close-on-exec (dup2 of a descriptor onto itself would not).
int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {aboveStandardDescriptors(fds[0]), aboveStandardDescriptors(fds[1])};
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void checkText(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " holds a NUL character");
  }
}

std::vector<std::string> environmentEntries(const ProcessSpec& options) {
  std::vector<std::string> entries;
  const auto environment = options.environment ? *options.environment : currentProcessEnvironment();
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("Invalid environment variable name \"" + name + "\"");
    }
    checkText(name, "An environment variable name");
    checkText(value, "The environment variable " + name);
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The descriptors of one launch, closed on every path out.
struct LaunchDescriptors {
  Pipe input, output, error;
  int null = -1;
  ~LaunchDescriptors() {
    for (int* fd :
         {&input.read, &input.write, &output.read, &output.write, &error.read, &error.write, &null}) {
      closeFd(*fd);
    }
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// MARK: The child's thread

class ChildLoop {
 public:
  explicit ChildLoop(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

  void run() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    ProcessTermination termination;
    while (!exited_) pollOnce(termination);
    // Everything the child wrote is in the pipes now; a grandchild that keeps them open is not
    // waited for.
    drain(state_->outputFd, false);
    drain(state_->errorFd, true);
    closeFd(state_->outputFd);
    closeFd(state_->errorFd);
    closeInput();
    state_->outputSender.finish();
    state_->errorSender.finish();
    state_->termination.setValue(termination);
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      state_->terminationSet = true;
      handler = std::move(state_->exitHandler);
    }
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
    pollfd* input = add(inputWanted() ? state_->inputFd : -1, POLLOUT);
    if (::poll(fds, count, -1) < 0) return;  // EINTR: poll again

    if (wake && wake->revents) {
      std::uint64_t value;
      [[maybe_unused]] auto ignored = ::read(state_->wakeFd, &value, sizeof value);
    }
    if (output && output->revents) readAvailable(state_->outputFd, false);
    if (error && error->revents) readAvailable(state_->errorFd, true);
    if (input && input->revents) writePending();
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
      bytes = state_->pendingInput;
    }
    const ssize_t written = ::write(state_->inputFd, bytes.data(), bytes.size());
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (written < 0) {
      closeInput();  // EPIPE: the child stopped reading; what was queued is dropped
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->pendingInput.erase(0, static_cast<std::size_t>(written));
  }

  void closeInput() {
    std::lock_guard lock(state_->mutex);
    closeFd(state_->inputFd);
    state_->pendingInput.clear();
    state_->inputGone = true;
  }

  // Reads what the pipe holds now; closes it at its end.
  void readAvailable(int& fd, bool isError) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count > 0) {
        deliver(std::string(buffer, static_cast<std::size_t>(count)), isError);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      closeFd(fd);
      return;
    }
  }

  void drain(int& fd, bool isError) {
    if (fd >= 0) readAvailable(fd, isError);
  }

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

void addStandardDescriptors(const ProcessSpec& options, LaunchDescriptors& fds,
                            posix_spawn_file_actions_t& actions) {
  auto nullDevice = [&fds] {
    if (fds.null < 0) fds.null = aboveStandardDescriptors(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return fds.null;
  };
  switch (options.standardInput) {
    case StandardInput::callerPipe:
    case StandardInput::pipe:
      fds.input = makePipe();
      ::posix_spawn_file_actions_adddup2(&actions, fds.input.read, STDIN_FILENO);
      break;
    case StandardInput::null:
      ::posix_spawn_file_actions_adddup2(&actions, nullDevice(), STDIN_FILENO);
      break;
    case StandardInput::inherit:
      break;
  }
  switch (options.standardOutput) {
    case StandardOutput::callerPipe:
    case StandardOutput::pipe:
      fds.output = makePipe();
      ::posix_spawn_file_actions_adddup2(&actions, fds.output.write, STDOUT_FILENO);
      break;
    case StandardOutput::discard:
      ::posix_spawn_file_actions_adddup2(&actions, nullDevice(), STDOUT_FILENO);
      break;
    case StandardOutput::inherit:
      break;
  }
  switch (options.standardError) {
    case StandardError::pipe:
      fds.error = makePipe();
      ::posix_spawn_file_actions_adddup2(&actions, fds.error.write, STDERR_FILENO);
      break;
    case StandardError::standardOutput:
      // dup2 runs in order: descriptor 1 is already the child's standard output here.
      ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case StandardError::discard:
      ::posix_spawn_file_actions_adddup2(&actions, nullDevice(), STDERR_FILENO);
      break;
    case StandardError::inherit:
      break;
  }
}

// What posix_spawn needs for one child, built before it starts: the words of argv and envp, the
// descriptors and the file actions and attributes.
struct PreparedSpawn {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  LaunchDescriptors fds;
  SpawnSetup setup;
};

void prepareSpawn(const ProcessSpec& options, PreparedSpawn& spawn, short extraFlags = 0) {
  if (options.executable.empty()) throw std::invalid_argument("No executable given");
  checkText(options.executable.native(), "The executable's path");
  spawn.arguments.push_back(options.executable.string());
  for (const auto& argument : options.arguments) {
    checkText(argument, "An argument");
    spawn.arguments.push_back(argument);
  }
  spawn.environment = environmentEntries(options);
  if (options.currentDirectory) checkText(options.currentDirectory->native(), "The working folder's path");

  addStandardDescriptors(options, spawn.fds, spawn.setup.actions);
  ::posix_spawn_file_actions_addclosefrom_np(&spawn.setup.actions, 3);
  if (options.currentDirectory)
    ::posix_spawn_file_actions_addchdir_np(&spawn.setup.actions, options.currentDirectory->c_str());
  // The child starts with no blocked signals and default dispositions, whatever this process ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&spawn.setup.attributes, &none);
  ::posix_spawnattr_setsigdefault(&spawn.setup.attributes, &all);
  ::posix_spawnattr_setflags(&spawn.setup.attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

std::shared_ptr<ProcessState> spawnChild(const ProcessSpec& options, bool collect) {
  PreparedSpawn spawn;
  prepareSpawn(options, spawn);
  auto& fds = spawn.fds;

  auto state = std::make_shared<ProcessState>();
  state->collect = collect;
  auto argv = pointers(spawn.arguments);
  auto envp = pointers(spawn.environment);
  const int failure = ::posix_spawn(&state->pid, options.executable.c_str(), &spawn.setup.actions,
                                    &spawn.setup.attributes, argv.data(), envp.data());
  if (failure != 0)
    throw ProcessLaunchError(std::error_code(failure, std::generic_category()), options.executable);

  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  if (state->pidfd < 0) {
    const int error = errno;
    ::kill(state->pid, SIGKILL);
    ::waitpid(state->pid, nullptr, 0);
    throw ProcessLaunchError(std::error_code(error, std::generic_category()), options.executable);
  }
  ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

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

void feedAndClose(Process& process, std::string input) {
  if (!input.empty()) process.writeInput(std::move(input));
  process.closeInput();
}

ProcessResult collectedResult(ProcessState& state, ProcessTermination termination) {
  return {termination, std::move(state.collectedOutput), std::move(state.collectedError)};
}

}  // namespace

// MARK: ProcessReference

ProcessReference::ProcessReference(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
ProcessReference::~ProcessReference() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessReference::terminate(std::chrono::milliseconds gracePeriod, std::chrono::milliseconds killWait) {
  return isValid() && detail::terminateThroughPidfd(pidfd_, gracePeriod, killWait);
}

// MARK: Process

Process::Process(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
Process::~Process() {
  // Output nobody took is dropped from now on instead of piling up.
  ChannelReceiver<std::string> output, error;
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
  PreparedSpawn spawn;
  prepareSpawn(options, spawn, POSIX_SPAWN_SETSID);
  auto argv = pointers(spawn.arguments);
  auto envp = pointers(spawn.environment);
  // An intermediate child starts the program and ends at once, so that init adopts the program. It
  // only calls posix_spawn (which reports a failed exec) and _exit; its exit status is the error.
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t program = -1;
    const int failure = ::posix_spawn(&program, options.executable.c_str(), &spawn.setup.actions,
                                      &spawn.setup.attributes, argv.data(), envp.data());
    ::_exit(failure & 0xff);
  }
  if (intermediate < 0) {
    throw ProcessLaunchError(std::error_code(errno, std::generic_category()), options.executable);
  }
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0) {
    if (errno != EINTR) {
      throw ProcessLaunchError(std::error_code(errno, std::generic_category()), options.executable);
    }
  }
  const int failure = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  if (failure != 0)
    throw ProcessLaunchError(std::error_code(failure, std::generic_category()), options.executable);
}

Task<ProcessResult> Process::runAsync(ProcessSpec options, std::string input) {
  auto state = spawnChild(options, true);
  startLoop(state);
  Process process(state);
  feedAndClose(process, std::move(input));
  auto& context = co_await currentContext();
  CancellationRegistration stopOnCancel;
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
    if (!state_->inputPiped || state_->inputClosing || state_->inputGone) return false;
    state_->pendingInput += bytes;
  }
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
  detail::terminateThroughPidfd(state_->pidfd, gracePeriod, std::nullopt);
  state_->terminationFuture.wait();  // reaped by the child's thread right after it exited
}

void Process::kill() {
  state_->sendSignal(SIGKILL);
}

void Process::setExitHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(state_->mutex);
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

}  // namespace tarvix
