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
#include <deque>

extern char** environ;

namespace tarvix::jsonrpc {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read and not yet taken by the receiver beyond which reading pauses, so that a peer that
// writes faster than the receiver decodes cannot pile its output up in memory.
constexpr std::size_t kMaxReadBacklog = 1024 * 1024;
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

// What the link's thread waits on besides its descriptors, shared with the tasks that deliver
// what it read, which may run after the transport is gone.
struct Wakeup {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // makes the thread look again
  std::atomic<std::size_t> readBacklog{0};           // bytes read and not yet delivered

  ~Wakeup() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  }
  void clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
  }
};

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

ProcessLaunchError::ProcessLaunchError(const std::string& path, int error)
    : std::runtime_error("Could not launch " + path + ": " + std::strerror(error)), error_(error) {}

struct ProcessTransport::Private {
  int input = -1;   // the child's standard input, our non-blocking write end
  int output = -1;  // the child's standard output, our read end
  int error = -1;   // the child's standard error, our read end
  int pidfd = -1;
  // Makes the link's thread look again: to stop, to write, or to read again.
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  ExecutorRef executor = makeStrand();

  // A write, or what is left of one, that the child has not taken yet.
  struct QueuedWrite {
    std::string bytes;
    std::size_t written = 0;
    std::shared_ptr<WriteWithdrawal> withdrawal;  // heeded only while nothing is written

    bool isDropped() const { return written == 0 && withdrawal && withdrawal->isWithdrawn(); }
  };

  mutable std::mutex mutex;  // guards the fields below and every write to `input`
  std::shared_ptr<Receiver> receiver;
  bool open = true;
  bool stopping = false;  // closed or destroyed: the link's thread ends
  bool closeDelivered = false;
  std::optional<int> status;
  std::deque<QueuedWrite> queue;
  std::size_t queuedBytes = 0;  // unwritten bytes in `queue`

  // Writes as much of `bytes` as the pipe takes without waiting; -1 when the child's input is gone.
  // With the lock held.
  std::ptrdiff_t writeSomeLocked(std::string_view bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
      const auto written = ::write(input, bytes.data() + total, bytes.size() - total);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) break;
      if (written <= 0) return -1;
      total += static_cast<std::size_t>(written);
    }
    return static_cast<std::ptrdiff_t>(total);
  }

  // The child closed its input or it broke: what waits can never be written, nor can anything later.
  void dropInputLocked() {
    closeDescriptor(input);
    queue.clear();
    queuedBytes = 0;
  }

  void dropWithdrawnLocked() {
    std::erase_if(queue, [this](const QueuedWrite& write) {
      if (!write.isDropped()) return false;
      queuedBytes -= write.bytes.size();  // nothing of it was written
      return true;
    });
  }

  // Writes queued bytes, oldest first, until the pipe is full or the queue empty.
  void flushLocked() {
    while (!queue.empty() && input >= 0) {
      auto& front = queue.front();
      if (!front.isDropped()) {
        const auto written = writeSomeLocked(std::string_view(front.bytes).substr(front.written));
        if (written < 0) {
          dropInputLocked();
          return;
        }
        front.written += static_cast<std::size_t>(written);
        queuedBytes -= static_cast<std::size_t>(written);
        if (front.written < front.bytes.size()) return;
      } else {
        queuedBytes -= front.bytes.size();
      }
      queue.pop_front();
    }
  }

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
  if (state->wakeup->fd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(state->pidfd);
    throw ProcessLaunchError(parameters.executablePath, error);
  }
  // Only our end: the child's standard input stays an ordinary blocking pipe.
  ::fcntl(resources.input[1], F_SETFL, ::fcntl(resources.input[1], F_GETFL) | O_NONBLOCK);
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
  {
    std::lock_guard lock(d_->mutex);
    d_->stopping = true;
  }
  d_->wakeup->signal();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  reap(true);
  for (int* fd : {&d_->input, &d_->output, &d_->error, &d_->pidfd}) closeDescriptor(*fd);
}

void ProcessTransport::start(Receiver receiver) {
  {
    std::lock_guard lock(d_->mutex);
    if (d_->receiver) return;
    d_->receiver = std::make_shared<Receiver>(std::move(receiver));
  }
  thread_ = std::thread([this] { run(); });
}

bool ProcessTransport::write(std::string bytes, const std::shared_ptr<WriteWithdrawal>& withdrawal) {
  {
    std::lock_guard lock(d_->mutex);
    if (!d_->open || !running_.load() || d_->input < 0) return false;
    if (!d_->queue.empty()) {
      // Behind other writes: it waits whole, or is refused at once when too much waits already.
      if (d_->queuedBytes + bytes.size() > kMaxQueuedBytes) d_->dropWithdrawnLocked();
      if (d_->queuedBytes + bytes.size() > kMaxQueuedBytes) return false;
      d_->queuedBytes += bytes.size();
      d_->queue.push_back({std::move(bytes), 0, withdrawal});
      return true;
    }
    if (withdrawal && withdrawal->isWithdrawn()) return true;
    const auto written = d_->writeSomeLocked(bytes);
    if (written < 0) {
      d_->dropInputLocked();
      return false;
    }
    if (static_cast<std::size_t>(written) == bytes.size()) return true;
    d_->queuedBytes += bytes.size() - static_cast<std::size_t>(written);
    d_->queue.push_back({std::move(bytes), static_cast<std::size_t>(written), withdrawal});
  }
  d_->wakeup->signal();  // the link's thread now waits for room in the pipe
  return true;
}

void ProcessTransport::close() {
  {
    std::lock_guard lock(d_->mutex);
    if (!d_->open) return;
    d_->open = false;
    d_->stopping = true;
    d_->dropInputLocked();
  }
  d_->wakeup->signal();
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

// Runs on the link's thread until the process exits or the transport is closed. Bytes read are
// only posted to the executor, never handled here; queued bytes are written as the pipe takes them.
void ProcessTransport::run() {
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard lock(d_->mutex);
    receiver = d_->receiver;
  }
  const auto& wakeup = d_->wakeup;
  auto deliver = [this, &receiver, &wakeup](std::string bytes) {
    wakeup->readBacklog += bytes.size();
    d_->executor->post([receiver, wakeup, bytes = std::move(bytes)] {
      if (receiver->onData) receiver->onData(bytes);
      const auto before = wakeup->readBacklog.fetch_sub(bytes.size());
      if (before > kMaxReadBacklog && before - bytes.size() <= kMaxReadBacklog) wakeup->signal();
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
    int waitingInput = -1;  // polled for room only while bytes wait
    {
      std::lock_guard lock(d_->mutex);
      if (d_->stopping) return;  // closed or destroyed: nothing more is delivered
      if (!d_->queue.empty()) waitingInput = d_->input;
    }
    // Paused while the receiver is behind; its catching up wakes the thread.
    const int output = wakeup->readBacklog.load() <= kMaxReadBacklog ? d_->output : -1;
    pollfd fds[] = {{output, POLLIN, 0},
                    {d_->error, POLLIN, 0},
                    {d_->pidfd, POLLIN, 0},
                    {wakeup->fd, POLLIN, 0},
                    {waitingInput, POLLOUT, 0}};
    if (::poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents) {
      wakeup->clear();
      continue;  // looks at `stopping`, the queue and the backlog again
    }
    if (fds[4].revents) {
      std::lock_guard lock(d_->mutex);
      if (d_->input == waitingInput) d_->flushLocked();
    }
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
    d_->queue.clear();
    d_->queuedBytes = 0;
  }
  d_->postClose();
}

}  // namespace tarvix::jsonrpc
