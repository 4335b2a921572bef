// The tap on the completion agent's outgoing messages: every request is shown to `onWriteRequest`
// before it goes on, unchanged, to the framed transport beneath. Notifications and responses pass
// without a call. The message layer above hands each message over already decoded, so nothing is
// parsed again here.
#pragma once

#include "JSONRPC/MessageTransport.h"

#include <mutex>

namespace tarvix {

/// An outgoing request as the tap sees it; valid during the call only.
struct OutgoingRequestView {
  const jsonrpc::RequestID& id;
  std::string_view method;
  const jsonrpc::JSON& params;
};

class CustomDataTransport final : public jsonrpc::MessageTransport {
 public:
  using WriteRequestHook = std::function<void(const OutgoingRequestView& request)>;

  explicit CustomDataTransport(std::shared_ptr<jsonrpc::MessageTransport> nextTransport);

  /// Replaces the hook; the default does nothing.
  void setOnWriteRequest(WriteRequestHook hook);

  void setReader(Reader reader) override { nextTransport_->setReader(std::move(reader)); }
  bool write(const jsonrpc::OutgoingMessage& message) override;
  void close() override { nextTransport_->close(); }
  bool isOpen() const override { return nextTransport_->isOpen(); }

 private:
  const std::shared_ptr<jsonrpc::MessageTransport> nextTransport_;
  mutable std::mutex mutex_;
  WriteRequestHook onWriteRequest_;
};

}  // namespace tarvix
