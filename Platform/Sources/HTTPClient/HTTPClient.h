// The HTTP client: sends requests over libcurl and hands back answers to tasks.
//
//   HTTPRequest request{.method = "POST", .url = url, .body = json};
//   request.headers.add("Content-Type", "application/json");
//   HTTPResponse response = co_await HTTPClient::shared().send(std::move(request));
//   if (response.status != 200) ...                     // statuses are the caller's to judge
//
//   HTTPStreamedResponse stream = co_await HTTPClient::shared().stream(std::move(request));
//   while (auto chunk = co_await stream.body.next()) ...  // chunks as they arrive
//   co_await stream.finished();                            // throws when the body was cut short
//
// Errors: `HTTPTransportError` when no (whole) answer came, a transfer stalled or a body passed its
// request's limit (see HTTPError.h); `CancellationError` when the calling task was cancelled, which
// also ends the transfer at once. Every status is an answer.
//
// All transfers of the process run on one curl thread (curl's multi interface). That thread only sets
// results and posts to the waiting tasks' executors; it never runs a caller's code.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HTTPClient/HTTPError.h"
#include "HTTPClient/HTTPMessage.h"

#include <memory>

namespace tarvix {

/// An answer whose body arrives piece by piece (for example server-sent events).
struct HTTPStreamedResponse {
  int status = 0;
  HTTPHeaders headers;
  /// The body's chunks in arrival order; ends (nullopt) when the transfer ends, well or not. Dropping
  /// or cancelling the receiver ends the transfer.
  ChannelReceiver<std::string> body;

  /// Set when the transfer ends: a value when the whole body arrived, HTTPTransportError when the
  /// transfer broke off.
  Future<void> completion;

  /// After `body` ended: returns when the whole body arrived, throws HTTPTransportError otherwise.
  Task<void> finished() const;
};

class HTTPClient {
 public:
  /// The process-wide client. Its curl thread starts on first use and lives as long as the process.
  static HTTPClient& shared();

  /// Sends `request` and returns the whole answer.
  Task<HTTPResponse> send(HTTPRequest request);

  /// Sends `request` and returns as soon as the answer's status and headers are in; the body follows
  /// on the returned channel, unbounded (its consumer sets the bound). For a stream, leave
  /// `request.timeout` empty: its stall limit still ends it when the peer stops sending.
  Task<HTTPStreamedResponse> stream(HTTPRequest request);

  /// Sends `request` and blocks the calling thread until the answer is in. For work that must block
  /// (a serial queue on a dedicated thread); never call it on a strand or the main executor.
  HTTPResponse sendAndWait(HTTPRequest request);

 private:
  HTTPClient() = default;
};

}  // namespace tarvix
