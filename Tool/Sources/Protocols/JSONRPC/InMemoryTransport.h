// Two connected in-memory byte transports: what one end writes the other receives, on a serial
// executor of its own, as a pipe would deliver it. Closing either end closes both.
#pragma once

#include "JSONRPC/ByteTransport.h"

#include <memory>
#include <utility>

namespace tarvix::jsonrpc {

std::pair<std::shared_ptr<ByteTransport>, std::shared_ptr<ByteTransport>> makeInMemoryTransportPair();

}  // namespace tarvix::jsonrpc
