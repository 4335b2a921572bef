#include "JSONRPC/ProcessTransport.h"

#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace tarvix::jsonrpc {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes read and not yet taken by the receiver beyond which reading pauses, so that a peer that
// writes faster than the receiver decodes cannot pile its output up in memory.
constexpr std::size_t kMaxReadBacklog = 1024 * 1024;
constexpr std::chrono::milliseconds kTerminationGrace{2000};

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the link's thread waits on besides its descriptors, shared with the tasks that deliver
// what it read, which may run after the transport is gone.
struct Wakeup {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // makes the thread look again
  std::atomic<std::size_t> readBacklog{0};            // bytes read and not yet delivered
  std::atomic<bool> exited{false};                    // set by the process layer's exit watch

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

namespace {

// The wait status of the child's end, as waitpid gives it.
int waitStatus(const ProcessTermination& termination) {
  if (termination.reason == ProcessTermination::Reason::exit) return (termination.status & 0xff) << 8;
  return termination.status & 0x7f;
}

}  // namespace

struct ProcessTransport::Private {
  int input = -1;   // the child's standard input, our non-blocking write end
  int output = -1;  // the child's standard output, our read end
  std::shared_ptr<Process> process;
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
  ProcessSpec options{.executable = parameters.executablePath,
                      .arguments = parameters.arguments,
                      .environment = std::nullopt,
                      .currentDirectory = std::nullopt,
                      .standardInput = StandardInput::callerPipe,
                      .standardOutput = StandardOutput::callerPipe,
                      .standardError = StandardError::discard};
  if (parameters.environment)
    options.environment = ProcessEnvironment(parameters.environment->begin(), parameters.environment->end());
  if (parameters.workingDirectory) options.currentDirectory = *parameters.workingDirectory;

  auto state = std::make_unique<Private>();
  if (state->wakeup->fd < 0)
    throw ProcessLaunchError(std::error_code(errno, std::generic_category()), options.executable);
  state->process = Process::launch(options);
  state->input = state->process->takeInputDescriptor();
  state->output = state->process->takeOutputDescriptor();
  // Only our end: the child's standard input stays an ordinary blocking pipe.
  ::fcntl(state->input, F_SETFL, ::fcntl(state->input, F_GETFL) | O_NONBLOCK);
  // The process layer's exit watch wakes the link's thread, which then delivers the rest and closes.
  state->process->setExitHandler([wakeup = state->wakeup] {
    wakeup->exited.store(true);
    wakeup->signal();
  });
  auto transport = std::shared_ptr<ProcessTransport>(new ProcessTransport(std::move(state)));
  transport->pid_ = transport->d_->process->pid();
  return transport;
}

ProcessTransport::ProcessTransport(std::unique_ptr<Private> state) : d_(std::move(state)) {}

ProcessTransport::~ProcessTransport() {
  if (running_.load()) d_->process->terminate(kTerminationGrace);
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
  for (int* fd : {&d_->input, &d_->output}) closeDescriptor(*fd);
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

bool ProcessTransport::isRunning() const {
  return running_.load() && d_->process->isRunning();
}

void ProcessTransport::terminate() {
  if (running_.load()) d_->process->terminate();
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
    if (wakeup->exited.load()) break;
    // Paused while the receiver is behind; its catching up wakes the thread.
    const int output = wakeup->readBacklog.load() <= kMaxReadBacklog ? d_->output : -1;
    pollfd fds[] = {{output, POLLIN, 0}, {wakeup->fd, POLLIN, 0}, {waitingInput, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      wakeup->clear();
      continue;  // looks at `stopping`, the exit, the queue and the backlog again
    }
    if (fds[2].revents) {
      std::lock_guard lock(d_->mutex);
      if (d_->input == waitingInput) d_->flushLocked();
    }
    if (fds[0].revents) drainInto(d_->output, deliver);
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
  const auto termination = d_->process->waitUntilExit();  // already set: the exit woke us
  running_.store(false);
  {
    std::lock_guard lock(d_->mutex);
    d_->status = waitStatus(termination);
    d_->open = false;
    d_->queue.clear();
    d_->queuedBytes = 0;
  }
  d_->postClose();
}

}  // namespace tarvix::jsonrpc
