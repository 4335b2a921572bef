#include "JSONRPC/ProcessTransport.h"

#include "Concurrency/Concurrency.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvix::jsonrpc {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kTerminationGraceMilliseconds = 2000;

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Child ends, parent ends, and spawn state that must be released however launch ends.
struct LaunchResources {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int error[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  bool actionsReady = false;
  ~LaunchResources() {
    for (int* pipe : {input, output, error}) {
      closeDescriptor(pipe[0]);
      closeDescriptor(pipe[1]);
    }
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& string : strings) result.push_back(string.data());
  result.push_back(nullptr);
  return result;
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

ProcessLaunchError::ProcessLaunchError(const std::string& path, int error)
    : std::runtime_error("Could not launch " + path + ": " + std::strerror(error)), error_(error) {}

struct ProcessTransport::Private {
  int input = -1;   // the child's standard input, our write end
  int output = -1;  // the child's standard output, our read end
  int error = -1;   // the child's standard error, our read end
  int pidfd = -1;
  int wake = -1;  // an eventfd that stops the reading thread
  ExecutorRef executor = makeStrand();

  mutable std::mutex mutex;  // guards the fields below and serialises writes
  std::shared_ptr<Receiver> receiver;
  bool open = true;
  bool closeDelivered = false;
  std::optional<int> status;

  void postClose() {
    std::shared_ptr<Receiver> target;
    {
      std::lock_guard lock(mutex);
      if (closeDelivered || !receiver) return;
      closeDelivered = true;
      target = receiver;
    }
    executor->post([target] {
      if (target->onClose) target->onClose();
    });
  }
};

std::shared_ptr<ProcessTransport> ProcessTransport::launch(const ExecutionParameters& parameters) {
  ignoreBrokenPipes();
  LaunchResources resources;
  for (int* pipe : {resources.input, resources.output, resources.error}) {
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw ProcessLaunchError(parameters.executablePath, errno);
  }
  posix_spawn_file_actions_init(&resources.actions);
  resources.actionsReady = true;
  posix_spawn_file_actions_adddup2(&resources.actions, resources.input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&resources.actions, resources.output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&resources.actions, resources.error[1], STDERR_FILENO);
  if (parameters.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&resources.actions, parameters.workingDirectory->c_str());
  }

  std::vector<std::string> argumentStrings{parameters.executablePath};
  argumentStrings.insert(argumentStrings.end(), parameters.arguments.begin(), parameters.arguments.end());
  auto argv = pointers(argumentStrings);
  std::vector<std::string> environmentStrings;
  std::vector<char*> envp;
  if (parameters.environment) {
    for (const auto& [name, value] : *parameters.environment) environmentStrings.push_back(name + "=" + value);
    envp = pointers(environmentStrings);
  }

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, parameters.executablePath.c_str(), &resources.actions, nullptr,
                                  argv.data(), parameters.environment ? envp.data() : environ);
  if (spawned != 0) throw ProcessLaunchError(parameters.executablePath, spawned);

  auto state = std::make_unique<Private>();
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ProcessLaunchError(parameters.executablePath, error);
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  std::swap(state->input, resources.input[1]);
  std::swap(state->output, resources.output[0]);
  std::swap(state->error, resources.error[0]);
  auto transport = std::shared_ptr<ProcessTransport>(new ProcessTransport(std::move(state)));
  transport->pid_ = pid;
  return transport;
}

ProcessTransport::ProcessTransport(std::unique_ptr<Private> state) : d_(std::move(state)) {}

ProcessTransport::~ProcessTransport() {
  if (running_.load()) {
    ::kill(pid_, SIGTERM);
    pollfd exited{d_->pidfd, POLLIN, 0};
    if (::poll(&exited, 1, kTerminationGraceMilliseconds) == 0) ::kill(pid_, SIGKILL);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(d_->wake, &one, sizeof one);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  reap(true);
  for (int* fd : {&d_->input, &d_->output, &d_->error, &d_->pidfd, &d_->wake}) closeDescriptor(*fd);
}

void ProcessTransport::start(Receiver receiver) {
  {
    std::lock_guard lock(d_->mutex);
    if (d_->receiver) return;
    d_->receiver = std::make_shared<Receiver>(std::move(receiver));
  }
  reader_ = std::thread([this] { readLoop(); });
}

bool ProcessTransport::write(std::string_view bytes) {
  std::lock_guard lock(d_->mutex);
  if (!d_->open || !running_.load()) return false;
  while (!bytes.empty()) {
    const auto written = ::write(d_->input, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ProcessTransport::close() {
  {
    std::lock_guard lock(d_->mutex);
    if (!d_->open) return;
    d_->open = false;
    closeDescriptor(d_->input);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(d_->wake, &one, sizeof one);
  d_->postClose();
}

bool ProcessTransport::isOpen() const {
  std::lock_guard lock(d_->mutex);
  return d_->open && running_.load();
}

std::optional<int> ProcessTransport::terminationStatus() const {
  std::lock_guard lock(d_->mutex);
  return d_->status;
}

void ProcessTransport::terminate() {
  if (running_.load()) ::kill(pid_, SIGTERM);
}

void ProcessTransport::reap(bool block) {
  {
    std::lock_guard lock(d_->mutex);
    if (d_->status) return;
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (reaped != pid_) return;
  std::lock_guard lock(d_->mutex);
  d_->status = status;
}

// Runs on the reading thread until the process exits or the transport is closed. Bytes are only
// posted to the executor, never handled here.
void ProcessTransport::readLoop() {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(d_->mutex);
    receiver = d_->receiver;
  }
  auto deliver = [this, &receiver](std::string bytes) {
    d_->executor->post([receiver, bytes = std::move(bytes)] {
      if (receiver->onData) receiver->onData(bytes);
    });
  };
  auto drainInto = [](int& fd, auto&& sink) {
    std::string chunk(kReadChunk, '\0');
    const auto count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
      closeDescriptor(fd);
      return;
    }
    chunk.resize(static_cast<std::size_t>(count));
    sink(std::move(chunk));
  };

  for (;;) {
    pollfd fds[] = {{d_->output, POLLIN, 0}, {d_->error, POLLIN, 0}, {d_->pidfd, POLLIN, 0}, {d_->wake, POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents) return;  // closed or destroyed: nothing more is delivered
    if (fds[0].revents) drainInto(d_->output, deliver);
    if (fds[1].revents) drainInto(d_->error, [](std::string) {});
    if (fds[2].revents) break;
  }

  // The process has exited: hand over what it wrote before it went, then report the close.
  if (d_->output >= 0) {
    ::fcntl(d_->output, F_SETFL, ::fcntl(d_->output, F_GETFL) | O_NONBLOCK);
    while (d_->output >= 0) {
      std::string chunk(kReadChunk, '\0');
      const auto count = ::read(d_->output, chunk.data(), chunk.size());
      if (count <= 0) break;
      chunk.resize(static_cast<std::size_t>(count));
      deliver(std::move(chunk));
    }
  }
  reap(true);
  running_.store(false);
  {
    std::lock_guard lock(d_->mutex);
    d_->open = false;
  }
  d_->postClose();
}

}  // namespace tarvix::jsonrpc
