// Signatures of values, the signature grammar and the checks that run before anything is sent.
#include "Bus/Value.h"

#include "Bus/Marshal.h"

#include <systemd/sd-bus.h>

namespace tarvix::bus {
namespace {

// D-Bus limits: 32 nested arrays, 32 nested structs, 64 in total (variants count as structs).
constexpr int maximumArrayDepth = 32;
constexpr int maximumStructDepth = 32;

// 'v' is left out because this list also decides what may be a dict entry's key, which must be
// basic.
constexpr std::string_view basicTypes = "ybnqiuxtdsogh";
// Indexed by the position in `Value::Storage`, so both lists must keep the same order; a new
// alternative needs its entry at the same place.
constexpr std::string_view typeLetters[] = {"b", "y", "n", "q", "i",  "u",        "x",        "t",
                                            "d", "s", "o", "g", "ay", "an array", "a struct", "a variant"};

bool isBasicType(char c) {
  return basicTypes.find(c) != std::string_view::npos;
}

// Reads one complete type at `position`; returns false when there is none.
bool readCompleteType(std::string_view signature, std::size_t& position, int arrays, int structs) {
  if (position >= signature.size()) return false;
  char c = signature[position++];
  // A variant ends the type here: what it holds is described in the message, not in this
  // signature.
  if (isBasicType(c) || c == 'v') return true;
  if (c == 'a') {
    if (arrays + 1 > maximumArrayDepth) return false;
    // '{' is accepted only right after 'a', which keeps dict entries inside arrays. In "a{sv}",
    // 's' is read as the key, 'v' as the one value type, and '}' must follow; the entry counts as
    // one array level and one struct level.
    if (position < signature.size() && signature[position] == '{') {
      ++position;
      if (structs + 1 > maximumStructDepth) return false;
      if (position >= signature.size() || !isBasicType(signature[position++])) return false;
      if (!readCompleteType(signature, position, arrays + 1, structs + 1)) return false;
      return position < signature.size() && signature[position++] == '}';
    }
    return readCompleteType(signature, position, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > maximumStructDepth) return false;
    bool empty = true;
    while (position < signature.size() && signature[position] != ')') {
      if (!readCompleteType(signature, position, arrays, structs + 1)) return false;
      empty = false;
    }
    // Refuses "()" for having no field and "(i" for running out before the bracket closes.
    if (empty || position >= signature.size()) return false;
    ++position;
    return true;
  }
  return false;
}

[[noreturn]] void invalid(const std::string& message) {
  throw BusError(errors::invalidArgs, message);
}

void validateValue(const Value& value, bool insideArray);

// `insideArray` is true only for a direct element of an array. Fields and variant contents are
// visited with false, so a dict entry inside a struct is refused even when that struct is an
// array's element.
struct Validator {
  bool insideArray;
  void operator()(const std::string& text) const {
    if (!detail::isBusText(text)) {
      invalid("A string on the bus must be UTF-8 without NUL characters or noncharacters.");
    }
  }
  void operator()(const ObjectPath& path) const {
    if (sd_bus_object_path_is_valid(path.value.c_str()) <= 0)
      invalid("Not a valid object path: \"" + path.value + "\".");
  }
  void operator()(const Signature& signature) const {
    if (!isValidSignature(signature.value)) invalid("Not a valid signature: \"" + signature.value + "\".");
  }
  void operator()(const Array& array) const {
    // The "a" is put in front because "{sv}" is no complete type alone but is a valid element
    // type. An empty element signature leaves just "a" and fails, even for an array without
    // elements.
    if (!isSingleCompleteType("a" + array.elementSignature)) {
      invalid("Not a valid array element type: \"" + array.elementSignature + "\".");
    }
    for (const auto& element : array.elements) {
      // Compared before descending, since sd-bus writes all elements under the one signature the
      // array was opened with.
      if (element.signature() != array.elementSignature) {
        invalid("An array of " + array.elementSignature + " holds a " + element.signature() + ".");
      }
      validateValue(element, true);
    }
  }
  void operator()(const Struct& record) const {
    if (record.isDictEntry && !insideArray) invalid("A dict entry may only be an element of an array.");
    if (record.fields.empty()) invalid("A struct needs at least one field.");
    for (const auto& field : record.fields) validateValue(field, false);
  }
  void operator()(const Variant& variant) const {
    if (!variant.value) invalid("A variant must hold a value.");
    validateValue(*variant.value, false);
  }
  // Numbers, booleans and byte arrays have no invalid values.
  template <class T>
  void operator()(const T&) const {}
};

void validateValue(const Value& value, bool insideArray) {
  std::visit(Validator{insideArray}, value.storage());
}

// An array answers from its stored element signature, so it needs no elements, while a struct asks
// its fields: a string and an int32 give "(si)", or "{si}" as a dict entry. A variant is just "v",
// whatever it holds.
struct SignatureWriter {
  std::string operator()(const Array& array) const { return "a" + array.elementSignature; }
  std::string operator()(const Struct& record) const {
    std::string inner;
    for (const auto& field : record.fields) inner += field.signature();
    return record.isDictEntry ? "{" + inner + "}" : "(" + inner + ")";
  }
  template <class T>
  std::string operator()(const T&) const {
    return ValueTraits<T>::signature();
  }
};

}  // namespace

BusError::BusError(std::string name, const std::string& message)
    : std::runtime_error(message), name_(std::move(name)) {}

bool operator==(const Struct& lhs, const Struct& rhs) {
  return lhs.isDictEntry == rhs.isDictEntry && lhs.fields == rhs.fields;
}
bool operator==(const Array& lhs, const Array& rhs) {
  // The signature takes part, so empty arrays of different types are not equal.
  return lhs.elementSignature == rhs.elementSignature && lhs.elements == rhs.elements;
}
bool operator==(const Variant& lhs, const Variant& rhs) {
  // With at least one side empty, the pointers are equal only if both are. Filled variants compare
  // by what they hold, not by whether they share it.
  if (!lhs.value || !rhs.value) return lhs.value == rhs.value;
  return *lhs.value == *rhs.value;
}

std::string Value::signature() const {
  return std::visit(SignatureWriter{}, storage_);
}

void Value::throwTypeMismatch(std::size_t wantedIndex) const {
  throw BusError(errors::invalidArgs,
                 "Expected " + std::string(typeLetters[wantedIndex]) + ", got " + signature() + ".");
}

std::string signatureOf(const Arguments& arguments) {
  std::string signature;
  for (const auto& argument : arguments) signature += argument.signature();
  return signature;
}

bool isValidSignature(std::string_view signature) {
  // D-Bus stores a signature's length in one byte, hence at most 255 characters.
  if (signature.size() > 255) return false;
  std::size_t position = 0;
  while (position < signature.size()) {
    if (!readCompleteType(signature, position, 0, 0)) return false;
  }
  return true;
}

std::vector<std::string> splitSignature(std::string_view signature) {
  std::vector<std::string> types;
  std::size_t position = 0;
  while (position < signature.size()) {
    // For "ia{sv}" the first round moves from 0 to 1 and gives "i", the second from 1 to 6 and
    // gives "a{sv}". One bad type discards those already found.
    std::size_t start = position;
    if (!readCompleteType(signature, position, 0, 0)) return {};
    types.emplace_back(signature.substr(start, position - start));
  }
  return types;
}

bool isSingleCompleteType(std::string_view signature) {
  std::size_t position = 0;
  // The second test refuses trailing types: "ii" reads one type and stops at 1 of 2. An empty
  // signature fails in the read.
  return readCompleteType(signature, position, 0, 0) && position == signature.size();
}

void validate(const Arguments& arguments) {
  // Arguments themselves are not array elements, so a bare dict entry is refused here.
  for (const auto& argument : arguments) validateValue(argument, false);
}

Variant makeVariant(Value value) {
  // Copies of the variant share this one value, which is const so that none can change it for the
  // others.
  return Variant{std::make_shared<const Value>(std::move(value))};
}

}  // namespace tarvix::bus
