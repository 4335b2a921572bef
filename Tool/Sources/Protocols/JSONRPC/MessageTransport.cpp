#include "JSONRPC/MessageTransport.h"

namespace tarvix::jsonrpc {

FramedTransport::FramedTransport(std::shared_ptr<ByteTransport> bytes)
    : FramedTransport(std::move(bytes), FrameDecoder::Limits{}) {}

FramedTransport::FramedTransport(std::shared_ptr<ByteTransport> bytes, FrameDecoder::Limits limits)
    : bytes_(std::move(bytes)), limits_(limits) {}

void FramedTransport::setReader(Reader reader) {
  // The decoder is used only on the reading context, one chunk at a time.
  struct Reading {
    explicit Reading(FrameDecoder::Limits limits) : decoder(limits) {}
    FrameDecoder decoder;
    FrameDecoder::Handlers handlers;
    std::function<void()> onClose;
  };
  auto reading = std::make_shared<Reading>(limits_);
  reading->handlers.onBody = std::move(reader.onMessage);
  reading->handlers.onError = std::move(reader.onFramingError);
  // A weak hold: the byte transport keeps the reading state, which must not keep it in turn.
  std::weak_ptr<ByteTransport> weakBytes = bytes_;
  reading->handlers.onBroken = [onBroken = std::move(reader.onBroken),
                                weakBytes](const std::string& problem) {
    if (onBroken) onBroken(problem);
    if (auto bytes = weakBytes.lock()) bytes->close();
  };
  reading->onClose = std::move(reader.onClose);
  bytes_->start(ByteTransport::Receiver{
      [reading](std::string_view bytes) { reading->decoder.feed(bytes, reading->handlers); },
      [reading] {
        if (reading->onClose) reading->onClose();
      }});
}

bool FramedTransport::write(const OutgoingMessage& message) {
  return bytes_->write(frame(message.body), message.withdrawal);
}

void FramedTransport::close() {
  bytes_->close();
}

bool FramedTransport::isOpen() const {
  return bytes_->isOpen();
}

}  // namespace tarvix::jsonrpc
