// A byte stream to and from a peer: what the framing runs over. Implementations: the child process's
// standard input and output (`ProcessTransport`), a pair of in-memory ends for tests
// (`makeInMemoryTransportPair`), and the standard input and output of the running program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::jsonrpc {

/// Lets the sender of a write drop it while it still waits in a transport's queue with none of its
/// bytes written (a request whose time ran out behind a peer that stopped reading). A write that
/// has begun always goes out whole, so the framing of the stream holds. Thread-safe.
class WriteWithdrawal {
 public:
  void withdraw() { withdrawn_.store(true, std::memory_order_release); }
  bool isWithdrawn() const { return withdrawn_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> withdrawn_{false};
};

class ByteTransport {
 public:
  struct Receiver {
    /// Bytes from the peer, in order, one call at a time on the transport's reading context.
    std::function<void(std::string_view bytes)> onData;
    /// Once, after the last bytes: the peer closed its end or exited, or `close()` was called.
    std::function<void()> onClose;
  };

  virtual ~ByteTransport() = default;
  /// Starts delivering to `receiver`. Called once; bytes that came earlier are kept until then.
  virtual void start(Receiver receiver) = 0;
  /// Writes all of `bytes` as one piece, never blocking: writes from different threads never
  /// interleave, and what the peer cannot take yet waits in the transport's queue. False when the
  /// transport is closed, the peer is gone or the queue is full; nothing is written then.
  /// `withdrawal`, when given, drops the write if it is withdrawn before its first byte goes out.
  /// The bytes are handed over, so that what has to wait is kept without a copy.
  virtual bool write(std::string bytes, const std::shared_ptr<WriteWithdrawal>& withdrawal) = 0;
  bool write(std::string_view bytes) { return write(std::string(bytes), nullptr); }
  /// Stops reading and writing; the receiver's `onClose` follows.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

}  // namespace tarvix::jsonrpc
