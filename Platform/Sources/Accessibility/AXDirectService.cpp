// Accepting readers and answering their frames from the tree.
#include "Accessibility/AXDirectService.h"

#include "Accessibility/AXDirectProtocol.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

namespace tarvix {
namespace {

namespace protocol = ax_direct_protocol;
using protocol::Request;

std::system_error lastError(const char* what) {
  // This reads errno, so it must be called before another system call, such as the close in the
  // constructor's error paths, can change it.
  return std::system_error(errno, std::generic_category(), what);
}

std::int32_t code(AXError error) {
  return rawValue(error);
}

// The caller's messaging timeout stays on its side: it is the caller that stops waiting.
constexpr AXBackend::Timeout kCallerKeepsTime = AXBackend::Timeout::zero();

}  // namespace

struct AXDirectService::Shared {
  // The acceptor and each reader's thread hold this state by shared_ptr, so it outlives the
  // service while a detached thread still runs. The fields from `tree` to `sentTo` are set before
  // the first thread starts and are not changed afterwards.
  std::shared_ptr<AXElementTree> tree;
  pid_t pid = 0;
  ExecutorRef executor;
  SentCount sentTo;
  std::mutex mutex;
  // Guarded by `mutex`, as is `stopped`. A number in this set is an open descriptor: it is removed
  // and closed under one lock.
  std::set<int> sockets;
  bool stopped = false;
  /// The diagnostic call log, when one is asked for.
  int callLog = -1;

  ~Shared() {
    if (callLog >= 0) ::close(callLog);
  }

  // "<arrived> <answered> <reader> <bytes> <Member> [<name>]", one write per line.
  void logCall(std::chrono::steady_clock::time_point arrived, const std::string& reader, std::size_t bytes,
               std::string_view request) const {
    if (callLog < 0) return;
    // The request is parsed a second time, from its start: kind, node, then the name. A request
    // for several attributes has a count in the place of a name, so it is logged without one.
    protocol::FrameReader in(request);
    const auto kind = static_cast<Request>(in.u8());
    (void)in.u64();
    const char* member = kind == Request::copy                ? "CopyAttributeValue"
                         : kind == Request::copyMultiple      ? "CopyMultipleAttributeValues"
                         : kind == Request::copyParameterized ? "CopyParameterizedAttributeValue"
                         : kind == Request::isSettable        ? "IsAttributeSettable"
                         : kind == Request::set               ? "SetAttributeValue"
                                                              : "PerformAction";
    const auto name = kind == Request::copyMultiple ? std::string() : " " + in.text();
    auto nanoseconds = [](std::chrono::steady_clock::time_point at) {
      return std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    };
    const auto line = nanoseconds(arrived) + " " + nanoseconds(std::chrono::steady_clock::now()) + " " +
                      reader + " " + std::to_string(bytes) + " " + member + name + "\n";
    (void)!::write(callLog, line.data(), line.size());
  }

  // Elements inside a value the reader sends must be of the published process.
  ax_bus_protocol::ElementMaker elementMaker() const {
    return [this](const AXElementID& id) -> std::optional<AXUIElement> {
      // The returned maker keeps a plain pointer to this object, so it must not outlive the
      // request it is made for.
      if (id.pid != pid) return std::nullopt;
      return AXUIElement(tree, id);
    };
  }

  // Runs `work` on the executor and waits for its answer (on this reader's thread only).
  template <class Work>
  auto onExecutor(Work work) -> decltype(work()) {
    using Answer = decltype(work());
    // The task and this function do not finish together: get() can return while set_value() is
    // still on its way out, and the shared ownership keeps the promise alive until the task lets
    // go of it.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    executor->post([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        // An exception from the work is thrown again by get() on the reader's thread, where
        // serve() ends that link. If the executor destroys the task without running it, the broken
        // promise makes get() throw as well, so the thread does not wait forever.
        promise->set_exception(std::current_exception());
      }
    });
    return answer.get();
  }

  // The answer to one request; none when the request is not one of ours (the link then ends).
  std::optional<std::string> answer(const std::string& reader, std::string_view payload) {
    protocol::FrameReader in(payload);
    const auto kind = static_cast<Request>(in.u8());
    // The pid is the service's own and does not come from the request, which names just the node.
    // A payload too short for these fields reads as zeros, and the checks in the cases below turn
    // it down.
    const AXElementID element{pid, in.u64()};
    protocol::FrameWriter out(/*repairText=*/true);
    // Call this after the tree has been asked: the count is taken here, so notifications sent
    // while the request was handled are included in it.
    auto head = [&](AXError error) {
      out.i32(code(error));
      out.u64(sentTo(reader));
    };
    switch (kind) {
      case Request::copy: {
        const auto attribute = in.text();
        const auto known = in.u64();
        if (!in.complete()) {
          // The refusal carries the same fields as a success, so the reader can parse both with
          // one layout.
          head(AXError::illegalArgument);
          out.u64(0);
          out.u8(0);
          out.none();
          break;
        }
        // Reads of attributes run directly on this reader's thread, so the tree can be asked by
        // several threads at once; parameterized reads, sets and actions go through the executor.
        auto read = tree->copyAttributeValueUnlessVersion(element, attribute, known, kCallerKeepsTime);
        head(read.error());
        out.u64(read ? read->version : 0);
        // "Unchanged" is a read that succeeded without bringing a value. A failed read also has no
        // value, but it sends version 0 and a 0 here, and the code in front tells the two apart.
        out.u8(read && !read->value ? 1 : 0);
        if (read && read->value) {
          out.value(*read->value);
        } else {
          out.none();
        }
        break;
      }
      case Request::copyMultiple: {
        const auto count = in.u32();
        // Each name takes at least the 4 bytes of its length, so a count larger than the payload's
        // size cannot be real. This ends the link instead of answering with an error.
        if (count > payload.size()) return std::nullopt;
        std::vector<std::string> attributes;
        // The loop stops at the first bad text, so a false count does not fill the list with empty
        // names.
        for (std::uint32_t i = 0; i < count && in.ok(); ++i) attributes.push_back(in.text());
        const auto options = in.u32();
        if (!in.complete() || attributes.empty()) {
          head(AXError::illegalArgument);
          out.u32(0);
          break;
        }
        auto values = tree->copyMultipleAttributeValues(element, attributes, options, kCallerKeepsTime);
        head(values.error());
        out.u32(values ? static_cast<std::uint32_t>(values->size()) : 0);
        if (values) {
          for (const auto& value : *values) out.value(value);
        }
        break;
      }
      case Request::copyParameterized: {
        const auto attribute = in.text();
        auto parameter = in.value(elementMaker());
        // A parameter of the "nothing" kind reads as empty and is refused here, just like a
        // malformed one.
        if (!in.complete() || !parameter) {
          head(AXError::illegalArgument);
          out.none();
          break;
        }
        // The task owns its copies of the names and the value and shares the tree, so it does not
        // depend on this function's locals.
        auto read = onExecutor([tree = tree, element, attribute, parameter = std::move(*parameter)] {
          return tree->copyParameterizedAttributeValue(element, attribute, parameter, kCallerKeepsTime);
        });
        head(read.error());
        if (read) {
          out.value(*read);
        } else {
          out.none();
        }
        break;
      }
      case Request::isSettable: {
        const auto attribute = in.text();
        if (!in.complete()) {
          head(AXError::illegalArgument);
          out.u8(0);
          break;
        }
        auto settable = tree->isAttributeSettable(element, attribute, kCallerKeepsTime);
        head(settable.error());
        out.u8(settable && *settable ? 1 : 0);
        break;
      }
      case Request::set: {
        const auto attribute = in.text();
        // As with a parameter, "nothing" is not accepted as a value to set.
        auto value = in.value(elementMaker());
        if (!in.complete() || !value) {
          head(AXError::illegalArgument);
          break;
        }
        const auto result = onExecutor([tree = tree, element, attribute, value = std::move(*value)] {
          return tree->setAttributeValue(element, attribute, value, kCallerKeepsTime);
        });
        head(result);
        break;
      }
      case Request::perform: {
        const auto action = in.text();
        if (!in.complete()) {
          head(AXError::illegalArgument);
          break;
        }
        const auto result = onExecutor([tree = tree, element, action] {
          return tree->performAction(element, action, kCallerKeepsTime);
        });
        head(result);
        break;
      }
      default:
        // A second hello ends up here too, since it is valid just as the first frame.
        return std::nullopt;
    }
    return std::move(out).finish();
  }

  // One reader's socket, until it ends or the service stops.
  static void serve(std::shared_ptr<Shared> self, int socket) {
    std::string payload;
    std::string reader;
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The check is made first but acted on after the hello has been read, so a reader of another
    // user gets an answer instead of a bare hang-up.
    const bool ownUser =
        ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
    if (protocol::readFrame(socket, payload) == protocol::FrameRead::frame) {
      protocol::FrameReader hello(payload);
      const bool isHello = static_cast<Request>(hello.u8()) == Request::hello;
      reader = hello.text();
      protocol::FrameWriter reply;
      // The user is tested before the hello's form, so a foreign reader learns nothing about
      // whether its frame was well-formed.
      const AXError answer = !ownUser                        ? AXError::apiDisabled
                             : (isHello && hello.complete()) ? AXError::success
                                                             : AXError::illegalArgument;
      reply.i32(code(answer));
      if (protocol::writeFrame(socket, std::move(reply).finish()) && answer == AXError::success) {
        // No wait is passed, so this blocks for as long as the reader is idle. The shutdown in
        // stop() makes it return `closed`, which is how the thread gets to leave.
        while (protocol::readFrame(socket, payload) == protocol::FrameRead::frame) {
          const auto arrived = std::chrono::steady_clock::now();
          std::optional<std::string> answered;
          try {
            answered = self->answer(reader, payload);
          } catch (const std::exception&) {
            // A handler of the application that failed ends this reader's link, not the application.
          }
          if (!answered || !protocol::writeFrame(socket, *answered)) break;
          // Logging comes after the reply is sent, so it does not delay the reader. `payload`
          // still holds the request, as the next readFrame() has not overwritten it yet.
          self->logCall(arrived, reader, answered->size(), payload);
        }
      }
    }
    std::lock_guard lock(self->mutex);
    // Erasing and closing happen under the lock that stop() takes. Otherwise the kernel could give
    // the number to a new descriptor while it was still in the set, and stop() would shut down the
    // wrong one.
    self->sockets.erase(socket);
    ::close(socket);
  }
};

AXDirectService::AXDirectService(std::shared_ptr<AXElementTree> tree, pid_t pid, ExecutorRef executor,
                                 SentCount sentTo)
    : shared_(std::make_shared<Shared>()) {
  shared_->tree = std::move(tree);
  shared_->pid = pid;
  shared_->executor = std::move(executor);
  shared_->sentTo = std::move(sentTo);
  // An unset or empty variable leaves logging off, and so does a failed open, since `callLog` is
  // then -1.
  if (const char* log = std::getenv("TARVIX_DIAGNOSTIC_AX_CALL_LOG"); log && *log)
    shared_->callLog = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw lastError("socket");
  // Binding with no name asks the kernel for a fresh abstract one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length covers the family alone; that is what makes Linux choose the name.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
      ::listen(listener_, 16) != 0) {
    // A throwing constructor does not run the destructor, so the listener is closed by hand. The
    // error is captured first because close may change errno.
    const auto error = lastError("bind");
    ::close(listener_);
    throw error;
  }
  socklen_t length = sizeof(address);
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const auto error = lastError("getsockname");
    ::close(listener_);
    throw error;
  }
  const auto nameLength = static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path);
  // The kernel's name begins with a NUL, which is left out here and put back by the connecting
  // side. For a five-character name, the length is 2 + 1 + 5 = 8, `nameLength` is 6 and the
  // address gets 5 characters.
  address_.assign(address.sun_path + 1, nameLength > 0 ? nameLength - 1 : 0);
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopEvent_ < 0) {
    const auto error = lastError("eventfd");
    ::close(listener_);
    throw error;
  }
  // The thread gets copies of the descriptors and a share of the state, and does not touch the
  // service object itself.
  acceptor_ = std::thread([shared = shared_, listener = listener_, stopEvent = stopEvent_] {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop event is looked at before the listener, so readers still queued at that moment
      // are not accepted.
      if (fds[1].revents != 0) return;
      const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) continue;
      {
        std::lock_guard lock(shared->mutex);
        // Testing `stopped` and inserting happen under one lock, as setting it and shutting the
        // sockets down do in stop(). A new socket is thus either in the set when stop() goes
        // through it or closed here.
        if (shared->stopped) {
          ::close(socket);
          return;
        }
        // This must come before the thread starts, since serve() erases the entry at its end.
        shared->sockets.insert(socket);
      }
      try {
        std::thread(&Shared::serve, shared, socket).detach();
      } catch (const std::system_error&) {
        // When no thread can be started, this one reader is dropped and the acceptor carries on.
        std::lock_guard lock(shared->mutex);
        shared->sockets.erase(socket);
        ::close(socket);
      }
    }
  });
}

AXDirectService::~AXDirectService() {
  stop();
}

void AXDirectService::stop() {
  // After the join the thread is no longer joinable, so a repeated call, such as the destructor's
  // after an explicit stop, does nothing.
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    // shutdown wakes a thread blocked in recv and leaves the descriptor open for serve() to close.
    // Those threads are not joined, so a request already being handled may still finish after
    // stop() returns.
    for (int socket : shared_->sockets) ::shutdown(socket, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)!::write(stopEvent_, &one, sizeof(one));
  // The acceptor polls both descriptors, so they are closed after it has ended.
  acceptor_.join();
  ::close(listener_);
  ::close(stopEvent_);
}

}  // namespace tarvix
