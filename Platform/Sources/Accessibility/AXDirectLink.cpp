// Connecting, checking the peer, and one call at a time per socket.
#include "Accessibility/AXDirectLink.h"

#include "Accessibility/AXDirectProtocol.h"
#include "Accessibility/AXError.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarvix {
namespace {

namespace protocol = ax_direct_protocol;

// Idle sockets kept per publisher: enough for the threads that read at once.
constexpr std::size_t kMaxIdle = 4;

void closeSocket(int socket) {
  if (socket >= 0) ::close(socket);
}

// An eventfd that the clock's timer may still write after the wait gave up on it.
struct Wakeup {
  // The descriptor does not block, so the timer's write returns at once whatever the counter
  // holds.
  Wakeup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() { closeSocket(fd); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd;
  std::atomic<bool> fired{false};
};

}  // namespace

// The end of a call's time. On the real clock poll's own timeout keeps it; on any other clock (the
// tests' manual one) a timer of that clock wakes the wait, so that time moves only when the clock does.
class AXDirectLink::Deadline {
 public:
  explicit Deadline(Clock::Duration timeout) : clock_(Clock::current()) {
    if (dynamic_cast<RealClock*>(clock_.get())) {
      realEnd_ = std::chrono::steady_clock::now() + timeout;
      return;
    }
    wakeup_ = std::make_shared<Wakeup>();
    // The callback holds its own share of the Wakeup, so the descriptor stays open if the timer
    // fires while the Deadline is being destroyed. `fired` is set before the write: a wait woken
    // by the eventfd then finds passed() true and stops instead of polling again.
    timer_ = clock_->schedule(clock_->now() + timeout, [wakeup = wakeup_] {
      wakeup->fired.store(true);
      const std::uint64_t one = 1;
      (void)!::write(wakeup->fd, &one, sizeof(one));
    });
  }
  ~Deadline() {
    if (wakeup_) clock_->cancel(timer_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const {
    if (wakeup_) return wakeup_->fired.load();
    return std::chrono::steady_clock::now() >= realEnd_;
  }

  /// Waits until `socket` has `events`; false once the time is up.
  bool wait(int socket, short events) const {
    while (!passed()) {
      pollfd fds[2] = {{socket, events, 0}, {wakeup_ ? wakeup_->fd : -1, POLLIN, 0}};
      int timeout = -1;
      if (!wakeup_) {
        // Rounding up matters: with 0.4 ms left, rounding down would give poll a timeout of 0 and
        // spin until the end, while ceil gives 1 ms. An end already behind gives a negative count,
        // which is raised to 0 because poll takes a negative timeout as no limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(realEnd_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      const int ready = ::poll(fds, wakeup_ ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) return false;
      // poll reports POLLHUP and POLLERR unasked, so a socket whose peer left counts as ready too,
      // and the recv that follows finds out how it ended.
      if (ready > 0 && fds[0].revents != 0) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::time_point realEnd_{};
  std::shared_ptr<Wakeup> wakeup_;
  Clock::TimerId timer_ = 0;
};

AXDirectLink::AXDirectLink(std::string address, Credentials publisher, std::string readerName)
    : address_(std::move(address)), publisher_(publisher), readerName_(std::move(readerName)) {}

AXDirectLink::~AXDirectLink() {
  // A socket in the middle of a call is held by call() and is not in `idle_`, so no call may still
  // be running here.
  for (int socket : idle_) closeSocket(socket);
}

bool AXDirectLink::isValidAddress(const std::string& address) {
  // The name goes behind a leading NUL in sun_path, which costs one byte: with the 108 bytes of
  // Linux, 107 characters is the longest name accepted.
  return !address.empty() && address.size() < sizeof(sockaddr_un::sun_path) &&
         std::all_of(address.begin(), address.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

AXResult<int> AXDirectLink::connectSocket(Deadline& deadline) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return AXError::cannotComplete;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero from the initialiser, which marks an abstract name. The length passed
  // to connect stops right after the name, because trailing zero bytes would count as part of it.
  // The copy relies on `address_` meeting isValidAddress().
  std::memcpy(address.sun_path + 1, address_.data(), address_.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    closeSocket(socket);
    return AXError::invalidUIElement;
  }
  // The process that listens must be the one the bus names.
  ucred peer{};
  socklen_t peerLength = sizeof(peer);
  // This comes before the hello, so a wrong peer is sent nothing, not even the reader's name.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid != publisher_.pid ||
      peer.uid != publisher_.uid) {
    closeSocket(socket);
    return AXError::failure;
  }
  protocol::FrameWriter hello;
  hello.u8(static_cast<std::uint8_t>(protocol::Request::hello));
  hello.text(readerName_);
  std::string reply;
  const auto wait = [&deadline](int fd) { return deadline.wait(fd, POLLIN); };
  const auto outcome = protocol::writeFrame(socket, std::move(hello).finish())
                           ? protocol::readFrame(socket, reply, wait)
                           : protocol::FrameRead::closed;
  auto failed = [socket](AXError error) {
    closeSocket(socket);
    return AXResult<int>(error);
  };
  if (outcome == protocol::FrameRead::timedOut) return failed(AXError::cannotComplete);
  if (outcome == protocol::FrameRead::closed) return failed(AXError::invalidUIElement);
  if (outcome == protocol::FrameRead::tooLong) return failed(AXError::failure);
  protocol::FrameReader answer(reply);
  const auto code = ax_bus_protocol::decodeError(answer.i32());
  // A reply too short for a code reads as 0 and marks the frame bad, so complete() has to hold as
  // well as the decoding.
  if (!answer.complete() || !code) return failed(AXError::failure);
  if (*code != AXError::success) return failed(*code);
  return socket;
}

void AXDirectLink::giveBack(int socket) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(socket);
      return;
    }
  }
  closeSocket(socket);
}

AXResult<std::string> AXDirectLink::call(const std::string& request, Clock::Duration timeout) {
  if (timeout <= Clock::Duration::zero()) return AXError::cannotComplete;
  // One deadline covers the connection's hello and the answer, so a slow handshake leaves less
  // time for the reply.
  Deadline deadline(timeout);
  int socket = -1;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      socket = idle_.back();
      idle_.pop_back();
    }
  }
  // A kept socket that the publisher has closed since takes nothing; a fresh one is tried once.
  if (socket >= 0 && !protocol::writeFrame(socket, request)) {
    closeSocket(socket);
    socket = -1;
  } else if (socket >= 0) {
    // Once the request is written in full it is not sent again, even if the socket then ends: the
    // publisher may already have run it, and a repeat could perform an action twice.
    return answerOn(socket, deadline);
  }
  auto connected = connectSocket(deadline);
  if (!connected) return connected.error();
  socket = *connected;
  if (!protocol::writeFrame(socket, request)) {
    closeSocket(socket);
    return AXError::invalidUIElement;
  }
  return answerOn(socket, deadline);
}

AXResult<std::string> AXDirectLink::answerOn(int socket, Deadline& deadline) {
  std::string reply;
  const auto wait = [&deadline](int fd) { return deadline.wait(fd, POLLIN); };
  const auto outcome = protocol::readFrame(socket, reply, wait);
  switch (outcome) {
    case protocol::FrameRead::frame:
      // After a whole frame the stream stands at a frame boundary, so another call can use the
      // socket. After the other outcomes, leftover bytes of this answer could be taken for the
      // answer to the next request.
      giveBack(socket);
      return reply;
    case protocol::FrameRead::timedOut:
      closeSocket(socket);
      return AXError::cannotComplete;
    case protocol::FrameRead::tooLong:
      closeSocket(socket);
      return AXError::failure;
    case protocol::FrameRead::closed:
      break;
  }
  closeSocket(socket);
  return AXError::invalidUIElement;
}

}  // namespace tarvix
