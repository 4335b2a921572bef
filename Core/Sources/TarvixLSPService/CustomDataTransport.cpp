/*
 * Passes messages through to the next transport and calls the hook, on the writing thread, before
 * a request is written.
 */
#include "TarvixLSPService/CustomDataTransport.h"

namespace tarvix {

CustomDataTransport::CustomDataTransport(std::shared_ptr<jsonrpc::MessageTransport> nextTransport)
    : nextTransport_(std::move(nextTransport)) {}

void CustomDataTransport::setOnWriteRequest(WriteRequestHook hook) {
  std::lock_guard lock(mutex_);
  onWriteRequest_ = std::move(hook);
}

bool CustomDataTransport::write(const jsonrpc::OutgoingMessage& message) {
  if (message.kind == jsonrpc::OutgoingMessage::Kind::request) {
    WriteRequestHook hook;
    {
      // The hook is copied under the lock and called outside it, so a hook may call
      // `setOnWriteRequest` without deadlocking.
      std::lock_guard lock(mutex_);
      hook = onWriteRequest_;
    }
    // Static, because the view holds a reference that must outlive this expression; it stands in
    // for absent params.
    static const jsonrpc::JSON none;
    if (hook) hook(OutgoingRequestView{*message.id, message.method, message.params ? *message.params : none});
  }
  return nextTransport_->write(message);
}

}  // namespace tarvix
