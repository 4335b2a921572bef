#include "JSONRPC/Framing.h"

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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct HeaderSection {
  std::size_t contentLength = 0;
  std::string problem;  // empty when the section is sound
  bool garbage = false;  // no Content-Length header at all: the next one may hide inside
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
    if (!equalsIgnoringCase(trim(line.substr(0, colon)), kContentLength)) continue;
    const auto value = trim(line.substr(colon + 1));
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return {0, "a Content-Length that is not a decimal number: \"" + std::string(value) + "\""};
    }
    if (length > maxBodyBytes) return {0, "a Content-Length of " + std::string(value) + " bytes, above the limit"};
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
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  void makeRoom(std::size_t extra) {
    const auto size = end_ - begin_;
    if (size + extra <= capacity_ && begin_ >= size) {
      std::memmove(data_, data_ + begin_, size);
    } else {
      const auto capacity = std::max({capacity_ * 2, size + extra, std::size_t{64 * 1024}});
      auto* data = new char[capacity + kBodyPadding]();
      if (size) std::memcpy(data, data_ + begin_, size);
      delete[] data_;
      data_ = data;
      capacity_ = capacity;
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

std::size_t FrameDecoder::bufferedBytes() const { return buffer_->view().size(); }

void FrameDecoder::feed(std::string_view bytes, const Handlers& handlers) {
  buffer_->append(bytes);
  while (decodeOne(handlers)) {
  }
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
  if (!header.problem.empty()) {
    // A sound section with bad values is dropped whole; garbage may hide the next header inside it.
    const auto skipTo = headerEnd + kHeaderEnd.size();
    return header.garbage ? skipBadHeader(skipTo, header.problem, handlers)
                          : skipBadSection(skipTo, header.problem, handlers);
  }
  buffer_->consume(headerEnd + kHeaderEnd.size());
  pendingBodyLength_ = header.contentLength;
  inBody_ = true;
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
