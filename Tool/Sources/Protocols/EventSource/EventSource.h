// A server-sent-events connection over the HTTP client: sends one request, reads the answer as an
// event stream and connects again with the same request whenever the answer ends, until stopped.
//
//   auto source = std::make_shared<EventSource>(EventSource::Configuration{
//       .url = url, .method = "POST", .body = json, .headers = headers, .handler = handler});
//   source->start();
//   ...
//   source->stop();   // from any thread, also from inside a callback
//
// The request carries "Accept: text/event-stream" and "Cache-Control: no-cache" besides its own
// headers, and on a reconnection "Last-Event-Id" once the server has sent an id; https needs TLS 1.2
// or later. The connection fails with an error when the status is outside 200...299, when 300 s pass
// without data (on the configured Clock), when a line or an event passes 16 MiB, or when the
// transfer breaks; a status of 204 ends it for good without a callback.
//
// Reconnection: after a normal end the handler hears `closed`, after a failure `error`, and the
// connection is made again after a wait: with the base b (1 s, or the server's "retry") and the count
// n of reconnections (reset to 0 when the connection that ended had been open for 60 s or more), half
// of min(b·2^n, 30 s) plus a random part of up to that half again. All waits are on the Clock.
//
// Threading: every callback runs on the connection's own strand, one at a time, in stream order.
// `start` and `stop` may be called from any thread. After `stop` no request is made again and the
// reports end (a callback already under way on the strand may still finish); stopped from inside a
// callback, the connection reports nothing more. Dropping the last reference stops the connection.
#pragma once

#include "Concurrency/Concurrency.h"
#include "HTTPClient/HTTPMessage.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvix {

/// Why a connection failed, besides the HTTP client's own HTTPTransportError.
class EventSourceError : public std::runtime_error {
 public:
  enum class Kind { unacceptableStatus, silence, tooLarge };
  EventSourceError(Kind kind, std::string message, int status = 0)
      : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}
  Kind kind() const { return kind_; }
  /// The HTTP status, for `unacceptableStatus`.
  int status() const { return status_; }

 private:
  Kind kind_;
  int status_;
};

/// What a connection reports. Each call runs on the connection's strand.
class EventSourceHandler {
 public:
  virtual ~EventSourceHandler() = default;
  /// The answer's status was 2xx (not 204): events follow.
  virtual void onOpened() = 0;
  /// The answer ended normally; a reconnection follows.
  virtual void onClosed() = 0;
  virtual void onMessage(std::string_view eventType, std::string_view data, std::string_view lastEventId) = 0;
  virtual void onComment(std::string_view text) = 0;
  /// The connection failed; a reconnection follows unless the connection was stopped.
  virtual void onError(std::exception_ptr error) = 0;
};

class EventSource {
 public:
  struct Configuration {
    std::string url;
    std::string method = "GET";
    std::string body;
    HTTPHeaders headers;
    std::shared_ptr<EventSourceHandler> handler;
    /// Where every wait happens; Clock::current() when none.
    std::shared_ptr<Clock> clock;
    /// A uniform value in [0, 1) for the random part of a reconnection's wait; a seeded engine when
    /// none.
    std::function<double()> random;
    std::chrono::seconds silenceTimeout = std::chrono::seconds(300);
    std::size_t sizeLimit = 16 * 1024 * 1024;
  };

  explicit EventSource(Configuration configuration);
  ~EventSource();
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  /// Connects; a second call does nothing.
  void start();
  /// Ends the connection and every reconnection; idempotent.
  void stop();
  bool isStopped() const;

  /// The wait before a reconnection, as described above; `random` in [0, 1).
  static std::chrono::nanoseconds reconnectionDelay(std::chrono::milliseconds base, int count, double random);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvix
