// Whole JSON-RPC bodies to and from a peer: the layer between the connection and the byte stream.
// `FramedTransport` applies the Content-Length framing over a `ByteTransport`; other layers may sit
// on top of it and look at every outgoing message (the completion agent's link records the ids of
// its completion requests that way) before passing it on.
#pragma once

#include "JSONRPC/ByteTransport.h"
#include "JSONRPC/Framing.h"
#include "JSONRPC/Message.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::jsonrpc {

/// One outgoing message: its encoded body, and what it is, so that no layer has to decode it again.
struct OutgoingMessage {
  enum class Kind { request, notification, response };
  Kind kind = Kind::notification;
  /// Requests and responses.
  const RequestID* id = nullptr;
  /// Requests and notifications.
  std::string_view method;
  /// Requests and notifications; null JSON when the message has none.
  const JSON* params = nullptr;
  std::string_view body;
  /// Requests with a timeout: lets the sender drop the message while none of it has been written.
  std::shared_ptr<WriteWithdrawal> withdrawal;
};

class MessageTransport {
 public:
  struct Reader {
    /// A whole body, followed by `kBodyPadding` readable bytes; on the reading context, in order.
    std::function<void(std::string_view body)> onMessage;
    /// Bytes that were not a sound message and were skipped.
    std::function<void(const std::string& problem)> onFramingError;
    /// Once, after the last message.
    std::function<void()> onClose;
    /// The framing was lost (see `FrameDecoder::Handlers::onBroken`): the transport closes itself
    /// right after, so `onClose` follows.
    std::function<void(const std::string& problem)> onBroken;
  };

  virtual ~MessageTransport() = default;
  /// Starts reading into `reader`. Called once.
  virtual void setReader(Reader reader) = 0;
  /// Writes one whole message; false when the peer is gone.
  virtual bool write(const OutgoingMessage& message) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

class FramedTransport final : public MessageTransport {
 public:
  /// Reads with the decoder's default limits.
  explicit FramedTransport(std::shared_ptr<ByteTransport> bytes);
  FramedTransport(std::shared_ptr<ByteTransport> bytes, FrameDecoder::Limits limits);

  void setReader(Reader reader) override;
  bool write(const OutgoingMessage& message) override;
  void close() override;
  bool isOpen() const override;

  const std::shared_ptr<ByteTransport>& byteTransport() const { return bytes_; }

 private:
  std::shared_ptr<ByteTransport> bytes_;
  FrameDecoder::Limits limits_;
};

}  // namespace tarvix::jsonrpc
