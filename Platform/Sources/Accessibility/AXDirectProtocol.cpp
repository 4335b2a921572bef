// Frames of the direct link: numbers, texts and values in and out.
#include "Accessibility/AXDirectProtocol.h"

#include "Foundation/Text.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvix::ax_direct_protocol {
using ax_bus_protocol::ValueTag;

namespace {

// An element on the wire is its pid (4 bytes) and node (8 bytes), 12 in all; value() uses this to
// bound the count of a list.
constexpr std::size_t kElementBytes = sizeof(std::int32_t) + sizeof(std::uint64_t);

}  // namespace

// Runs over every text that crosses; both checks take whole words of ASCII at a time.
bool isSendableText(std::string_view value) {
  // NUL needs its own test because it is well-formed UTF-8.
  return value.find('\0') == std::string_view::npos && text::isValidUTF8(value);
}

bool isSendable(const AXAttributeValue& value) {
  // Of the kinds a value can hold, a string is the one checked here; the others pass as they are.
  const auto* string = std::get_if<std::string>(&value);
  return !string || isSendableText(*string);
}

// MARK: Writing

FrameWriter::FrameWriter(bool repairText) : repairText_(repairText) {
  // Four bytes are kept in front for the length, which is unknown until finish() fills them in.
  bytes_.assign(sizeof(std::uint32_t), '\0');
}

template <class T>
void FrameWriter::raw(T value) {
  char bytes[sizeof(T)];
  // Copying the object's bytes gives the machine's own order and puts no padding between fields,
  // so the reader must ask for the same types in the same sequence.
  std::memcpy(bytes, &value, sizeof(T));
  bytes_.append(bytes, sizeof(T));
}

void FrameWriter::u8(std::uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
}
void FrameWriter::u32(std::uint32_t value) {
  raw(value);
}
void FrameWriter::u64(std::uint64_t value) {
  raw(value);
}
void FrameWriter::i32(std::int32_t value) {
  raw(value);
}
void FrameWriter::i64(std::int64_t value) {
  raw(value);
}
void FrameWriter::f64(double value) {
  raw(value);
}

void FrameWriter::text(std::string_view value) {
  // The length must be that of the repaired text, since U+FFFD takes three bytes: one bad byte
  // between two ASCII letters turns 3 bytes into 5. Writing the original size would shift every
  // field after it.
  if (repairText_ && !text::isValidUTF8(value)) {
    const std::string repaired = text::replacingInvalidUTF8(value);
    u32(static_cast<std::uint32_t>(repaired.size()));
    bytes_.append(repaired);
    return;
  }
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
}

void FrameWriter::none() {
  u8(ValueTag::none);
}

void FrameWriter::value(const AXAttributeValue& value) {
  // The kind of value picks the tag, and the fields follow in the order FrameReader::value() takes
  // them; a change here needs the same change there. The last branch handles the AXValue kinds,
  // where type() picks the structure. The results of get() are dereferenced unchecked, which holds
  // as long as type() names what is stored.
  std::visit(
      [this](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, bool>) {
          u8(ValueTag::boolean);
          u8(held ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          u8(ValueTag::integer);
          i64(held);
        } else if constexpr (std::is_same_v<T, double>) {
          u8(ValueTag::real);
          f64(held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          u8(ValueTag::text);
          text(held);
        } else if constexpr (std::is_same_v<T, AXUIElement>) {
          u8(ValueTag::element);
          i32(static_cast<std::int32_t>(held.pid()));
          u64(held.id().node);
        } else if constexpr (std::is_same_v<T, std::vector<AXUIElement>>) {
          u8(ValueTag::elements);
          u32(static_cast<std::uint32_t>(held.size()));
          for (const auto& each : held) {
            i32(static_cast<std::int32_t>(each.pid()));
            u64(each.id().node);
          }
        } else {
          switch (held.type()) {
            case AXValueType::cgPoint: {
              const auto p = *held.template get<CGPoint>();
              u8(ValueTag::point);
              f64(p.x);
              f64(p.y);
              return;
            }
            case AXValueType::cgSize: {
              const auto s = *held.template get<CGSize>();
              u8(ValueTag::size);
              f64(s.width);
              f64(s.height);
              return;
            }
            case AXValueType::cgRect: {
              const auto r = *held.template get<CGRect>();
              u8(ValueTag::rect);
              f64(r.origin.x);
              f64(r.origin.y);
              f64(r.size.width);
              f64(r.size.height);
              return;
            }
            case AXValueType::cfRange: {
              const auto g = *held.template get<CFRange>();
              u8(ValueTag::range);
              i64(g.location);
              i64(g.length);
              return;
            }
            case AXValueType::axError:
              u8(ValueTag::error);
              i32(rawValue(*held.template get<AXError>()));
              return;
            case AXValueType::illegal:
              break;
          }
          // An illegal AXValue crosses as "nothing", so the frame still has a value where the
          // reader expects one.
          none();
        }
      },
      value);
}

std::string FrameWriter::finish() && {
  // The length does not count itself. A hello with a 4-byte name has 4 + 1 + 4 + 4 = 13 bytes
  // here, so 9 is written in front. The buffer is then moved out, which leaves the writer spent.
  const auto length = static_cast<std::uint32_t>(bytes_.size() - sizeof(std::uint32_t));
  std::memcpy(bytes_.data(), &length, sizeof(length));
  return std::move(bytes_);
}

// MARK: Reading

template <class T>
T FrameReader::raw() {
  // Failure sticks: after one short read, later reads return zero and take nothing. Callers can
  // thus read several fields in a row and check once at the end, but must not act on the fields
  // before that check.
  if (!ok_ || rest_.size() < sizeof(T)) {
    ok_ = false;
    return T{};
  }
  T value;
  // The field may sit at an odd offset in the payload, so it is copied out rather than read
  // through a cast pointer.
  std::memcpy(&value, rest_.data(), sizeof(T));
  rest_.remove_prefix(sizeof(T));
  return value;
}

std::uint8_t FrameReader::u8() {
  return raw<std::uint8_t>();
}
std::uint32_t FrameReader::u32() {
  return raw<std::uint32_t>();
}
std::uint64_t FrameReader::u64() {
  return raw<std::uint64_t>();
}
std::int32_t FrameReader::i32() {
  return raw<std::int32_t>();
}
std::int64_t FrameReader::i64() {
  return raw<std::int64_t>();
}
double FrameReader::f64() {
  return raw<double>();
}

std::string FrameReader::text() {
  const auto length = u32();
  // The claimed length is compared with what is left before the string is made, so a false length
  // cannot cause a large allocation.
  if (!ok_ || rest_.size() < length) {
    ok_ = false;
    return {};
  }
  std::string value(rest_.substr(0, length));
  rest_.remove_prefix(length);
  // The bytes have been consumed by now and are still returned; the cleared flag is what tells the
  // caller that they are unusable.
  if (!isSendableText(value)) ok_ = false;
  return value;
}

std::optional<AXAttributeValue> FrameReader::value(const ax_bus_protocol::ElementMaker& makeElement) {
  // An empty result does not by itself mark the frame bad: the "nothing" tag falls to the default
  // case and leaves `ok_` set. Callers that need a value therefore test the result as well as
  // complete().
  const auto tag = u8();
  if (!ok_) return std::nullopt;
  auto elementAt = [this, &makeElement]() -> std::optional<AXUIElement> {
    const auto pid = i32();
    const auto node = u64();
    if (!ok_) return std::nullopt;
    return makeElement(AXElementID{static_cast<pid_t>(pid), node});
  };
  std::optional<AXAttributeValue> value;
  switch (tag) {
    case ValueTag::boolean: {
      const auto byte = u8();
      // A byte other than 0 or 1 leaves the value empty.
      if (byte <= 1) value = AXAttributeValue(byte == 1);
      break;
    }
    case ValueTag::integer:
      value = AXAttributeValue(i64());
      break;
    case ValueTag::real:
      value = AXAttributeValue(f64());
      break;
    case ValueTag::text:
      value = AXAttributeValue(text());
      break;
    case ValueTag::point: {
      const double x = f64();
      const double y = f64();
      value = AXAttributeValue(AXValue(CGPoint{x, y}));
      break;
    }
    case ValueTag::size: {
      const double width = f64();
      const double height = f64();
      value = AXAttributeValue(AXValue(CGSize{width, height}));
      break;
    }
    case ValueTag::rect: {
      // Each field goes into a variable of its own so that the reads happen in wire order: origin
      // first, then size.
      const double x = f64();
      const double y = f64();
      const double width = f64();
      const double height = f64();
      value = AXAttributeValue(AXValue(CGRect{{x, y}, {width, height}}));
      break;
    }
    case ValueTag::range: {
      const auto location = i64();
      const auto length = i64();
      value = AXAttributeValue(AXValue(CFRange{location, length}));
      break;
    }
    case ValueTag::error:
      // A number that is no known error leaves the value empty.
      if (auto code = ax_bus_protocol::decodeError(i32())) value = AXAttributeValue(AXValue(*code));
      break;
    case ValueTag::element:
      if (auto made = elementAt()) value = AXAttributeValue(std::move(*made));
      break;
    case ValueTag::elements: {
      const auto count = u32();
      // The count is checked against the bytes that are left before memory is reserved for it.
      // With 100 bytes left, 100 / 12 = 8, so a count of 9 is turned down here.
      if (!ok_ || rest_.size() / kElementBytes < count) break;
      std::vector<AXUIElement> made;
      made.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto each = elementAt();
        // One element that is cut short or refused by `makeElement` discards the whole list, so
        // the caller does not get a shortened one.
        if (!each) return std::nullopt;
        made.push_back(std::move(*each));
      }
      value = AXAttributeValue(std::move(made));
      break;
    }
    default:
      break;
  }
  // The cases above build their value even when a field was missing and read as zero; this drops
  // such a value.
  if (!ok_) return std::nullopt;
  return value;
}

}  // namespace tarvix::ax_direct_protocol

namespace tarvix::ax_direct_protocol {
namespace {

// Reads exactly `size` bytes.
FrameRead readExactly(int socket, char* into, std::size_t size, const ReadableWait& wait) {
  std::size_t done = 0;
  while (done < size) {
    // With a `wait`, recv must not block, so that time is spent in `wait`, where the caller's
    // limit applies. Without one, it blocks until bytes come or the socket ends. A size of 0 skips
    // the loop and counts as a full read.
    const ssize_t got = ::recv(socket, into + done, size - done, wait ? MSG_DONTWAIT : 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return FrameRead::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(socket)) return FrameRead::timedOut;
      continue;
    }
    return FrameRead::closed;
  }
  return FrameRead::frame;
}

}  // namespace

FrameRead readFrame(int socket, std::string& payload, const ReadableWait& wait) {
  // A caller's answer cannot be there before the peer read the request: wait first, then take the
  // length and (for a small frame) the whole frame in one read. Each end sends one frame and then
  // waits for the other's, so a read that brings more than one frame means the framing is lost.
  if (wait && !wait(socket)) return FrameRead::timedOut;
  char first[4096];
  ssize_t got = 0;
  for (;;) {
    got = ::recv(socket, first, sizeof first, wait ? MSG_DONTWAIT : 0);
    if (got > 0) break;
    if (got == 0) return FrameRead::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameRead::closed;
    // Readiness can prove false, so the recv is tried again after another wait.
    if (!wait(socket)) return FrameRead::timedOut;
  }
  auto have = static_cast<std::size_t>(got);
  // A stream may split even the 4-byte length. With 3 bytes in hand, exactly 1 more is fetched, so
  // nothing past the length is taken at this point.
  if (have < sizeof(std::uint32_t)) {
    auto outcome = readExactly(socket, first + have, sizeof(std::uint32_t) - have, wait);
    if (outcome != FrameRead::frame) return outcome;
    have = sizeof(std::uint32_t);
  }
  std::uint32_t length = 0;
  std::memcpy(&length, first, sizeof(length));
  // The bound is tested before the payload is resized to a length the peer chose. The second test
  // finds bytes beyond the frame: 104 bytes read with a length of 100 fit exactly, 105 do not.
  if (length > maxFrameBytes || have - sizeof(length) > length) return FrameRead::tooLong;
  payload.resize(length);
  const std::size_t taken = have - sizeof(length);
  std::memcpy(payload.data(), first + sizeof(length), taken);
  // For a length of 10000 and a full first read of 4096, 4092 bytes are already copied and 5908
  // remain. For a frame that came whole, nothing remains and this returns at once.
  return readExactly(socket, payload.data() + taken, length - taken, wait);
}

bool writeFrame(int socket, std::string_view frame) {
  while (!frame.empty()) {
    // MSG_NOSIGNAL turns a departed peer into an EPIPE error instead of a SIGPIPE, which by
    // default would end the process. send may take part of the frame, so the loop goes on with the
    // rest.
    const ssize_t sent = ::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    frame.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace tarvix::ax_direct_protocol
