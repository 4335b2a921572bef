/*
 * Joins message framing to a byte transport: incoming chunks pass through a decoder to the
 * reader's handlers, and outgoing bodies are framed and written.
 */
#include "JSONRPC/MessageTransport.h"

namespace tarvix::jsonrpc {

FramedTransport::FramedTransport(std::shared_ptr<ByteTransport> bytes) : bytes_(std::move(bytes)) {}

// Call once, as `ByteTransport::start` allows only one receiver.
void FramedTransport::setReader(Reader reader) {
  // The decoder is used only on the reading context, one chunk at a time.
  struct Reading {
    FrameDecoder decoder;
    FrameDecoder::Handlers handlers;
    std::function<void()> onClose;
  };
  // Shared by both callbacks below, so the decoder's partial message survives between chunks and
  // lives as long as they do.
  auto reading = std::make_shared<Reading>();
  reading->handlers.onBody = std::move(reader.onMessage);
  reading->handlers.onError = std::move(reader.onFramingError);
  reading->onClose = std::move(reader.onClose);
  bytes_->start(ByteTransport::Receiver{
      [reading](std::string_view bytes) { reading->decoder.feed(bytes, reading->handlers); },
      [reading] {
        if (reading->onClose) reading->onClose();
      }});
}

// Header and body go in one write, so concurrent messages never interleave: "{}" is sent as
// "Content-Length: 2\r\n\r\n{}".
bool FramedTransport::write(const OutgoingMessage& message) { return bytes_->write(frame(message.body)); }

void FramedTransport::close() { bytes_->close(); }

bool FramedTransport::isOpen() const { return bytes_->isOpen(); }

}  // namespace tarvix::jsonrpc
