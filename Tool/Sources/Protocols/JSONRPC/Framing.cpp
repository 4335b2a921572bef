#include "JSONRPC/Framing.h"

#include "Foundation/Text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarvix::jsonrpc {
namespace {

constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct HeaderSection {
  std::size_t contentLength = 0;
  std::string problem;   // empty when the section is sound
  bool garbage = false;  // no Content-Length header at all: the next one may hide inside
  bool tooLong = false;  // a length above the limit: the framing cannot be trusted any more
};

HeaderSection parseHeaderSection(std::string_view section, std::size_t maxBodyBytes) {
  HeaderSection result;
  bool found = false;
  while (!section.empty()) {
    const auto lineEnd = section.find("\r\n");
    const auto line = section.substr(0, lineEnd);
    section = lineEnd == std::string_view::npos ? std::string_view() : section.substr(lineEnd + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {0, "a header line without a colon", true};
    if (!text::equalsIgnoringASCIICase(trim(line.substr(0, colon)), kContentLength)) continue;
    const auto value = trim(line.substr(colon + 1));
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    const bool allDigits = !value.empty() && end == value.data() + value.size();
    // Digits too many for a size are a length above any limit, not a malformed one.
    if (allDigits &&
        (error == std::errc::result_out_of_range || (error == std::errc() && length > maxBodyBytes))) {
      return {0,
              "a Content-Length of " + std::string(value) + " bytes, above the limit of " +
                  std::to_string(maxBodyBytes),
              false, true};
    }
    if (!allDigits || error != std::errc()) {
      return {0, "a Content-Length that is not a decimal number: \"" + std::string(value) + "\""};
    }
    if (found && length != result.contentLength) return {0, "two different Content-Length headers"};
    result.contentLength = length;
    found = true;
  }
  if (!found) return {0, "a header section without Content-Length", true};
  return result;
}

}  // namespace

void appendFrame(std::string& out, std::string_view body) {
  char digits[24];
  const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), body.size());
  out.reserve(out.size() + body.size() + 40);
  out.append(kContentLength).append(": ").append(digits, end).append(kHeaderEnd).append(body);
}

std::string frame(std::string_view body) {
  std::string out;
  appendFrame(out, body);
  return out;
}

// Bytes waiting to be decoded, always followed by `kBodyPadding` readable bytes. Consumed bytes are
// dropped lazily so that a body that arrives in many chunks is copied once, not once per chunk.
class FrameDecoder::Buffer {
 public:
  ~Buffer() { delete[] data_; }

  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }

  void append(std::string_view bytes) {
    if (end_ + bytes.size() > capacity_) makeRoom(bytes.size());
    std::memcpy(data_ + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ != end_) return;
    begin_ = end_ = 0;
    if (capacity_ > kRetainedCapacity) release();
  }

  /// Makes room for `size` bytes in all, what is held included, in one step: the size and one chunk
  /// more, so that the next message's start seldom has to be moved down.
  void reserve(std::size_t size) {
    const auto held = end_ - begin_;
    if (size <= held || begin_ + size <= capacity_) return;
    if (size <= capacity_) {
      std::memmove(data_, data_ + begin_, held);
    } else {
      reallocate(size + kMinimumCapacity);
    }
    begin_ = 0;
    end_ = held;
  }

  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kMinimumCapacity = 64 * 1024;
  // Room kept between messages; a buffer grown past it for one large body is given back.
  static constexpr std::size_t kRetainedCapacity = 1024 * 1024;

  void release() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
  }

  void reallocate(std::size_t capacity) {
    const auto held = end_ - begin_;
    auto* data = new char[capacity + kBodyPadding]();
    if (held) std::memcpy(data, data_ + begin_, held);
    delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }

  void makeRoom(std::size_t extra) {
    const auto size = end_ - begin_;
    if (size + extra <= capacity_ && begin_ >= size) {
      std::memmove(data_, data_ + begin_, size);
    } else {
      reallocate(std::max({capacity_ * 2, size + extra, kMinimumCapacity}));
    }
    begin_ = 0;
    end_ = size;
  }

  char* data_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t capacity_ = 0;
};

FrameDecoder::FrameDecoder() : FrameDecoder(Limits{}) {}
FrameDecoder::FrameDecoder(Limits limits) : limits_(limits), buffer_(std::make_unique<Buffer>()) {}
FrameDecoder::~FrameDecoder() = default;

std::size_t FrameDecoder::bufferedBytes() const {
  return buffer_->view().size();
}

std::size_t FrameDecoder::bufferCapacity() const {
  return buffer_->capacity();
}

void FrameDecoder::feed(std::string_view bytes, const Handlers& handlers) {
  while (!bytes.empty() && !broken_) {
    // A body takes only its own bytes, so the buffer sized for it never has to grow for the start
    // of the next message; the rest follows once the body has been handed out.
    auto take = bytes.size();
    if (inBody_) take = std::min(take, pendingBodyLength_ - bufferedBytes());
    buffer_->append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    while (!broken_ && decodeOne(handlers)) {
    }
  }
}

// Past a lying length there is no telling where the next message starts: skipping the declared bytes
// would swallow every later message, and looking for the next header would decode a body's inside.
bool FrameDecoder::breakLink(const std::string& problem, const Handlers& handlers) {
  broken_ = true;
  buffer_->consume(buffer_->view().size());
  if (handlers.onBroken) {
    handlers.onBroken(problem);
  } else if (handlers.onError) {
    handlers.onError("The framing broke at " + problem + ".");
  }
  return false;
}

// Decodes the next header or body when it is complete; returns whether it made progress.
bool FrameDecoder::decodeOne(const Handlers& handlers) {
  const auto pending = buffer_->view();
  if (inBody_) {
    if (pending.size() < pendingBodyLength_) return false;
    inBody_ = false;
    if (handlers.onBody) handlers.onBody(pending.substr(0, pendingBodyLength_));
    buffer_->consume(pendingBodyLength_);
    return true;
  }
  if (pending.empty()) return false;
  const auto headerEnd = pending.find(kHeaderEnd);
  if (headerEnd == std::string_view::npos) {
    if (pending.size() <= limits_.maxHeaderBytes) return false;
    return skipBadHeader(std::string_view::npos, "a header section longer than the limit", handlers);
  }
  if (headerEnd > limits_.maxHeaderBytes) {
    return skipBadHeader(headerEnd + kHeaderEnd.size(), "a header section longer than the limit", handlers);
  }
  const auto header = parseHeaderSection(pending.substr(0, headerEnd), limits_.maxBodyBytes);
  if (header.tooLong) return breakLink(header.problem, handlers);
  if (!header.problem.empty()) {
    // A sound section with bad values is dropped whole; garbage may hide the next header inside it.
    const auto skipTo = headerEnd + kHeaderEnd.size();
    return header.garbage ? skipBadHeader(skipTo, header.problem, handlers)
                          : skipBadSection(skipTo, header.problem, handlers);
  }
  buffer_->consume(headerEnd + kHeaderEnd.size());
  pendingBodyLength_ = header.contentLength;
  inBody_ = true;
  buffer_->reserve(pendingBodyLength_);
  return true;
}

// Drops a bad header section and resumes at the next "Content-Length" in the buffer, which may lie
// inside the section (garbage before a sound header) or after it. Without one, everything up to
// `skipTo` goes; without an end of the section (npos), all but a tail that may be the start of a
// header still arriving.
bool FrameDecoder::skipBadSection(std::size_t skipTo, const std::string& problem, const Handlers& handlers) {
  if (handlers.onError) handlers.onError("Skipped " + problem + ".");
  buffer_->consume(skipTo);
  return true;
}

bool FrameDecoder::skipBadHeader(std::size_t skipTo, const std::string& problem, const Handlers& handlers) {
  if (handlers.onError) handlers.onError("Skipped " + problem + ".");
  const auto pending = buffer_->view();
  const auto next = pending.find(kContentLength, 1);
  if (next != std::string_view::npos) {
    buffer_->consume(next);
    return true;
  }
  if (skipTo <= pending.size()) {
    buffer_->consume(skipTo);
    return true;
  }
  const auto tail = std::min(pending.size(), kContentLength.size() - 1);
  buffer_->consume(pending.size() - tail);
  return true;
}

}  // namespace tarvix::jsonrpc
