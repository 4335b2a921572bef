// How an element tree crosses the bus: the names, the methods, and the form of attribute values on
// the wire. Shared by the publishing side (AXTreePublication) and the reading side (AXBusBackend).
//
// A process that publishes its tree owns "com.orvan.tarvix.Accessibility.p<pid>", so a reader finds
// the publisher of a pid by its name alone (no listing, no scanning), and exports
// /com/orvan/tarvix/Accessibility with the interface "com.orvan.tarvix.Accessibility". An element is
// named on the wire by its node in the publisher's tree (0: the application element); every call is
// one method call, answered with the Accessibility result code first:
//
//   CopyAttributeValue(t node, s attribute) -> i error, (yv) value
//   CopyMultipleAttributeValues(t node, as attributes, u options) -> i error, a(yv) values
//   CopyParameterizedAttributeValue(t node, s attribute, (yv) parameter) -> i error, (yv) value
//   IsAttributeSettable(t node, s attribute) -> i error, b settable
//   SetAttributeValue(t node, s attribute, (yv) value) -> i error
//   PerformAction(t node, s action) -> i error
//   DirectLink() -> s address      the publisher's direct link (AXDirectProtocol.h), which readers
//                                  use for the calls above; the bus methods serve a reader that
//                                  finds no link
//
// A value is a struct of a kind tag and a variant whose type the tag fixes:
//
//   'n' none (b false; only beside a failure)   'b' b       'x' x        'd' d        's' s
//   'p' point (dd)     'z' size (dd)     'r' rect (dddd)     'g' range (xx)     'e' error (i)
//   'u' element (it)   'a' elements a(it)                    elements are (pid, node)
//
// A read of several attributes answers one value per attribute, in order, an attribute that failed in
// place as an 'e' value; when the call itself fails (or stops on an attribute's error) the list is
// empty. A successful answer with another number of values is malformed.
//
// A value whose variant does not match its tag is malformed: the publisher answers
// `illegalArgument`, the reader `failure`. Calls from another user are refused with the D-Bus error
// "AccessDenied", which the reader reports as `apiDisabled`.
//
// Observers are the reader's. A reader names each of its observers by a number of its own, and the
// publisher keeps, for every (reader, observer), an observer of its tree that it ends when the reader
// asks or leaves the bus. Notifications come back as signals that the reader's match picks up by
// their first argument, "<reader's unique name>/<observer>" (the key):
//
//   AddNotification(t observer, t node, s notification) -> i error
//   RemoveNotification(t observer, t node, s notification) -> i error
//   RemoveObserver(t observer) -> ()
//   signal Notification(s key, t node, s notification, a{s(yv)} info)
#pragma once

#include "Accessibility/AXUIElement.h"
#include "Bus/Value.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::ax_bus_protocol {

inline constexpr char namePrefix[] = "com.orvan.tarvix.Accessibility";
inline constexpr char objectPath[] = "/com/orvan/tarvix/Accessibility";
inline constexpr char interfaceName[] = "com.orvan.tarvix.Accessibility";

inline constexpr char copyAttributeValue[] = "CopyAttributeValue";
inline constexpr char copyMultipleAttributeValues[] = "CopyMultipleAttributeValues";
inline constexpr char copyParameterizedAttributeValue[] = "CopyParameterizedAttributeValue";
inline constexpr char isAttributeSettable[] = "IsAttributeSettable";
inline constexpr char setAttributeValue[] = "SetAttributeValue";
inline constexpr char performAction[] = "PerformAction";

inline constexpr char addNotification[] = "AddNotification";
inline constexpr char removeNotification[] = "RemoveNotification";
inline constexpr char removeObserver[] = "RemoveObserver";
inline constexpr char notificationSignal[] = "Notification";

/// The kind tags of values (the table above); the direct link uses them too.
enum ValueTag : std::uint8_t {
  none = 'n',
  boolean = 'b',
  integer = 'x',
  real = 'd',
  text = 's',
  point = 'p',
  size = 'z',
  rect = 'r',
  range = 'g',
  error = 'e',
  element = 'u',
  elements = 'a',
};

inline constexpr char valueSignature[] = "(yv)";
inline constexpr char infoSignature[] = "a{s(yv)}";

/// "com.orvan.tarvix.Accessibility.p<pid>".
std::string nameFor(pid_t pid);

/// The wire form of a value; elements go as their (pid, node).
bus::Value encode(const AXAttributeValue& value);
/// The value `encode` gives for "no value", sent beside a failure.
bus::Value encodeNone();
/// The values of a read of several attributes (empty beside a failure).
bus::Value encodeList(const std::vector<AXAttributeValue>& values);

/// Makes the element of a decoded (pid, node); answers none to refuse it.
using ElementMaker = std::function<std::optional<AXUIElement>(const AXElementID& element)>;

/// The value of a wire form; none when it is malformed (or `makeElement` refused an element in it).
std::optional<AXAttributeValue> decode(const bus::Value& value, const ElementMaker& makeElement);

/// The values of a list; none when it is not a list of values or one of them is malformed.
std::optional<std::vector<AXAttributeValue>> decodeList(const bus::Value& value,
                                                        const ElementMaker& makeElement);

/// A notification's information dictionary on the wire.
bus::Value encodeInfo(const AXNotificationInfo& info);
/// None when it is malformed.
std::optional<AXNotificationInfo> decodeInfo(const bus::Value& value, const ElementMaker& makeElement);

/// "<reader>/<observer>": the first argument of the signals of a reader's observer.
std::string observerKey(const std::string& reader, std::uint64_t observer);

/// The result code of a wire number; none for a number the layer does not define.
std::optional<AXError> decodeError(std::int32_t code);

}  // namespace tarvix::ax_bus_protocol
