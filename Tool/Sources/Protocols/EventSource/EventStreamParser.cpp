// Line splitting with memchr over each piece; a line split between pieces is gathered in one buffer,
// every other line is read in place.
#include "EventSource/EventStreamParser.h"

#include <cstring>
#include <limits>

namespace tarvix {
namespace {

// Turns pieces of bytes into sink calls: feed cuts out lines, line splits each into a name and a
// value, field collects them, and an empty line makes dispatch emit the event. What must survive
// between pieces is the unfinished line, a pending CR and the start-of-stream flag. An id waits in
// its own buffer until dispatch, so a reconnection doesn't send the id of an event that was cut
// off. The text handed to the sink points into the input or these buffers and holds only during
// the call.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// None for an empty value or any non-digit, which leaves the current delay unchanged.
std::optional<std::chrono::milliseconds> retryDelay(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::int64_t milliseconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Below this bound, multiplying by ten and adding a digit of up to 9 cannot overflow.
    if (milliseconds > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    milliseconds = milliseconds * 10 + (c - '0');
  }
  return std::chrono::milliseconds(milliseconds);
}

[[noreturn]] void failTooLarge(std::string_view what, std::size_t limit) {
  throw EventStreamTooLargeError("The event stream sent " + std::string(what) + " longer than " +
                                 std::to_string(limit) + " bytes.");
}

}  // namespace

void EventStreamParser::restart() {
  atStreamStart_ = true;
  afterCR_ = false;
  partialLine_.clear();
  data_.clear();
  eventType_.clear();
  // Discards an id read for an undispatched event, which the next empty line would otherwise
  // commit.
  idBuffer_ = lastEventId_;
}

void EventStreamParser::feed(std::string_view bytes, EventStreamSink& sink) {
  if (atStreamStart_) {
    // The BOM may itself arrive split; its bytes wait in the line buffer until it is known.
    while (!bytes.empty() && partialLine_.size() < kByteOrderMark.size() &&
           bytes.front() == kByteOrderMark[partialLine_.size()]) {
      // The buffer's length says which BOM byte is due next, so a BOM split over three pieces is
      // still matched.
      partialLine_ += bytes.front();
      bytes.remove_prefix(1);
    }
    if (partialLine_ == kByteOrderMark) {
      partialLine_.clear();
      atStreamStart_ = false;
    } else if (bytes.empty()) {
      return;
    } else {
      atStreamStart_ = false;  // not a BOM: what was held is the start of the first line
    }
  }

  while (!bytes.empty()) {
    if (afterCR_) {
      // For "data: a\r" followed by "\ndata: b", the LF is swallowed here; taken as an empty line,
      // it would dispatch the event too early.
      afterCR_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const char* begin = bytes.data();
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', bytes.size()));
    const std::size_t lfAt = lf ? static_cast<std::size_t>(lf - begin) : bytes.size();
    // Searching only up to the LF finds whichever line end comes first.
    const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', lfAt));
    const std::size_t end = cr ? static_cast<std::size_t>(cr - begin) : lfAt;
    if (end == bytes.size()) {
      if (partialLine_.size() + bytes.size() > sizeLimit_) failTooLarge("a line", sizeLimit_);
      partialLine_.append(bytes);
      return;
    }
    const std::string_view text = bytes.substr(0, end);
    const bool endsInCR = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (endsInCR) {
      if (bytes.empty()) {
        // The line is delivered at once without waiting to see whether an LF follows.
        afterCR_ = true;
      } else if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
      }
    }
    if (partialLine_.empty()) {
      if (text.size() > sizeLimit_) failTooLarge("a line", sizeLimit_);
      line(text, sink);
    } else {
      if (partialLine_.size() + text.size() > sizeLimit_) failTooLarge("a line", sizeLimit_);
      partialLine_.append(text);
      // Moved out and cleared before the line is handled, so the buffer is already empty if the
      // sink throws.
      const std::string whole = std::move(partialLine_);
      partialLine_.clear();
      line(whole, sink);
    }
    if (sink.stopped()) return;
  }
}

void EventStreamParser::line(std::string_view text, EventStreamSink& sink) {
  if (text.empty()) return dispatch(sink);
  if (text.front() == ':') return sink.comment(text.substr(1));
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return field(text, {}, sink);
  std::string_view value = text.substr(colon + 1);
  // Removes one space only: "data:  x" keeps the second.
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  field(text.substr(0, colon), value, sink);
}

void EventStreamParser::field(std::string_view name, std::string_view value, EventStreamSink& sink) {
  if (name == "data") {
    // The joining line feed counts towards the limit too.
    if (data_.size() + value.size() + 1 > sizeLimit_) failTooLarge("an event", sizeLimit_);
    data_.append(value);
    data_.push_back('\n');
  } else if (name == "event") {
    eventType_.assign(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) idBuffer_.assign(value);
  } else if (name == "retry") {
    if (const auto delay = retryDelay(value)) sink.retry(*delay);
  }
}

void EventStreamParser::dispatch(EventStreamSink& sink) {
  // Committed even when no event follows, so a block holding only an id still updates it.
  lastEventId_ = idBuffer_;
  // Empty only when no data line came: a bare "data:" leaves one line feed and dispatches an event
  // with empty text.
  if (data_.empty()) {
    eventType_.clear();
    return;
  }
  data_.pop_back();  // the line feed after the last data line
  sink.event(eventType_.empty() ? std::string_view("message") : std::string_view(eventType_), data_,
             lastEventId_);
  // Cleared after the call, since the sink was given views of both buffers.
  data_.clear();
  eventType_.clear();
}

}  // namespace tarvix
