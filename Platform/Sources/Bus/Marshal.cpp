// Values into sd-bus messages and back, container by container.
#include "Bus/Marshal.h"

#include "Foundation/Text.h"

#include <algorithm>
#include <cstring>

namespace tarvix::bus::detail {
namespace {

// Carries trees of values into sd-bus messages and back by recursion over containers. Appending
// visits each value and opens, fills and closes containers on the way, handing back the first
// negative errno; reading peeks at the next type, enters containers and builds values until the
// end, throwing BusError on failure. Both sides rely on the message's own cursor, so every open or
// enter needs its close or exit in strict nesting order. A separate pass finds strings the bus
// would refuse and rebuilds only the values around them.
int appendValue(sd_bus_message* message, const Value& value);

// `T` must have exactly the width sd-bus expects for `type`, since only an untyped address is
// passed on. Strings do not come through here: sd-bus wants the character pointer itself, not the
// address of one.
template <class T>
int appendBasic(sd_bus_message* message, char type, const T& value) {
  return sd_bus_message_append_basic(message, type, &value);
}

struct Appender {
  sd_bus_message* message;

  int operator()(bool value) const {
    // sd-bus reads a 'b' through an `int` pointer, so the address of a one-byte `bool` would make
    // it read past the value.
    int flag = value ? 1 : 0;
    return appendBasic(message, 'b', flag);
  }
  int operator()(std::uint8_t value) const { return appendBasic(message, 'y', value); }
  int operator()(std::int16_t value) const { return appendBasic(message, 'n', value); }
  int operator()(std::uint16_t value) const { return appendBasic(message, 'q', value); }
  int operator()(std::int32_t value) const { return appendBasic(message, 'i', value); }
  int operator()(std::uint32_t value) const { return appendBasic(message, 'u', value); }
  int operator()(std::int64_t value) const { return appendBasic(message, 'x', value); }
  int operator()(std::uint64_t value) const { return appendBasic(message, 't', value); }
  int operator()(double value) const { return appendBasic(message, 'd', value); }
  int operator()(const std::string& value) const {
    // A C string ends at its first NUL, so "a\0b" would travel as "a"; `isBusText` refuses such
    // text for that reason.
    return sd_bus_message_append_basic(message, 's', value.c_str());
  }
  int operator()(const ObjectPath& value) const {
    return sd_bus_message_append_basic(message, 'o', value.value.c_str());
  }
  int operator()(const Signature& value) const {
    return sd_bus_message_append_basic(message, 'g', value.value.c_str());
  }
  int operator()(const Bytes& value) const {
    return sd_bus_message_append_array(message, 'y', value.data(), value.size());
  }
  int operator()(const Array& array) const {
    // The stored element signature is used rather than the first element's, so an empty array can
    // still be opened with its type. After a failed element the container stays open, and the
    // message can no longer be sent.
    int r = sd_bus_message_open_container(message, 'a', array.elementSignature.c_str());
    for (std::size_t i = 0; r >= 0 && i < array.elements.size(); ++i)
      r = appendValue(message, array.elements[i]);
    return r < 0 ? r : sd_bus_message_close_container(message);
  }
  int operator()(const Struct& record) const {
    std::string contents;
    // sd-bus takes the contents without their brackets: a dict entry of a string and a variant
    // opens as 'e' with "sv", not "{sv}".
    for (const auto& field : record.fields) contents += field.signature();
    int r = sd_bus_message_open_container(message, record.isDictEntry ? 'e' : 'r', contents.c_str());
    for (std::size_t i = 0; r >= 0 && i < record.fields.size(); ++i)
      r = appendValue(message, record.fields[i]);
    return r < 0 ? r : sd_bus_message_close_container(message);
  }
  int operator()(const Variant& variant) const {
    // An empty variant has no signature to open the container with. The errno matches what sd-bus
    // itself returns for bad arguments, so `errorFromErrno` names it InvalidArgs.
    if (!variant.value) return -EINVAL;
    int r = sd_bus_message_open_container(message, 'v', variant.value->signature().c_str());
    if (r >= 0) r = appendValue(message, *variant.value);
    return r < 0 ? r : sd_bus_message_close_container(message);
  }
};

int appendValue(sd_bus_message* message, const Value& value) {
  return std::visit(Appender{message}, value.storage());
}

[[noreturn]] void malformed(int r) {
  throw errorFromErrno(r, "Cannot read the message");
}

// Only negative results are errors. Zero passes, because for a peek it means the end, which
// `readUntilEnd` tests for itself.
void check(int r) {
  if (r < 0) malformed(r);
}

template <class T>
Value readBasic(sd_bus_message* message, char type) {
  T value{};
  check(sd_bus_message_read_basic(message, type, &value));
  // The alternative follows from `T` alone, so a 'q' comes back as a `uint16_t` and keeps its
  // D-Bus type when sent on.
  return Value(value);
}

Value readString(sd_bus_message* message, char type) {
  const char* text = nullptr;
  check(sd_bus_message_read_basic(message, type, &text));
  // The pointer leads into the message's memory, so the text is copied to outlive the message.
  std::string value = text ? text : "";
  // Paths and signatures get their own types; as plain strings their signature would turn into
  // "s".
  if (type == 'o') return Value(ObjectPath{std::move(value)});
  if (type == 'g') return Value(Signature{std::move(value)});
  return Value(std::move(value));
}

Value readValue(sd_bus_message* message, char type, const char* contents);

// Reads the values of the container just entered until its end.
std::vector<Value> readUntilEnd(sd_bus_message* message) {
  std::vector<Value> values;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    // Zero means the end of the current container, or of the whole message at the top level, which
    // lets `readArguments` share this loop.
    int r = sd_bus_message_peek_type(message, &type, &contents);
    check(r);
    if (r == 0) return values;
    values.push_back(readValue(message, type, contents));
  }
}

Value readContainer(sd_bus_message* message, char type, const char* contents) {
  // The order matters: sd-bus lets a container be left only once all of it is read, which
  // `readUntilEnd` ensures. For "a{sv}" this enters 'a' with "{sv}", then each element arrives as
  // 'e' with "sv" and comes through here again.
  check(sd_bus_message_enter_container(message, type, contents));
  std::vector<Value> inner = readUntilEnd(message);
  check(sd_bus_message_exit_container(message));
  // `contents` is the element type, kept so that an array without elements does not lose it.
  if (type == 'a') return Value(Array{contents, std::move(inner)});
  if (type == 'v') {
    if (inner.size() != 1) throw BusError(errors::invalidArgs, "A variant holds exactly one value.");
    return Value(makeVariant(std::move(inner.front())));
  }
  return Value(Struct{std::move(inner), type == 'e'});
}

Value readValue(sd_bus_message* message, char type, const char* contents) {
  switch (type) {
    case 'b': {
      // sd-bus writes a boolean as an `int`, so reading it straight into a `bool` would overrun
      // it.
      int flag = 0;
      check(sd_bus_message_read_basic(message, 'b', &flag));
      return Value(flag != 0);
    }
    case 'y':
      return readBasic<std::uint8_t>(message, 'y');
    case 'n':
      return readBasic<std::int16_t>(message, 'n');
    case 'q':
      return readBasic<std::uint16_t>(message, 'q');
    case 'i':
      return readBasic<std::int32_t>(message, 'i');
    case 'u':
      return readBasic<std::uint32_t>(message, 'u');
    case 'x':
      return readBasic<std::int64_t>(message, 'x');
    case 't':
      return readBasic<std::uint64_t>(message, 't');
    case 'd':
      return readBasic<double>(message, 'd');
    case 's':
    case 'o':
    case 'g':
      return readString(message, type);
    case 'a':
      // Bytes are taken as one block and copied out of the message. This must come before the
      // general array case, which would build one `Value` per byte and yield an `Array` instead of
      // `Bytes`.
      if (contents && std::strcmp(contents, "y") == 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read_array(message, 'y', &data, &size));
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return Value(Bytes(bytes, bytes + size));
      }
      return readContainer(message, type, contents);
    case 'r':
    case 'e':
    case 'v':
      return readContainer(message, type, contents);
    // File descriptors ('h') end here: the signature grammar accepts them, but no alternative of
    // `Value` holds one.
    default:
      throw BusError(errors::invalidArgs,
                     std::string("The bus layer does not carry values of type '") + type + "'.");
  }
}

constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

// The length of the noncharacter that starts at `i` of well-formed UTF-8, or 0: EF B7 90..AF is
// U+FDD0..U+FDEF, EF BF BE/BF is U+FFFE/U+FFFF, and F0..F4 xF BF BE/BF is U+nFFFE/U+nFFFF.
std::size_t noncharacterAt(std::string_view text, std::size_t i) {
  // The cast is needed where `char` is signed: there 0xEF would be negative and never match.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (byte(0) == 0xEF && i + 2 < text.size()) {
    const bool reserved = byte(1) == 0xB7 && byte(2) >= 0x90 && byte(2) <= 0xAF;
    const bool planeEnd = byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF);
    return reserved || planeEnd ? 3 : 0;
  }
  if (byte(0) >= 0xF0 && byte(0) <= 0xF4 && i + 3 < text.size()) {
    // The low four bits of the second byte, all set, with BF and BE or BF after it, make the last
    // 16 bits FFFE or FFFF. F0 9F BF BE, for instance, is U+1FFFE.
    const bool planeEnd = (byte(1) & 0x0F) == 0x0F && byte(2) == 0xBF && (byte(3) == 0xBE || byte(3) == 0xBF);
    return planeEnd ? 4 : 0;
  }
  return 0;
}

bool hasNoncharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // No noncharacter starts below 0xEF, so most bytes cost one comparison. Continuation bytes end
    // at 0xBF, so stepping bytewise cannot match in the middle of a character.
    if (static_cast<unsigned char>(text[i]) >= 0xEF && noncharacterAt(text, i) > 0) return true;
  }
  return false;
}

// Validity is tested first because `noncharacterAt` expects well-formed text.
bool needsRepair(std::string_view text) {
  return !text::isValidUTF8(text) || hasNoncharacter(text);
}

bool hasInvalidText(const Value& value);

// Looks at strings only, through all nesting. Object paths and signatures fall to the template and
// count as fine, so a bad one is left for `validate` to refuse.
struct InvalidTextFinder {
  bool operator()(const std::string& value) const { return needsRepair(value); }
  bool operator()(const Array& array) const { return any(array.elements); }
  bool operator()(const Struct& record) const { return any(record.fields); }
  bool operator()(const Variant& variant) const { return variant.value && hasInvalidText(*variant.value); }
  template <class T>
  bool operator()(const T&) const {
    return false;
  }
  static bool any(const std::vector<Value>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](const Value& value) { return hasInvalidText(value); });
  }
};

bool hasInvalidText(const Value& value) {
  return std::visit(InvalidTextFinder{}, value.storage());
}

Value withValidText(const Value& value);

// Rebuilds only what holds an ill-formed string; called for values that do.
struct TextRepair {
  Value operator()(const std::string& value) const { return Value(validText(value)); }
  Value operator()(const Array& array) const {
    return Value(Array{array.elementSignature, repaired(array.elements)});
  }
  Value operator()(const Struct& record) const {
    return Value(Struct{repaired(record.fields), record.isDictEntry});
  }
  // The dereference relies on callers asking `hasInvalidText` first, which is false for an empty
  // variant. A new value is built, so other variants sharing the old one do not change.
  Value operator()(const Variant& variant) const { return Value(makeVariant(withValidText(*variant.value))); }
  // `std::visit` needs an overload for every alternative, even those that never hold text to mend.
  template <class T>
  Value operator()(const T& value) const {
    return Value(value);
  }
  static std::vector<Value> repaired(const std::vector<Value>& values) {
    std::vector<Value> result;
    result.reserve(values.size());
    // Types never change in a repair, so the array's element signature still fits the result.
    for (const auto& value : values) result.push_back(hasInvalidText(value) ? withValidText(value) : value);
    return result;
  }
};

Value withValidText(const Value& value) {
  return std::visit(TextRepair{}, value.storage());
}

}  // namespace

void makeTextValid(Arguments& arguments) {
  for (auto& argument : arguments) {
    if (hasInvalidText(argument)) argument = withValidText(argument);
  }
}

bool isBusText(std::string_view text) {
  // NUL is valid UTF-8, so it needs its own search.
  return text.find('\0') == std::string_view::npos && !needsRepair(text);
}

std::string validText(std::string text) {
  if (!needsRepair(text)) return text;
  // Ill-formed bytes go first, so that the loop can rely on whole characters. The replacement, EF
  // BF BD, is not a noncharacter itself and is not replaced again.
  std::string wellFormed = text::replacingInvalidUTF8(text);
  std::string result;
  result.reserve(wellFormed.size());
  for (std::size_t i = 0; i < wellFormed.size();) {
    // In "a", EF BF BF, "b", the letter is copied, three bytes are found at 1 and replaced, and
    // the loop goes on at 4 with "b". A four-byte noncharacter shrinks to three, so the reserved
    // size suffices.
    const std::size_t length = noncharacterAt(wellFormed, i);
    if (length > 0) {
      result += replacementCharacter;
      i += length;
    } else {
      result += wellFormed[i++];
    }
  }
  return result;
}

int appendArguments(sd_bus_message* message, const Arguments& arguments) {
  for (const auto& argument : arguments) {
    // Stops at the first failure, with the earlier arguments already in the message.
    if (int r = appendValue(message, argument); r < 0) return r;
  }
  return 0;
}

Arguments readArguments(sd_bus_message* message) {
  return readUntilEnd(message);
}

BusError errorFromErrno(int negativeErrno, const std::string& context) {
  // A lost connection gets its own name so that callers can tell it from a refused call. -EINVAL
  // with the context "Cannot read the message" gives InvalidArgs and "Cannot read the message:
  // Invalid argument."
  const char* name = negativeErrno == -ENOTCONN || negativeErrno == -ECONNRESET ? errors::disconnected
                     : negativeErrno == -EINVAL                                 ? errors::invalidArgs
                                                                                : errors::failed;
  return BusError(name, context + ": " + std::strerror(-negativeErrno) + ".");
}

BusError errorFromBusError(const sd_bus_error* error) {
  // A null error, or one lacking a name or message, still gives a complete BusError.
  std::string name = error && error->name ? error->name : errors::failed;
  std::string message = error && error->message ? error->message : "The call failed.";
  return BusError(std::move(name), message);
}

}  // namespace tarvix::bus::detail
