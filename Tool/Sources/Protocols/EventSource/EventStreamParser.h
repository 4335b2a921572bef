// The incremental reader of the "text/event-stream" format (server-sent events, as the HTML standard
// defines it): bytes go in as they arrive, in pieces of any size, and events, comments and retry
// times come out.
//
// Lines end in LF, CR or CRLF (also when CR and LF arrive in different pieces); one leading BOM is
// skipped; "data" lines join with LF into the event's data; "event" sets the type ("message" when
// none), "id" the last event id (a value holding NUL is ignored), "retry" the reconnection time (only
// ASCII digits count); lines beginning with ":" are comments; an empty line dispatches the event,
// unless its data is empty. What the stream's end leaves unfinished is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvix {

/// A line or an event passed the parser's size limit.
class EventStreamTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What the parser reports, on the thread that feeds it.
class EventStreamSink {
 public:
  virtual ~EventStreamSink() = default;
  virtual void event(std::string_view type, std::string_view data, std::string_view lastEventId) = 0;
  virtual void comment(std::string_view text) = 0;
  virtual void retry(std::chrono::milliseconds delay) = 0;
  /// Asked after each report: true stops the current `feed` at once (the consumer has ended).
  virtual bool stopped() const { return false; }
};

class EventStreamParser {
 public:
  static constexpr std::size_t kDefaultSizeLimit = 16 * 1024 * 1024;

  /// `sizeLimit` bounds one line and one event's data, in bytes.
  explicit EventStreamParser(std::size_t sizeLimit = kDefaultSizeLimit) : sizeLimit_(sizeLimit) {}

  /// Reads the next piece of the stream. Throws EventStreamTooLargeError when a line or an event's
  /// data passes the size limit; the parser must then be restarted before it is fed again.
  void feed(std::string_view bytes, EventStreamSink& sink);

  /// A new stream begins (a reconnection): partial lines and the event being built are dropped, a BOM
  /// is skipped again. The last event id is kept, as a reconnection sends it.
  void restart();

  /// The id of the last dispatched event ("" when the server sent none, or cleared it).
  const std::string& lastEventId() const { return lastEventId_; }

 private:
  void line(std::string_view text, EventStreamSink& sink);
  void field(std::string_view name, std::string_view value, EventStreamSink& sink);
  void dispatch(EventStreamSink& sink);

  std::size_t sizeLimit_;
  bool atStreamStart_ = true;
  bool afterCR_ = false;  // the previous piece ended in CR: a leading LF belongs to that line end
  std::string partialLine_;
  std::string data_;
  std::string eventType_;
  std::string idBuffer_;
  std::string lastEventId_;
};

}  // namespace tarvix
