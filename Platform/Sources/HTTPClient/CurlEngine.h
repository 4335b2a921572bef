// Inside the HTTP client: the one curl thread of the process. Transfers are handed to it with a sink
// that it calls on that thread; sinks only store values, set promises and feed channels, which post
// to the waiting tasks' executors. Not for use outside this module.
#pragma once

#include "HTTPClient/HTTPMessage.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

namespace tarvix::detail {

/// What the curl thread reports about one transfer. Each call happens on the curl thread.
class HTTPTransferSink {
 public:
  virtual ~HTTPTransferSink() = default;
  /// The final status and headers (after redirects and interim answers), once, before any data.
  virtual void head(int status, HTTPHeaders headers) = 0;
  /// A piece of the body; false stops the transfer (the consumer is gone).
  virtual bool data(std::string_view chunk) = 0;
  /// The end, once: a null error when the whole answer arrived. `head` may not have been called.
  virtual void complete(std::exception_ptr error) = 0;
};

class CurlEngine {
 public:
  using TransferId = std::uint64_t;

  static CurlEngine& shared();

  /// Queues the transfer; the sink hears of it from the curl thread (or at once, on a request that
  /// cannot be sent, such as a method or header holding a line break).
  TransferId start(HTTPRequest request, std::shared_ptr<HTTPTransferSink> sink);
  /// Ends the transfer; its sink completes with CancellationError. A finished transfer is left alone.
  void cancel(TransferId id);

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

 private:
  CurlEngine();
  ~CurlEngine();
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::detail
