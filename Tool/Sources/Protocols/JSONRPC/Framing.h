// The base framing of the Language Server Protocol: each message is one header line
// "Content-Length: <n>" ended by "\r\n", an empty line, and n bytes of UTF-8 JSON.
//
// `FrameDecoder` turns a byte stream that arrives in chunks of any size (split anywhere, several
// messages in one chunk) into whole bodies. A bad header section (garbage, a missing or malformed
// Content-Length) is reported and skipped: the decoder looks for the next header and goes on, so one
// broken message never ends the stream. A declared length above the limit is another matter: no
// message that size can be sound, so the length is a lie or the stream is lost, and where the next
// header starts can no longer be known. The decoder then reports the link broken, once, and reads
// nothing more.
//
// Memory: once a header is read, the buffer is sized for its body in one step, so an accepted body
// of n bytes is held in about n bytes (no doubling, no second copy while it grows); a buffer grown
// for a large body is given back once that body has been handed out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::jsonrpc {

/// Readable bytes that follow every body a `FrameDecoder` hands out, so that a SIMD parser may read
/// past its end.
inline constexpr std::size_t kBodyPadding = 64;

/// Appends the framed form of `body` to `out`: exactly "Content-Length: <n>\r\n\r\n" then the body.
void appendFrame(std::string& out, std::string_view body);
std::string frame(std::string_view body);

class FrameDecoder {
 public:
  struct Limits {
    /// A header section longer than this without its empty line is garbage.
    std::size_t maxHeaderBytes = 8 * 1024;
    /// A larger Content-Length breaks the link: well above what the agent's link carries, low enough
    /// that a runaway peer cannot exhaust memory.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
  };
  struct Handlers {
    /// A whole body; the view lives until the handler returns and is followed by `kBodyPadding`
    /// readable bytes.
    std::function<void(std::string_view body)> onBody;
    /// A header section that was skipped, with a description of what was wrong with it: one call for
    /// each.
    std::function<void(const std::string& problem)> onError;
    /// The framing was lost: called once, with what was wrong ("a Content-Length of <n> bytes, above
    /// the limit of <m>"); every byte fed afterwards is dropped unread. Without it, `onError` hears
    /// of it.
    std::function<void(const std::string& problem)> onBroken;
  };

  FrameDecoder();
  explicit FrameDecoder(Limits limits);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  /// Consumes `bytes`, calling the handlers for every body and every bad header they complete.
  void feed(std::string_view bytes, const Handlers& handlers);
  /// Bytes held back for a message that has not arrived whole yet.
  std::size_t bufferedBytes() const;
  /// Bytes the decoder's buffer has room for: what it holds in memory.
  std::size_t bufferCapacity() const;
  /// Whether the framing was lost; the decoder reads nothing more then.
  bool isBroken() const { return broken_; }

 private:
  class Buffer;
  bool decodeOne(const Handlers& handlers);
  bool skipBadHeader(std::size_t skipTo, const std::string& problem, const Handlers& handlers);
  bool skipBadSection(std::size_t skipTo, const std::string& problem, const Handlers& handlers);
  bool breakLink(const std::string& problem, const Handlers& handlers);

  Limits limits_;
  std::unique_ptr<Buffer> buffer_;
  // Length of the body whose header has been read, while its bytes are still coming.
  std::size_t pendingBodyLength_ = 0;
  bool inBody_ = false;
  bool broken_ = false;
};

}  // namespace tarvix::jsonrpc
