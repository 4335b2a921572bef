// A byte stream to and from a peer: what the framing runs over. Implementations: the child process's
// standard input and output (`ProcessTransport`), a pair of in-memory ends for tests
// (`makeInMemoryTransportPair`), and the standard input and output of the running program.
#pragma once

#include <functional>
#include <string_view>

namespace tarvix::jsonrpc {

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
  /// Writes all of `bytes` as one piece: writes from different threads never interleave. False when
  /// the transport is closed or the peer is gone; nothing is written then.
  virtual bool write(std::string_view bytes) = 0;
  /// Stops reading and writing; the receiver's `onClose` follows.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

}  // namespace tarvix::jsonrpc
