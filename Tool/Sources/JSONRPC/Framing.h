// The base framing of the Language Server Protocol: each message is one header line
// "Content-Length: <n>" ended by "\r\n", an empty line, and n bytes of UTF-8 JSON.
//
// `FrameDecoder` turns a byte stream that arrives in chunks of any size (split anywhere, several
// messages in one chunk) into whole bodies. A bad header section (garbage, a missing, malformed or
// oversized Content-Length) is reported and skipped: the decoder looks for the next header and goes on,
// so one broken message never ends the stream.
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
    /// A larger Content-Length is refused as malformed.
    std::size_t maxBodyBytes = 512 * 1024 * 1024;
  };
  struct Handlers {
    /// A whole body; the view lives until the handler returns and is followed by `kBodyPadding`
    /// readable bytes.
    std::function<void(std::string_view body)> onBody;
    /// A header section that was skipped, with a description of what was wrong with it.
    std::function<void(const std::string& problem)> onError;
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

 private:
  class Buffer;
  bool decodeOne(const Handlers& handlers);
  bool skipBadHeader(std::size_t skipTo, const std::string& problem, const Handlers& handlers);
  bool skipBadSection(std::size_t skipTo, const std::string& problem, const Handlers& handlers);

  Limits limits_;
  std::unique_ptr<Buffer> buffer_;
  // Length of the body whose header has been read, while its bytes are still coming.
  std::size_t pendingBodyLength_ = 0;
  bool inBody_ = false;
};

}  // namespace tarvix::jsonrpc
