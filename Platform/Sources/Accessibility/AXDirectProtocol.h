// What crosses the direct link between a reader and a publisher: once the bus has introduced them
// (the publisher names its link's address with the bus method "DirectLink", see AXBusProtocol.h), the
// attribute calls travel over a Unix stream socket between the two processes, without the daemon in
// between. Shared by the publishing side (AXDirectService) and the reading side (AXDirectLink).
//
// Every message is a frame: its length (u32) and then its bytes, numbers in the machine's own order
// (both ends are processes of one machine). A frame longer than `maxFrameBytes` means the framing is
// lost: the link ends.
//
//   hello     u8 'H', s reader's unique bus name          -> i code
//   copy      u8 'c', t node, s attribute, t known version -> i code, t sent, t version, u8 unchanged, [v
//   value] several   u8 'm', t node, u count, s..., u options     -> i code, t sent, u count, v... param u8
//   'p', t node, s attribute, v parameter     -> i code, t sent, v value settable  u8 'q', t node, s
//   attribute                  -> i code, t sent, u8 settable set       u8 's', t node, s attribute, v value
//   -> i code, t sent action    u8 'a', t node, s action                     -> i code, t sent
//
// `s` is a u32 length and UTF-8 bytes; `v` is a value: a tag (the tags of AXBusProtocol.h) and its
// fields ('n' nothing, 'b' u8, 'x' i64, 'd' f64, 's' s, 'p' and 'z' two f64, 'r' four f64, 'g' two
// i64, 'e' i32, 'u' i32 pid and t node, 'a' u count and that many (i32, t)). `sent` is how many
// notifications the publisher had sent the reader (as bus signals) when it answered, so that the
// reader hands them out before the answer. A copy that names the version the reader holds ("the value,
// unless still version v") is answered "unchanged" while the attribute has that version; version 0
// is no version.
//
// A value answered with a failure code is 'n'; a failed read of several attributes has no values. The
// hello is answered `apiDisabled` for a reader of another user, which then gets nothing else.
#pragma once

#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/AXUIElement.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::ax_direct_protocol {

/// The bus method of the publication that answers the link's address: () -> s.
inline constexpr char linkMethod[] = "DirectLink";
inline constexpr std::uint32_t maxFrameBytes = 256U << 20;

enum class Request : std::uint8_t {
  hello = 'H',
  copy = 'c',
  copyMultiple = 'm',
  copyParameterized = 'p',
  isSettable = 'q',
  set = 's',
  perform = 'a',
};

/// Builds one frame.
class FrameWriter {
 public:
  /// `repairText`: ill-formed UTF-8 in the texts written becomes U+FFFD (a publisher's answers, as
  /// the bus repairs them); otherwise texts are written as they are (the reader checks its own).
  explicit FrameWriter(bool repairText = false);

  void u8(std::uint8_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void i32(std::int32_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void text(std::string_view value);
  void value(const AXAttributeValue& value);
  void none();

  /// The frame, its length in front.
  std::string finish() &&;

 private:
  template <class T>
  void raw(T value);
  std::string bytes_;
  bool repairText_;
};

/// Reads one frame's bytes. A read past the end, a text that is not UTF-8 (or holds a NUL) or a
/// malformed value marks the frame bad; `complete()` tells at the end.
class FrameReader {
 public:
  explicit FrameReader(std::string_view payload) : rest_(payload) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32();
  std::int64_t i64();
  double f64();
  std::string text();
  /// None when malformed (or `makeElement` refused an element in it); 'n' reads as none too.
  std::optional<AXAttributeValue> value(const ax_bus_protocol::ElementMaker& makeElement);

  bool ok() const { return ok_; }
  /// Whether every read found what it asked for and nothing is left over.
  bool complete() const { return ok_ && rest_.empty(); }

 private:
  template <class T>
  T raw();
  std::string_view rest_;
  bool ok_ = true;
};

/// Whether every text in `value` can cross (UTF-8 without NUL): the bus's rule for what a caller
/// sends, kept on the link.
bool isSendable(const AXAttributeValue& value);
bool isSendableText(std::string_view text);

}  // namespace tarvix::ax_direct_protocol

namespace tarvix::ax_direct_protocol {

/// How reading a frame from a socket ended.
enum class FrameRead { frame, closed, tooLong, timedOut };

/// Waits until the socket is readable; false when the caller's time is up first.
using ReadableWait = std::function<bool(int socket)>;

/// Reads one frame's bytes (without its length) into `payload`. `wait` (none: block) is asked
/// first and before each read that would block. A socket that ends or fails reads as `closed`; a frame
/// over the bound, or bytes beyond the frame (the peer sent two at once), as `tooLong`.
FrameRead readFrame(int socket, std::string& payload, const ReadableWait& wait = {});
/// Writes the whole frame; false when the socket failed (the peer left).
bool writeFrame(int socket, std::string_view frame);

}  // namespace tarvix::ax_direct_protocol
