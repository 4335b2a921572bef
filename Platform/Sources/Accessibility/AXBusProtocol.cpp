// The wire form of Accessibility values and result codes.
#include "Accessibility/AXBusProtocol.h"

#include <string_view>
#include <tuple>
#include <vector>

namespace tarvix::ax_bus_protocol {
namespace {

using ElementPair = std::tuple<std::int32_t, std::uint64_t>;
using Point = std::tuple<double, double>;
using Rect = std::tuple<double, double, double, double>;
using Range = std::tuple<std::int64_t, std::int64_t>;

// Lets the tuple types above decide the wire signature: a `Point` becomes "(dd)", an `ElementPair`
// "(it)". Changing a tuple therefore means changing `signatureFor` too.
template <class T>
bus::Value wire(T value) {
  return bus::ValueTraits<T>::toValue(std::move(value));
}

// Builds the one shape that every value has on the wire: a struct of a tag byte and a variant. The
// variant keeps the outer signature the same for all kinds, so mixed values fit in one array.
bus::Value tagged(ValueTag tag, bus::Value value) {
  return bus::Value(bus::Struct{
      {bus::Value(static_cast<std::uint8_t>(tag)), bus::Value(bus::makeVariant(std::move(value)))}});
}

// Process 1234 and node 56 travel as (1234, 56). The backend is not part of it; the reading side's
// `ElementMaker` supplies its own.
ElementPair pairOf(const AXUIElement& element) {
  return {static_cast<std::int32_t>(element.pid()), element.id().node};
}

// Each `get` is dereferenced without a test because the case has already established the type it
// asks for.
bus::Value encodeStructure(const AXValue& value) {
  switch (value.type()) {
    case AXValueType::cgPoint: {
      const auto p = *value.get<CGPoint>();
      return tagged(point, wire(Point{p.x, p.y}));
    }
    case AXValueType::cgSize: {
      // A size uses the same pair of doubles as a point; only the tag tells the reader which one
      // to rebuild.
      const auto s = *value.get<CGSize>();
      return tagged(size, wire(Point{s.width, s.height}));
    }
    case AXValueType::cgRect: {
      const auto r = *value.get<CGRect>();
      return tagged(rect, wire(Rect{r.origin.x, r.origin.y, r.size.width, r.size.height}));
    }
    case AXValueType::cfRange: {
      const auto g = *value.get<CFRange>();
      return tagged(range, wire(Range{g.location, g.length}));
    }
    case AXValueType::axError:
      return tagged(error, wire(rawValue(*value.get<AXError>())));
    case AXValueType::illegal:
      break;
  }
  // An illegal value still has to fill its place, so it is sent as `none`, which `decode` answers
  // with no value.
  return encodeNone();
}

// The signature the variant of a tag must have; empty for an unknown tag.
std::string_view signatureFor(std::uint8_t tag) {
  switch (tag) {
    case none:
    case boolean:
      return "b";
    case integer:
      return "x";
    case real:
      return "d";
    case text:
      return "s";
    case point:
    case size:
      return "(dd)";
    case rect:
      return "(dddd)";
    case range:
      return "(xx)";
    case error:
      return "i";
    case element:
      return "(it)";
    case elements:
      return "a(it)";
    default:
      // No real value has an empty signature, so `decode` takes it as the sign of a tag it does
      // not know.
      return {};
  }
}

// The maker has the last word: it may refuse an id, and the value that contains it then does not
// decode.
std::optional<AXUIElement> elementOf(const ElementPair& pair, const ElementMaker& makeElement) {
  return makeElement(AXElementID{static_cast<pid_t>(std::get<0>(pair)), std::get<1>(pair)});
}

// The value of a variant whose signature was checked against its tag.
std::optional<AXAttributeValue> decodeChecked(std::uint8_t tag, const bus::Value& inner,
                                              const ElementMaker& makeElement) {
  // `none` has no case because `decode` turns it away earlier. A new tag needs a case here, in
  // `signatureFor` and on the encoding side.
  switch (tag) {
    case boolean:
      return AXAttributeValue(inner.get<bool>());
    case integer:
      return AXAttributeValue(inner.get<std::int64_t>());
    case real:
      return AXAttributeValue(inner.get<double>());
    case text:
      return AXAttributeValue(inner.get<std::string>());
    case point: {
      auto [x, y] = bus::ValueTraits<Point>::fromValue(inner);
      return AXAttributeValue(AXValue(CGPoint{x, y}));
    }
    case size: {
      auto [width, height] = bus::ValueTraits<Point>::fromValue(inner);
      return AXAttributeValue(AXValue(CGSize{width, height}));
    }
    case rect: {
      auto [x, y, width, height] = bus::ValueTraits<Rect>::fromValue(inner);
      return AXAttributeValue(AXValue(CGRect{{x, y}, {width, height}}));
    }
    case range: {
      auto [location, length] = bus::ValueTraits<Range>::fromValue(inner);
      return AXAttributeValue(AXValue(CFRange{location, length}));
    }
    case error: {
      // A matching signature proves only that this is a 32-bit number; a number that is no known
      // result code still makes the value undecodable.
      auto code = decodeError(inner.get<std::int32_t>());
      if (!code) return std::nullopt;
      return AXAttributeValue(AXValue(*code));
    }
    case element: {
      auto made = elementOf(bus::ValueTraits<ElementPair>::fromValue(inner), makeElement);
      if (!made) return std::nullopt;
      return AXAttributeValue(std::move(*made));
    }
    case elements: {
      std::vector<AXUIElement> list;
      // All or nothing: with one refused element among five the whole list is dropped, so callers
      // never get a list that is silently shorter.
      for (const auto& pair : bus::ValueTraits<std::vector<ElementPair>>::fromValue(inner)) {
        auto made = elementOf(pair, makeElement);
        if (!made) return std::nullopt;
        list.push_back(std::move(*made));
      }
      return AXAttributeValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The letter before the number matters: D-Bus does not let a part of a well-known name begin with
// a digit.
std::string nameFor(pid_t pid) {
  return std::string(namePrefix) + ".p" + std::to_string(pid);
}

// A variant cannot be empty, so a `false` goes along as filler; the tag alone carries the meaning
// and the flag is never read.
bus::Value encodeNone() {
  return tagged(none, bus::Value(false));
}

// `std::visit` picks the overload by the alternative held, so the number 1 is sent as `integer`,
// 1.0 as `real` and true as `boolean`, and each comes back as the same kind.
bus::Value encode(const AXAttributeValue& value) {
  struct Encoder {
    bus::Value operator()(bool flag) const { return tagged(boolean, bus::Value(flag)); }
    bus::Value operator()(std::int64_t number) const { return tagged(integer, bus::Value(number)); }
    bus::Value operator()(double number) const { return tagged(real, bus::Value(number)); }
    bus::Value operator()(const std::string& string) const { return tagged(text, bus::Value(string)); }
    bus::Value operator()(const AXValue& structure) const { return encodeStructure(structure); }
    bus::Value operator()(const AXUIElement& one) const { return tagged(element, wire(pairOf(one))); }
    bus::Value operator()(const std::vector<AXUIElement>& list) const {
      std::vector<ElementPair> pairs;
      pairs.reserve(list.size());
      for (const auto& one : list) pairs.push_back(pairOf(one));
      return tagged(elements, wire(std::move(pairs)));
    }
  };
  return std::visit(Encoder{}, value);
}

std::optional<AXAttributeValue> decode(const bus::Value& value, const ElementMaker& makeElement) {
  if (!value.is<bus::Struct>()) return std::nullopt;
  const auto& fields = value.get<bus::Struct>().fields;
  // The length is tested before the fields are indexed, and each field's type before it is fetched
  // below.
  if (fields.size() != 2 || !fields[0].is<std::uint8_t>() || !fields[1].is<bus::Variant>())
    return std::nullopt;
  const std::uint8_t tag = fields[0].get<std::uint8_t>();
  const auto& inner = fields[1].get<bus::Variant>().value;
  if (!inner || tag == none) return std::nullopt;
  const std::string_view expected = signatureFor(tag);
  // Tag and payload come from another process and must agree exactly: tag `integer` with a "d"
  // inside is refused, not converted. `decodeChecked` relies on this when it fetches by type.
  if (expected.empty() || inner->signature() != expected) return std::nullopt;
  // A conversion that throws a bus error all the same ends like any other malformed value, with no
  // result.
  try {
    return decodeChecked(tag, *inner, makeElement);
  } catch (const bus::BusError&) {
    return std::nullopt;
  }
}

bus::Value encodeList(const std::vector<AXAttributeValue>& values) {
  // The element signature is given outright and not taken from the first entry, so an empty list
  // still has a type.
  bus::Array entries{valueSignature, {}};
  entries.elements.reserve(values.size());
  for (const auto& value : values) entries.elements.push_back(encode(value));
  return bus::Value(std::move(entries));
}

std::optional<std::vector<AXAttributeValue>> decodeList(const bus::Value& value,
                                                        const ElementMaker& makeElement) {
  if (!value.is<bus::Array>()) return std::nullopt;
  const auto& entries = value.get<bus::Array>().elements;
  std::vector<AXAttributeValue> values;
  values.reserve(entries.size());
  for (const auto& entry : entries) {
    auto decoded = decode(entry, makeElement);
    // Skipping an undecodable entry would shift the ones after it, and callers match them to
    // attributes by position; the whole list fails instead.
    if (!decoded) return std::nullopt;
    values.push_back(std::move(*decoded));
  }
  return values;
}

bus::Value encodeInfo(const AXNotificationInfo& info) {
  // The braces make this an array of dictionary entries, D-Bus's form of a map, here from string
  // to tagged value. As with lists, the signature is spelled out so that an empty map is valid.
  bus::Array entries{std::string("{s") + valueSignature + "}", {}};
  entries.elements.reserve(info.size());
  for (const auto& [key, value] : info) {
    entries.elements.emplace_back(bus::Struct{{bus::Value(key), encode(value)}, true});
  }
  return bus::Value(std::move(entries));
}

std::optional<AXNotificationInfo> decodeInfo(const bus::Value& value, const ElementMaker& makeElement) {
  if (!value.is<bus::Array>()) return std::nullopt;
  AXNotificationInfo info;
  for (const auto& entry : value.get<bus::Array>().elements) {
    if (!entry.is<bus::Struct>()) return std::nullopt;
    const auto& fields = entry.get<bus::Struct>().fields;
    if (fields.size() != 2 || !fields[0].is<std::string>()) return std::nullopt;
    auto decoded = decode(fields[1], makeElement);
    if (!decoded) return std::nullopt;
    // Should a key come twice, the later entry wins.
    info.insert_or_assign(fields[0].get<std::string>(), std::move(*decoded));
  }
  return info;
}

// Each backend numbers its observers from 1, so the number alone would clash between readers;
// observer 3 of reader "r" gets the key "r/3".
std::string observerKey(const std::string& reader, std::uint64_t observer) {
  return reader + "/" + std::to_string(observer);
}

// Accepts 0, then whatever lies from `notEnoughPrecision` up to `failure`, both ends included.
// Anything else gives no result, which lets `codeIn` choose `failure` and `decodeChecked` refuse
// the value.
std::optional<AXError> decodeError(std::int32_t code) {
  const auto error = static_cast<AXError>(code);
  if (code == 0) return error;
  if (code > rawValue(AXError::failure) || code < rawValue(AXError::notEnoughPrecision)) return std::nullopt;
  return error;
}

}  // namespace tarvix::ax_bus_protocol
