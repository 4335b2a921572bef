// The binary property-list format through libplist, with a pass over the file's object table before
// libplist sees it. libplist 2.2 keeps dates in 32-bit seconds plus microseconds, so dates travel
// through it as placeholders (their index) and the pass puts the full double in or takes it out. The
// same pass refuses what would make libplist recurse without bound, expand shared objects without end
// or stop the process (a key holding NUL), and integers beyond the signed 64-bit range.
#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/PropertyList.h"
#include "Foundation/PropertyListFormats.h"
#include "Foundation/Text.h"

namespace tarvix::property_list_formats {

namespace {

// libplist copies a shared object once per reference; beyond this many nodes the file is refused.
constexpr std::uint64_t kMaxExpandedObjects = std::uint64_t{1} << 21;
// Counted from the end of the file: the trailer is the last 32 bytes.
constexpr std::size_t kTrailerSize = 32;

[[noreturn]] void fail(const std::string& message) {
  throw PropertyListError("Invalid binary property list: " + message);
}

std::uint64_t readBigEndian(std::string_view bytes, std::size_t position, std::size_t size) {
  std::uint64_t value = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bits
  // already read. Callers check the range first, and a size above 8 would push the leading bytes
  // out.
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[position + i]);
  return value;
}

double readDouble(std::string_view bytes, std::size_t position) {
  return std::bit_cast<double>(readBigEndian(bytes, position, 8));
}

void writeDouble(std::string& bytes, std::size_t position, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Fills the eight bytes from the last to the first, taking the lowest byte of the pattern each
  // time, which gives big-endian order.
  for (std::size_t i = 8; i-- > 0; bits >>= 8) bytes[position + i] = static_cast<char>(bits & 0xFF);
}

// Header "bplist00", the objects, a table of their offsets and a trailer that locates the table.
class BinaryLayout {
 public:
  explicit BinaryLayout(std::string_view bytes) : bytes_(bytes) {
    // At least 41 bytes: 8 of magic, one of object data and the trailer. It also keeps the
    // subtraction on the next line from wrapping.
    if (bytes.size() < kBinaryMagic.size() + 1 + kTrailerSize) fail("too short");
    const std::size_t trailer = bytes.size() - kTrailerSize;
    offsetSize_ = static_cast<unsigned char>(bytes[trailer + 6]);
    referenceSize_ = static_cast<unsigned char>(bytes[trailer + 7]);
    objectCount_ = readBigEndian(bytes, trailer + 8, 8);
    topObject_ = readBigEndian(bytes, trailer + 16, 8);
    tableOffset_ = readBigEndian(bytes, trailer + 24, 8);
    // Sizes above 8 would not fit the 64-bit reads, and a zero offset size would divide by zero in
    // the object count check.
    if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8) fail("bad trailer");
    if (tableOffset_ <= kBinaryMagic.size() || tableOffset_ > trailer) fail("bad offset table position");
    // Divides instead of multiplying, so a huge count cannot overflow past the check. With 10
    // bytes between table and trailer and 2-byte offsets, up to 5 objects are accepted. This also
    // bounds the vectors that dateOffsets sizes by the count.
    if (objectCount_ == 0 || objectCount_ > (trailer - tableOffset_) / offsetSize_) fail("bad object count");
    if (topObject_ >= objectCount_) fail("bad top object");
  }

  // Checks every object reachable from the top object and answers the offsets of the dates among
  // them, in ascending order.
  std::vector<std::size_t> dateOffsets() const {
    // An open object is on the current path, so meeting it again is a cycle. A closed one is
    // finished, and its height and expanded size are reused instead of walking it again.
    enum class State : std::uint8_t { unvisited, open, closed };
    // One container or scalar being visited. The walk uses its own stack in place of recursion;
    // height and expanded start at 1 for the object itself and grow as its children close.
    struct Frame {
      std::uint64_t object;
      std::vector<std::uint64_t> children;
      std::size_t next = 0;
      std::uint64_t height = 1, expanded = 1;
    };
    std::vector<State> states(objectCount_, State::unvisited);
    std::vector<std::uint64_t> heights(objectCount_), expandedSizes(objectCount_);
    std::vector<Frame> stack;
    std::vector<std::size_t> dates;

    auto open = [&](std::uint64_t object) {
      // Bounds the path being walked. It does not see the depth below shared objects that are
      // already closed; the height check further down covers those.
      if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) fail("nested too deep");
      states[object] = State::open;
      // inspect validates the object and records it if it is a date. Since each object is opened
      // once, a date referenced from several places is listed once for its entry in the object
      // table.
      stack.push_back({object, inspect(object, dates)});
    };
    auto addChild = [](Frame& parent, std::uint64_t height, std::uint64_t expanded) {
      parent.height = std::max(parent.height, height + 1);
      // Saturates one above the limit. Without that, arrays that each name the next one twice
      // would double the count at every level, and the sum could wrap back below the limit.
      parent.expanded = std::min(parent.expanded + expanded, kMaxExpandedObjects + 1);
    };

    open(topObject_);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.children.size()) {
        // Advances the index before opening the child, because open may reallocate the stack and
        // leave `frame` dangling. The loop fetches the top frame afresh each time round.
        const std::uint64_t child = frame.children[frame.next++];
        if (states[child] == State::open) fail("an object contains itself");
        if (states[child] == State::closed) {
          addChild(frame, heights[child], expandedSizes[child]);
        } else {
          open(child);
        }
        continue;
      }
      // Catches depth gained through sharing. An object of height 400 first met near the top and
      // later referenced at level 300 never makes the stack that long, yet libplist would recurse
      // about 700 levels into it.
      if (frame.height > static_cast<std::uint64_t>(kMaxDepth)) fail("nested too deep");
      if (frame.expanded > kMaxExpandedObjects) fail("too many objects");
      states[frame.object] = State::closed;
      heights[frame.object] = frame.height;
      expandedSizes[frame.object] = frame.expanded;
      // Moved out before the pop destroys the frame, as its totals still have to be added to the
      // parent, which becomes the new top.
      const Frame closed = std::move(frame);
      stack.pop_back();
      if (!stack.empty()) addChild(stack.back(), closed.height, closed.expanded);
    }
    // Ordered by position in the file, not by place in the tree, so that readBinary can number the
    // dates and compare two passes.
    std::sort(dates.begin(), dates.end());
    return dates;
  }

 private:
  std::size_t offsetOf(std::uint64_t object) const {
    // `object` must be below the object count, or this reads past the table. The constructor
    // ensures that for the top object and inspect for each reference.
    const std::uint64_t offset = readBigEndian(bytes_, tableOffset_ + object * offsetSize_, offsetSize_);
    if (offset < kBinaryMagic.size() || offset >= tableOffset_) fail("object offset out of range");
    return offset;
  }

  void require(std::uint64_t position, std::uint64_t size) const {
    // Objects must end before the offset table. Comparing against the remaining room avoids
    // computing position + size, which could overflow.
    if (position > tableOffset_ || size > tableOffset_ - position) fail("object runs past its end");
  }

  // Checks one object and answers the objects it refers to.
  std::vector<std::uint64_t> inspect(std::uint64_t object, std::vector<std::size_t>& dates) const {
    const std::size_t offset = offsetOf(object);
    const auto marker = static_cast<unsigned char>(bytes_[offset]);
    const unsigned kind = marker >> 4;
    if (marker == 0x33) {
      // Marker byte plus an eight-byte double; readBinary and writeBinary later rewrite those
      // eight bytes in place, so they must lie wholly inside the object area.
      require(offset, 9);
      dates.push_back(offset);
      return {};
    }
    if (marker == 0x14) checkWideInteger(offset);
    // Kinds 0xA and 0xC are arrays and sets, both laid out as a plain run of references; 0xD is a
    // dictionary.
    const bool array = kind == 0xA || kind == 0xC, dictionary = kind == 0xD;
    if (!array && !dictionary) return {};

    auto [count, position] = sizeAndStart(offset);
    const std::uint64_t references = dictionary ? count * 2 : count;
    // The first test rejects counts so large that doubling them wrapped around. The second bounds
    // the allocation below by the bytes really there: 6 entries with 2-byte references need 12
    // references, so 24 bytes.
    if (count > tableOffset_ || references > (tableOffset_ - position) / referenceSize_) {
      fail("container runs past its end");
    }
    std::vector<std::uint64_t> children(references);
    for (auto& child : children) {
      child = readBigEndian(bytes_, position, referenceSize_);
      if (child >= objectCount_) fail("reference out of range");
      position += referenceSize_;
    }
    if (dictionary) {
      // A dictionary stores all its key references first and then all its values, so the first
      // `count` children are the keys. They stay in the list as well and are walked like other
      // children.
      for (std::uint64_t i = 0; i < count; ++i) checkKey(children[i]);
    }
    return children;
  }

  // The element count of a container or string and where its contents start: the marker's low four
  // bits, or an integer object after the marker when they are all set.
  std::pair<std::uint64_t, std::uint64_t> sizeAndStart(std::size_t offset) const {
    const unsigned info = static_cast<unsigned char>(bytes_[offset]) & 0x0F;
    // Low bits 0 to 14 are the count itself, with the contents right after the marker.
    if (info != 0x0F) return {info, offset + 1};
    require(offset + 1, 1);
    const auto sizeMarker = static_cast<unsigned char>(bytes_[offset + 1]);
    if (sizeMarker >> 4 != 0x1 || (sizeMarker & 0x0F) > 3) fail("bad size");
    // The low bits of the size marker are a power of two. For the bytes DF 10 14, the length is 1
    // byte, the count is 0x14 = 20 and the contents start at offset + 3.
    const std::size_t sizeLength = std::size_t{1} << (sizeMarker & 0x0F);
    require(offset + 2, sizeLength);
    return {readBigEndian(bytes_, offset + 2, sizeLength), offset + 2 + sizeLength};
  }

  // libplist stops the process on a key with a NUL character in it, so such a file stops here.
  void checkKey(std::uint64_t object) const {
    const std::size_t offset = offsetOf(object);
    const unsigned kind = static_cast<unsigned char>(bytes_[offset]) >> 4;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7) fail("a key is not a string");
    const auto [count, start] = sizeAndStart(offset);
    // For UTF-16 strings (kind 6) the count is in two-byte units, not in bytes.
    const std::uint64_t unitSize = kind == 0x6 ? 2 : 1;
    // Testing the count alone first keeps the product from overflowing.
    if (count > tableOffset_ || count * unitSize > tableOffset_ - start) fail("a key runs past its end");
    for (std::uint64_t unit = start; unit < start + count * unitSize; unit += unitSize) {
      // In UTF-16 a single zero byte is normal: "A" is 00 41. A NUL there is a unit with both
      // bytes zero.
      if (bytes_[unit] == '\0' && (unitSize == 1 || bytes_[unit + 1] == '\0'))
        fail("a key holds a NUL character");
    }
  }

  // Sixteen-byte integers carry values beyond int64; those within its range are read as usual.
  void checkWideInteger(std::size_t offset) const {
    require(offset, 17);
    const std::uint64_t high = readBigEndian(bytes_, offset + 1, 8);
    const std::uint64_t low = readBigEndian(bytes_, offset + 9, 8);
    const bool negative = low >> 63;
    // The value fits if the upper half merely repeats the sign of the lower one: -1 is sixteen FF
    // bytes and passes. 2^63 has a zero upper half but the sign bit set below, so it is refused
    // rather than turned negative.
    if (high != (negative ? ~std::uint64_t{0} : 0)) fail("integer out of the 64-bit range");
  }

  std::string_view bytes_;
  unsigned offsetSize_ = 0, referenceSize_ = 0;
  std::uint64_t objectCount_ = 0, topObject_ = 0, tableOffset_ = 0;
};

// ---- libplist's tree

struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// For memory that libplist allocated with malloc and left to the caller: the iterator, the keys
// and the finished file.
struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// Builds libplist's tree from a value, one overload per kind, and appends each date to the
// caller's vector. The operators are const so that std::visit can take *this; the vector still
// grows because it is held by reference.
class ToNode {
 public:
  explicit ToNode(std::vector<double>& dates) : dates_(dates) {}

  Node operator()(bool value) const { return Node(plist_new_bool(value)); }
  Node operator()(std::int64_t value) const {
    // Negative numbers go in as their 64-bit pattern; fromNode casts the pattern back.
    return Node(plist_new_uint(static_cast<std::uint64_t>(value)));
  }
  Node operator()(double value) const { return Node(plist_new_real(value)); }
  Node operator()(const std::string& value) const { return Node(plist_new_string(value.c_str())); }
  Node operator()(const PropertyListData& value) const {
    return Node(plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  Node operator()(const PropertyListDate& value) const {
    dates_.push_back(value.secondsSinceReferenceDate);
    // The index just pushed stands in for the seconds: the third date is stored as 2.0.
    // writeBinary uses that number to find the real value.
    return Node(plist_new_date(static_cast<std::int32_t>(dates_.size() - 1), 0));
  }
  Node operator()(const PropertyListArray& array) const {
    Node node(plist_new_array());
    // release() passes ownership to the container, which frees its items along with itself.
    for (const auto& element : array) plist_array_append_item(node.get(), convert(element).release());
    return node;
  }
  Node operator()(const PropertyListDictionary& dictionary) const {
    Node node(plist_new_dict());
    for (const auto& [key, element] : dictionary) {
      plist_dict_set_item(node.get(), key.c_str(), convert(element).release());
    }
    return node;
  }

  Node convert(const PropertyList& value) const { return std::visit(*this, value.value()); }

 private:
  std::vector<double>& dates_;
};

PropertyList fromNode(plist_t node, const std::vector<double>& dates);

PropertyList fromDictionary(plist_t node, const std::vector<double>& dates) {
  PropertyListDictionary dictionary;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  // Owns the iterator from here on, since fail and fromNode below can throw.
  const std::unique_ptr<void, FreeDeleter> iteratorOwner(iterator);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, iterator, &key, &value);
    // Each step allocates a new copy of the key, freed at the end of the round.
    const std::unique_ptr<char, FreeDeleter> keyOwner(key);
    if (!value) break;
    const std::string text = key ? key : "";
    if (!text::isValidUTF8(text)) fail("a key is not UTF-8");
    // emplace leaves the first entry alone and reports the second, so a repeated key is an error
    // instead of a silent choice between two values.
    if (!dictionary.emplace(text, fromNode(value, dates)).second) fail("duplicate key \"" + text + "\"");
  }
  return dictionary;
}

PropertyList fromNode(plist_t node, const std::vector<double>& dates) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return static_cast<std::int64_t>(value);  // libplist hands the signed 64-bit pattern back as is
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // Uses the length libplist reports rather than stopping at a NUL, so a string value (unlike
      // a key) may hold one when read.
      std::string value(text ? text : "", text ? length : 0);
      if (!text::isValidUTF8(value)) fail("a string is not UTF-8");
      return value;
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      return bytes ? PropertyListData(bytes, bytes + length) : PropertyListData{};
    }
    case PLIST_DATE: {
      std::int32_t index = -1, microseconds = -1;
      plist_get_date_val(node, &index, &microseconds);
      // The stored number must be one of the placeholders that readBinary wrote: a whole number
      // within the range of `dates`.
      if (index < 0 || static_cast<std::size_t>(index) >= dates.size() || microseconds != 0) fail("bad date");
      return PropertyListDate{dates[static_cast<std::size_t>(index)]};
    }
    case PLIST_ARRAY: {
      PropertyListArray array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i)
        array.push_back(fromNode(plist_array_get_item(node, i), dates));
      return array;
    }
    case PLIST_DICT:
      return fromDictionary(node, dates);
    default:
      // Kinds that PropertyList has no alternative for, such as a UID, are refused.
      fail("unsupported kind of value");
  }
}

}  // namespace

PropertyList readBinary(std::string_view bytes) {
  // libplist takes the length as 32 bits; a larger size would be cut off by the cast below.
  if (bytes.size() > UINT32_MAX) fail("larger than 4 GiB");
  // A private copy, because the dates are overwritten in place before libplist reads it.
  std::string copy(bytes);
  const std::vector<std::size_t> offsets = BinaryLayout(copy).dateOffsets();
  std::vector<double> dates;
  for (const std::size_t offset : offsets) {
    // Skips the marker byte, keeps the real double and writes its index over it: the dates at the
    // two lowest offsets become 0.0 and 1.0.
    dates.push_back(readDouble(copy, offset + 1));
    writeDouble(copy, offset + 1, static_cast<double>(dates.size() - 1));
  }
  // The checks once more on what libplist will read: in a damaged file a date may lie over another
  // object, and its placeholder would change that object.
  if (!offsets.empty()) {
    if (BinaryLayout(copy).dateOffsets() != offsets) fail("objects overlap");
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // Also catches two table entries for the same or overlapping date bytes. With one offset
      // listed twice, index 1 is written over index 0, and the check for 0 fails.
      if (readDouble(copy, offsets[i] + 1) != static_cast<double>(i)) fail("objects overlap");
    }
  }
  plist_t root = nullptr;
  plist_from_bin(copy.data(), static_cast<std::uint32_t>(copy.size()), &root);
  // Takes ownership before the null test, so the tree is freed on each way out, including a throw
  // from fromNode.
  const Node owner(root);
  if (!root) fail("libplist could not read it");
  return fromNode(root, dates);
}

std::string writeBinary(const PropertyList& value) {
  std::vector<double> dates;
  const Node root = ToNode(dates).convert(value);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  const std::unique_ptr<char, FreeDeleter> owner(bytes);
  if (!bytes || length == 0) throw PropertyListError("Cannot write the property list as binary");
  std::string out(bytes, length);
  // The objects in the file need not be in the order in which ToNode met the dates, so the number
  // stored in each date, not its position, picks the real value.
  for (const std::size_t offset : BinaryLayout(out).dateOffsets()) {
    const double index = readDouble(out, offset + 1);
    // Written as a negated range so that NaN fails too. The floor comparison refuses a number with
    // a fraction, which would otherwise be truncated to some other date's index.
    if (!(index >= 0 && index < static_cast<double>(dates.size())) || index != std::floor(index)) {
      throw PropertyListError("Cannot write the property list as binary: libplist changed a date");
    }
    // Same eight bytes, new content: offsets and sizes in the file stay valid.
    writeDouble(out, offset + 1, dates[static_cast<std::size_t>(index)]);
  }
  return out;
}

}  // namespace tarvix::property_list_formats
