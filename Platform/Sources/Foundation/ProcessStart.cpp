// Preparing a child's argv, envp and descriptors, and starting it: posix_spawn from one description of
// what the child does before its exec, or fork and exec from the same description.
#include "Foundation/ProcessStart.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tarvix::detail {

LaunchDescriptors::~LaunchDescriptors() {
  for (int* fd : {&input.read, &input.write, &output.read, &output.write, &error.read, &error.write, &null,
                  &outputFile}) {
    closeDescriptor(*fd);
  }
  for (int& fd : passed) closeDescriptor(fd);
}

namespace {

// Keeps our descriptors off 0, 1 and 2, so that dup2 onto them in the child always clears
// close-on-exec (dup2 of a descriptor onto itself would not).
int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {aboveStandardDescriptors(fds[0]), aboveStandardDescriptors(fds[1])};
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

void addStandardDescriptors(const ProcessSpec& options, LaunchDescriptors& fds, ChildSetup& setup) {
  auto nullDevice = [&fds] {
    if (fds.null < 0) fds.null = aboveStandardDescriptors(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return fds.null;
  };
  switch (options.standardInput) {
    case StandardInput::callerPipe:
    case StandardInput::pipe:
      fds.input = makePipe();
      setup.copies.emplace_back(fds.input.read, STDIN_FILENO);
      break;
    case StandardInput::null:
      setup.copies.emplace_back(nullDevice(), STDIN_FILENO);
      break;
    case StandardInput::inherit:
      break;
  }
  switch (options.standardOutput) {
    case StandardOutput::callerPipe:
    case StandardOutput::pipe:
      fds.output = makePipe();
      setup.copies.emplace_back(fds.output.write, STDOUT_FILENO);
      break;
    case StandardOutput::discard:
      setup.copies.emplace_back(nullDevice(), STDOUT_FILENO);
      break;
    case StandardOutput::file:
      fds.outputFile = aboveStandardDescriptors(
          ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (fds.outputFile < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open " + options.outputFile.string());
      setup.copies.emplace_back(fds.outputFile, STDOUT_FILENO);
      break;
    case StandardOutput::inherit:
      break;
  }
  switch (options.standardError) {
    case StandardError::pipe:
      fds.error = makePipe();
      setup.copies.emplace_back(fds.error.write, STDERR_FILENO);
      break;
    case StandardError::standardOutput:
      // The copies are made in order: descriptor 1 is already the child's standard output here.
      setup.copies.emplace_back(STDOUT_FILENO, STDERR_FILENO);
      break;
    case StandardError::discard:
      setup.copies.emplace_back(nullDevice(), STDERR_FILENO);
      break;
    case StandardError::inherit:
      break;
  }
}

// The passed descriptors are copied above every number the child gets first, so that no copy onto
// 3 and up overwrites one still to be made; they are copied before the launch opens descriptors of its
// own, so that a caller's stale number cannot name one of those.
void copyPassedDescriptors(const ProcessSpec& options, LaunchDescriptors& fds, ChildSetup& setup) {
  setup.firstClosed = 3 + static_cast<int>(options.passedDescriptors.size());
  for (const int given : options.passedDescriptors) {
    const int copy = ::fcntl(given, F_DUPFD_CLOEXEC, setup.firstClosed);
    if (copy < 0)
      throw std::system_error(errno, std::generic_category(),
                              "Cannot pass descriptor " + std::to_string(given));
    fds.passed.push_back(copy);
  }
}

void addPassedDescriptors(const LaunchDescriptors& fds, ChildSetup& setup) {
  for (std::size_t index = 0; index < fds.passed.size(); ++index)
    setup.copies.emplace_back(fds.passed[index], 3 + static_cast<int>(index));
}

class SpawnAttributes {
 public:
  explicit SpawnAttributes(const ChildSetup& setup) {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (const auto& [from, onto] : setup.copies) ::posix_spawn_file_actions_adddup2(&actions, from, onto);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, setup.firstClosed);
    if (setup.directory) ::posix_spawn_file_actions_addchdir_np(&actions, setup.directory);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    const short session = setup.newSession ? POSIX_SPAWN_SETSID : 0;
    ::posix_spawnattr_setflags(&attributes,
                               static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | session));
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

[[noreturn]] void throwLaunchError(int error, const ProcessSpec& options) {
  throw ProcessLaunchError(std::error_code(error, std::generic_category()), options.executable);
}

// Ends the forked child before its exec, with errno written to `report`.
[[noreturn]] void reportFailure(int report) {
  const int error = errno;
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's side of a fork: only async-signal-safe calls, each step of `setup` in its order, then
// the exec.
[[noreturn]] void becomeChild(const ChildSetup& setup, const char* path, char* const* argv, char* const* envp,
                              int report, pid_t launcher) {
  const auto fail = [report] { reportFailure(report); };
  if (setup.deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, setup.deathSignal) != 0) fail();
    if (::getppid() != launcher) ::_exit(127);  // it died before the signal was set: nobody to serve
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.newSession && ::setsid() < 0) fail();
  for (const auto& [from, onto] : setup.copies) {
    if (::dup2(from, onto) < 0) fail();
  }
  // `report` lies above every descriptor the child keeps and stays open until the exec.
  const auto first = static_cast<unsigned>(setup.firstClosed);
  const auto reportNumber = static_cast<unsigned>(report);
  if (reportNumber > first) ::close_range(first, reportNumber - 1, 0);
  ::close_range(reportNumber + 1, ~0U, 0);
  if (setup.directory && ::chdir(setup.directory) != 0) fail();
  ::execve(path, argv, envp);
  reportFailure(report);
}

pid_t forkChild(const ProcessSpec& options, PreparedLaunch& launch, char* const* argv, char* const* envp) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throwLaunchError(errno, options);
  // Its writing end lies above every descriptor the child keeps.
  Pipe report{pipe[0], ::fcntl(pipe[1], F_DUPFD_CLOEXEC, launch.setup.firstClosed)};
  const int moveError = errno;
  ::close(pipe[1]);
  if (report.write < 0) {
    closeDescriptor(report.read);
    throwLaunchError(moveError, options);
  }
  // No handler of ours may run in the child before it has set the defaults.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t launcher = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(launch.setup, options.executable.c_str(), argv, envp, report.write, launcher);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  closeDescriptor(report.write);
  if (pid < 0) {
    closeDescriptor(report.read);
    throwLaunchError(forkError, options);
  }
  // The report's end closes with the exec; before it, a failure is written there.
  int execError = 0;
  ssize_t count;
  do {
    count = ::read(report.read, &execError, sizeof execError);
  } while (count < 0 && errno == EINTR);
  closeDescriptor(report.read);
  if (count == sizeof execError) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throwLaunchError(execError, options);
  }
  return pid;
}

}  // namespace

void prepareLaunch(const ProcessSpec& options, PreparedLaunch& launch, bool newSession) {
  if (options.executable.empty()) throw std::invalid_argument("No executable given");
  checkText(options.executable.native(), "The executable's path");
  launch.arguments.push_back(options.executable.string());
  for (const auto& argument : options.arguments) {
    checkText(argument, "An argument");
    launch.arguments.push_back(argument);
  }
  launch.environment = environmentEntries(options);
  if (options.currentDirectory) {
    checkText(options.currentDirectory->native(), "The working folder's path");
    launch.setup.directory = options.currentDirectory->c_str();
  }
  if (options.parentDeathSignal) {
    const int signal = *options.parentDeathSignal;
    if (signal <= 0 || signal >= NSIG) throw std::invalid_argument("No signal " + std::to_string(signal));
    launch.setup.deathSignal = signal;
  }
  launch.setup.newSession = newSession;
  copyPassedDescriptors(options, launch.fds, launch.setup);
  addStandardDescriptors(options, launch.fds, launch.setup);
  addPassedDescriptors(launch.fds, launch.setup);
}

pid_t startChild(const ProcessSpec& options, PreparedLaunch& launch) {
  auto argv = pointers(launch.arguments);
  auto envp = pointers(launch.environment);
  if (launch.setup.deathSignal != 0) return forkChild(options, launch, argv.data(), envp.data());
  SpawnAttributes spawn(launch.setup);
  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, options.executable.c_str(), &spawn.actions, &spawn.attributes,
                                    argv.data(), envp.data());
  if (failure != 0) throwLaunchError(failure, options);
  return pid;
}

void startDetachedChild(const ProcessSpec& options, PreparedLaunch& launch) {
  auto argv = pointers(launch.arguments);
  auto envp = pointers(launch.environment);
  SpawnAttributes spawn(launch.setup);
  // The intermediate child only calls posix_spawn (which reports a failed exec) and _exit; its exit
  // status is the error.
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t program = -1;
    const int failure = ::posix_spawn(&program, options.executable.c_str(), &spawn.actions, &spawn.attributes,
                                      argv.data(), envp.data());
    ::_exit(failure & 0xff);
  }
  if (intermediate < 0) throwLaunchError(errno, options);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0) {
    if (errno != EINTR) throwLaunchError(errno, options);
  }
  const int failure = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
  if (failure != 0) throwLaunchError(failure, options);
}

}  // namespace tarvix::detail
