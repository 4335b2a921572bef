// The values that travel on the bus, as plain C++ data that any thread may hold.
//
// A `Value` is one complete D-Bus value: a basic type, a byte array ("ay", kept as one `Bytes` block so
// that it crosses the bus in one copy), an array, a struct, a dict entry or a variant. It knows its own
// signature, so a list of values (`Arguments`) carries the real D-Bus signature of a message and tools
// such as busctl can call our methods by hand.
//
// Typed code need not build values by hand: `pack(...)` turns C++ values into arguments,
// `unpack<Ts...>(arguments)` turns them back (throwing BusError "InvalidArgs" on any mismatch), and
// `signatureOf<Ts...>()` gives the signature to declare. The C++ types and their D-Bus forms:
//
//   bool b, uint8_t y, int16_t n, uint16_t q, int32_t i, uint32_t u, int64_t x, uint64_t t, double d,
//   std::string s, ObjectPath o, Signature g, Bytes ay, std::vector<T> aT, std::tuple<Ts...> (Ts...),
//   std::optional<T> (bT): a "maybe" struct whose flag says whether the value is there (when it is
//   not, the value is T's default, so the signature stays fixed).
#pragma once

#include "Bus/BusError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvix::bus {

using Bytes = std::vector<std::uint8_t>;

struct ObjectPath {
  std::string value;
  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};

struct Signature {
  std::string value;
  friend bool operator==(const Signature&, const Signature&) = default;
};

class Value;

/// A struct "(...)"; with `isDictEntry` a dict entry "{kv}", which may only be an array's element.
struct Struct {
  std::vector<Value> fields;
  bool isDictEntry = false;
  friend bool operator==(const Struct&, const Struct&);
};

/// An array of anything but bytes (a byte array is `Bytes`). The element signature is kept so that an
/// empty array still has its type.
struct Array {
  std::string elementSignature;
  std::vector<Value> elements;
  friend bool operator==(const Array&, const Array&);
};

/// A variant "v": a value that carries its own signature.
struct Variant {
  std::shared_ptr<const Value> value;
  friend bool operator==(const Variant&, const Variant&);
};

namespace detail {
template <class T, class Variant>
struct IsAlternativeOf;
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

class Value {
 public:
  using Storage =
      std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
                   std::uint64_t, double, std::string, ObjectPath, Signature, Bytes, Array, Struct, Variant>;

  template <class T>
  static constexpr bool isAlternative = detail::IsAlternativeOf<T, Storage>::value;

  /// Only the exact alternative types convert, so that no integer changes its D-Bus type unseen.
  template <class T>
  requires isAlternative<std::remove_cvref_t<T>> Value(T&& value) : storage_(std::forward<T>(value)) {}
  Value(const char* text) : storage_(std::string(text ? text : "")) {}

  /// The value's complete D-Bus type, e.g. "i", "ay", "(bs)", "a{sv}".
  std::string signature() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  /// The value as `T`; BusError "InvalidArgs" when it holds another type.
  template <class T>
  const T& get() const& {
    if (const T* value = std::get_if<T>(&storage_)) return *value;
    throwTypeMismatch(Storage(std::in_place_type<T>).index());
  }
  /// The same, moved out of a value that is going away (a byte array changes hands without a copy).
  template <class T>
  T get() && {
    if (T* value = std::get_if<T>(&storage_)) return std::move(*value);
    throwTypeMismatch(Storage(std::in_place_type<T>).index());
  }
  const Storage& storage() const { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  [[noreturn]] void throwTypeMismatch(std::size_t wantedIndex) const;
  Storage storage_;
};

/// The arguments of a call, a reply or a signal, in order.
using Arguments = std::vector<Value>;

/// The concatenated signature of `arguments`.
std::string signatureOf(const Arguments& arguments);
/// Whether `signature` is a valid sequence of complete D-Bus types (the empty sequence included).
bool isValidSignature(std::string_view signature);
/// The complete types of a valid signature, in order ("ia{sv}" gives "i" and "a{sv}"); empty for an
/// invalid one.
std::vector<std::string> splitSignature(std::string_view signature);
/// Whether `signature` is exactly one complete type.
bool isSingleCompleteType(std::string_view signature);
/// Checks what sd-bus would refuse later, so that the caller gets the error at once: strings must be
/// UTF-8 without NUL or noncharacters (a reply's are mended first, see Bus.h), object paths and
/// signatures valid, arrays uniform, dict entries inside arrays, variants filled. Throws BusError
/// "InvalidArgs".
void validate(const Arguments& arguments);

/// A variant holding `value`.
Variant makeVariant(Value value);

// MARK: Typed conversion

namespace detail {
// A list of values made by moving each in: an initializer list would copy them (and a byte array with
// them).
template <class... Values>
std::vector<Value> valuesOf(Values&&... values) {
  std::vector<Value> result;
  result.reserve(sizeof...(Values));
  (result.push_back(std::forward<Values>(values)), ...);
  return result;
}
// An element of `Container`, as an rvalue when the container itself was given as one.
template <class Container>
decltype(auto) forwardElement(Value& element) {
  if constexpr (std::is_lvalue_reference_v<Container> ||
                std::is_const_v<std::remove_reference_t<Container>>) {
    return static_cast<const Value&>(element);
  } else {
    return std::move(element);
  }
}
template <class Container>
const Value& forwardElement(const Value& element) {
  return element;
}
}  // namespace detail

template <class T>
struct ValueTraits;

template <class T>
requires Value::isAlternative<T> &&(!std::is_same_v<T, Array>)&&(!std::is_same_v<T, Struct>)&&(
    !std::is_same_v<T, Variant>)struct ValueTraits<T> {
  static std::string signature() {
    if constexpr (std::is_same_v<T, bool>) return "b";
    if constexpr (std::is_same_v<T, std::uint8_t>) return "y";
    if constexpr (std::is_same_v<T, std::int16_t>) return "n";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "q";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u";
    if constexpr (std::is_same_v<T, std::int64_t>) return "x";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "t";
    if constexpr (std::is_same_v<T, double>) return "d";
    if constexpr (std::is_same_v<T, std::string>) return "s";
    if constexpr (std::is_same_v<T, ObjectPath>) return "o";
    if constexpr (std::is_same_v<T, Signature>) return "g";
    if constexpr (std::is_same_v<T, Bytes>) return "ay";
  }
  static Value toValue(T value) { return Value(std::move(value)); }
  static T fromValue(const Value& value) { return value.get<T>(); }
  static T fromValue(Value&& value) { return std::move(value).template get<T>(); }
};

template <>
struct ValueTraits<Variant> {
  static std::string signature() { return "v"; }
  static Value toValue(Variant value) { return Value(std::move(value)); }
  static Variant fromValue(const Value& value) { return value.get<Variant>(); }
  static Variant fromValue(Value&& value) { return std::move(value).get<Variant>(); }
};

template <class T>
struct ValueTraits<std::optional<T>> {
  static std::string signature() { return "(b" + ValueTraits<T>::signature() + ")"; }
  static Value toValue(std::optional<T> value) {
    const bool present = value.has_value();
    return Value(
        Struct{detail::valuesOf(Value(present), ValueTraits<T>::toValue(present ? std::move(*value) : T{}))});
  }
  static std::optional<T> fromValue(const Value& value) { return fromFields(value.get<Struct>().fields); }
  static std::optional<T> fromValue(Value&& value) {
    return fromFields(std::move(std::move(value).template get<Struct>().fields));
  }

 private:
  // `Fields` is const for a value read in place, non-const for one whose contents may be moved out.
  template <class Fields>
  static std::optional<T> fromFields(Fields&& fields) {
    if (fields.size() != 2)
      throw BusError(errors::invalidArgs, "A maybe value is a struct of a flag and a value.");
    T inner = ValueTraits<T>::fromValue(detail::forwardElement<Fields>(fields[1]));
    if (!fields[0].template get<bool>()) return std::nullopt;
    return inner;
  }
};

template <class T>
requires(!std::is_same_v<T, std::uint8_t>) struct ValueTraits<std::vector<T>> {
  static std::string signature() { return "a" + ValueTraits<T>::signature(); }
  static Value toValue(std::vector<T> values) {
    Array array{ValueTraits<T>::signature(), {}};
    array.elements.reserve(values.size());
    for (auto& value : values) array.elements.push_back(ValueTraits<T>::toValue(std::move(value)));
    return Value(std::move(array));
  }
  static std::vector<T> fromValue(const Value& value) {
    const auto& array = value.get<Array>();
    std::vector<T> result;
    result.reserve(array.elements.size());
    for (const auto& element : array.elements) result.push_back(ValueTraits<T>::fromValue(element));
    return result;
  }
  static std::vector<T> fromValue(Value&& value) {
    auto elements = std::move(std::move(value).template get<Array>().elements);
    std::vector<T> result;
    result.reserve(elements.size());
    for (auto& element : elements) result.push_back(ValueTraits<T>::fromValue(std::move(element)));
    return result;
  }
};

template <class... Ts>
struct ValueTraits<std::tuple<Ts...>> {
  static std::string signature() { return "(" + (ValueTraits<Ts>::signature() + ... + std::string()) + ")"; }
  static Value toValue(std::tuple<Ts...> values) {
    return std::apply(
        [](auto&&... fields) {
          return Value(Struct{detail::valuesOf(
              ValueTraits<std::remove_cvref_t<decltype(fields)>>::toValue(std::move(fields))...)});
        },
        std::move(values));
  }
  static std::tuple<Ts...> fromValue(const Value& value) {
    requireFields(value);
    return fromFields(value.get<Struct>().fields);
  }
  static std::tuple<Ts...> fromValue(Value&& value) {
    requireFields(value);
    return fromFields(std::move(std::move(value).template get<Struct>().fields));
  }

 private:
  static void requireFields(const Value& value) {
    if (value.get<Struct>().fields.size() != sizeof...(Ts)) {
      throw BusError(errors::invalidArgs,
                     "Expected a struct " + signature() + ", got " + value.signature() + ".");
    }
  }
  template <class Fields>
  static std::tuple<Ts...> fromFields(Fields&& fields) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<Ts...>{ValueTraits<Ts>::fromValue(detail::forwardElement<Fields>(fields[I]))...};
    }
    (std::index_sequence_for<Ts...>{});
  }
};

/// The signature of a message carrying values of the types `Ts`, in order.
template <class... Ts>
std::string signatureOf() {
  return (ValueTraits<std::remove_cvref_t<Ts>>::signature() + ... + std::string());
}

template <class... Ts>
Arguments pack(Ts... values) {
  return detail::valuesOf(ValueTraits<std::remove_cvref_t<Ts>>::toValue(std::move(values))...);
}

/// The arguments as the types `Ts`; BusError "InvalidArgs" when their number or types differ. Given
/// arguments that are going away, it moves their contents out instead of copying them.
template <class... Ts, class Given>
requires std::is_same_v<std::remove_cvref_t<Given>, Arguments> std::tuple<Ts...> unpack(Given&& arguments) {
  if (arguments.size() != sizeof...(Ts)) {
    throw BusError(errors::invalidArgs,
                   "Expected arguments " + signatureOf<Ts...>() + ", got " + signatureOf(arguments) + ".");
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Ts...>{ValueTraits<Ts>::fromValue(detail::forwardElement<Given>(arguments[I]))...};
  }
  (std::index_sequence_for<Ts...>{});
}

}  // namespace tarvix::bus
