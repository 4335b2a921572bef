// The reading side's calls: routed by process id to the local tree or to the process that publishes
// the element's tree, over its direct link (one round trip on the calling thread) or, for a publisher
// without one, the bus.
#include "Accessibility/AXBusBackend.h"

#include "Accessibility/AXBusReading.h"

#include <unistd.h>

#include <algorithm>

namespace tarvix {

namespace ax_bus_reading {

namespace protocol = ax_bus_protocol;

// What a failed call to a publisher means for the element.
AXError errorFor(const bus::BusError& error) {
  // The error's name alone picks the result; a name that none of the tests below knows ends as
  // `failure`.
  const std::string& name = error.name();
  // Nobody publishes under the name, the publisher left before it answered, or it took its tree down.
  if (name == bus::errors::serviceUnknown || name == bus::errors::nameHasNoOwner ||
      name == bus::errors::noReply || name == bus::errors::unknownObject) {
    return AXError::invalidUIElement;
  }
  if (name == bus::errors::accessDenied) return AXError::apiDisabled;
  // Text that is not UTF-8 cannot cross the bus, whichever side it came from.
  if (name == bus::errors::invalidArgs) return AXError::illegalArgument;
  // The connection itself is down, which tells nothing about the element, so the caller is not
  // told that the element is gone.
  if (name == bus::errors::disconnected) return AXError::cannotComplete;
  return AXError::failure;
}

// One call to the publisher of `pid`, waited for on this thread within `timeout`.
AXResult<bus::Arguments> callPublisher(bus::Connection& connection, pid_t pid, const char* member,
                                       bus::Arguments arguments, AXBackend::Timeout timeout) {
  // The timeout passed in is often what finding the publisher left over, so it may be zero or
  // negative; nothing is sent then.
  if (timeout <= AXBackend::Timeout::zero()) return AXError::cannotComplete;
  try {
    bus::PendingCall pending = connection.startCall(
        {protocol::nameFor(pid), protocol::objectPath, protocol::interfaceName, member, std::move(arguments)},
        bus::Timeout::after(timeout));
    return pending.wait();
  } catch (...) {
    // Whether the call fails to start or fails while it is waited for, the exception ends here as
    // a result code.
    return errorOfCall(std::current_exception());
  }
}

// Sorts a stored exception by its type: it is thrown again only to reach the catch clauses, and
// the last one takes whatever is left, so nothing thrown by the call escapes to the caller of an
// Accessibility function.
AXError errorOfCall(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const OperationTimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
  } catch (...) {
    return AXError::failure;
  }
}

// The result code that starts every answer; `failure` for one that is not there or not defined.
AXError codeIn(const bus::Arguments& results, std::size_t expectedCount) {
  // The count is compared first, so `results[0]` is read only when the answer has the expected
  // length. Callers expect 1 (the code alone) or 2 (the code and a value).
  if (results.size() != expectedCount || !results[0].is<std::int32_t>()) return AXError::failure;
  return protocol::decodeError(results[0].get<std::int32_t>()).value_or(AXError::failure);
}

// Elements in a publisher's answers become elements of `backend`; those of no process are refused.
protocol::ElementMaker elementsOf(std::shared_ptr<AXBackend> backend) {
  // The maker owns a reference to the backend and gives each element it makes another one, so the
  // backend outlives both the decoding and the elements.
  return [backend = std::move(backend)](const AXElementID& id) -> std::optional<AXUIElement> {
    // Pid 0 is the system-wide element, which no publisher can hand out; refusing it here makes
    // the decoding of the whole value fail.
    if (id.pid <= 0) return std::nullopt;
    return AXUIElement(backend, id);
  };
}

// Turns a duration into a fixed end, so that several steps can share one bound instead of each
// starting it anew.
Clock::TimePoint endAfter(AXBackend::Timeout timeout) {
  return Clock::current()->now() + timeout;
}
// May be negative: with an end 3 ms in the past this gives -3 ms, which `callPublisher` answers
// with `cannotComplete` without sending anything.
AXBackend::Timeout left(Clock::TimePoint end) {
  return std::chrono::duration_cast<AXBackend::Timeout>(end - Clock::current()->now());
}

}  // namespace ax_bus_reading

namespace {

namespace protocol = ax_bus_protocol;
namespace direct = ax_direct_protocol;
using direct::Request;
using namespace ax_bus_reading;

// The attribute whose values are kept with their versions: the editor's text.
constexpr std::string_view kVersionedAttribute = "AXValue";

// The arguments that open the bus methods on a single name: the node and the attribute or action.
// The pid is left out because the bus name called already stands for it.
bus::Arguments target(const AXElementID& element, std::string_view name) {
  return {bus::Value(element.node), bus::Value(std::string(name))};
}

// Backends are compared by identity, not by what they reach. An empty list of elements passes, and
// so does a value that holds no elements.
bool isElementOf(const AXBackend* backend, const AXAttributeValue& value) {
  if (const auto* element = std::get_if<AXUIElement>(&value)) return element->backend().get() == backend;
  if (const auto* elements = std::get_if<std::vector<AXUIElement>>(&value)) {
    return std::all_of(elements->begin(), elements->end(),
                       [backend](const AXUIElement& element) { return element.backend().get() == backend; });
  }
  return true;
}

// The same value with every element remade by `remake`.
template <class Remake>
AXAttributeValue remakingElements(const AXAttributeValue& value, Remake remake) {
  // Only a single element and a list of elements need work; other kinds of value are copied as
  // they are.
  if (const auto* element = std::get_if<AXUIElement>(&value)) return remake(*element);
  if (const auto* elements = std::get_if<std::vector<AXUIElement>>(&value)) {
    std::vector<AXUIElement> remade;
    remade.reserve(elements->size());
    for (const auto& element : *elements) remade.push_back(remake(element));
    return remade;
  }
  return value;
}

}  // namespace

std::shared_ptr<AXBusBackend> AXBusBackend::make(std::shared_ptr<bus::Connection> connection,
                                                 std::shared_ptr<AXElementTree> localTree) {
  // From here on `localTree_` is never null, which `isLocal` and the local branch of each call
  // rely on.
  if (!localTree) localTree = AXElementTree::make();
  return std::shared_ptr<AXBusBackend>(new AXBusBackend(std::move(connection), std::move(localTree)));
}

// Private, so that objects come from `make` and are owned by a shared pointer: `shared_from_this`
// is needed whenever an answer's elements are made.
AXBusBackend::AXBusBackend(std::shared_ptr<bus::Connection> connection,
                           std::shared_ptr<AXElementTree> localTree)
    : connection_(std::move(connection)),
      localTree_(std::move(localTree)),
      ownPid_(::getpid()),
      signals_(makeStrand()) {}

// Decided again on each call: once the local tree gains or loses an application, the next call on
// its elements takes the other route.
bool AXBusBackend::isLocal(pid_t pid) const {
  // The system-wide element (pid 0) and impossible pids are answered locally too: no process
  // publishes them.
  return pid <= 0 || pid == ownPid_ || localTree_->hasApplication(pid);
}

// The tree's elements name the tree as their backend. Handed out unchanged they would be refused
// by `isElementOf` when the caller passes them back as a parameter.
AXResult<AXAttributeValue> AXBusBackend::fromLocal(AXResult<AXAttributeValue> answer) {
  if (!answer) return answer;
  auto self = shared_from_this();
  return remakingElements(*answer,
                          [&self](const AXUIElement& element) { return AXUIElement(self, element.id()); });
}

// The counterpart of `fromLocal` for values going in. The ownership test comes first because the
// remade element keeps only the id, after which a foreign element could not be told apart.
std::optional<AXAttributeValue> AXBusBackend::toLocal(const AXAttributeValue& value) const {
  if (!isElementOf(this, value)) return std::nullopt;
  return remakingElements(
      value, [this](const AXUIElement& element) { return AXUIElement(localTree_, element.id()); });
}

// Reads an answer of the form code, value. The code is judged before the value, so a publisher's
// error is reported as such even when nothing decodable comes with it.
AXResult<AXAttributeValue> AXBusBackend::valueIn(const AXResult<bus::Arguments>& results) {
  if (!results) return results.error();
  const AXError code = codeIn(*results, 2);
  if (code != AXError::success) return code;
  auto value = protocol::decode((*results)[1], elementsOf(shared_from_this()));
  if (!value) return AXError::failure;
  return std::move(*value);
}

// MARK: Attributes and actions

namespace {

// The answer of a call that answers only its code.
AXError codeOnly(AXError code, const direct::FrameReader& in) {
  // An error code stands whatever the rest of the frame looks like; success counts only when the
  // frame was read exactly to its end.
  return code == AXError::success && !in.complete() ? AXError::failure : code;
}

}  // namespace

AXResult<AXAttributeValue> AXBusBackend::copyAttributeValue(const AXElementID& element,
                                                            std::string_view attribute, Timeout timeout) {
  if (isLocal(element.pid)) return fromLocal(localTree_->copyAttributeValue(element, attribute, timeout));
  // Takes the time spent on finding the publisher off `timeout`: with 100 ms given and 30 ms
  // spent, the call below has 70 ms.
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    auto results = callPublisher(*connection_, element.pid, protocol::copyAttributeValue,
                                 target(element, attribute), timeout);
    return valueIn(results);
  }
  // Refused before anything is written to the link, with the same code that the bus route gives
  // for text it cannot carry.
  if (!direct::isSendableText(attribute)) return AXError::illegalArgument;
  // Despite its name this is the Publisher, which holds the mutex and the kept values; `publisher`
  // keeps it alive until the function returns.
  auto& link = **publisher;
  const bool versioned = attribute == kVersionedAttribute;
  // Version 0 tells the publisher that no value is kept here, so it has to send one. It stays 0
  // for every attribute but the versioned one.
  std::uint64_t known = 0;
  if (versioned) {
    // Held for the lookup only; it is released before `ask`, whose answer step takes the same
    // mutex again.
    std::lock_guard lock(link.mutex);
    if (auto found = link.values.find(element.node); found != link.values.end()) known = found->second.first;
  }
  const auto makeElement = elementsOf(shared_from_this());
  return link.ask(
      Request::copy, element, timeout,
      [&](direct::FrameWriter& out) {
        out.text(attribute);
        out.u64(known);
      },
      [&](AXError code, direct::FrameReader& in) -> AXResult<AXAttributeValue> {
        // The three fields are taken in wire order before any is judged, since `complete` can tell
        // only after the last one whether the frame fitted.
        const auto version = in.u64();
        const auto unchanged = in.u8();
        auto value = in.value(makeElement);
        std::lock_guard lock(link.mutex);
        if (code != AXError::success || !in.complete() || unchanged > 1) {
          // After an error or a malformed answer the kept text is dropped, so the next read sends
          // version 0 and gets the value in full.
          if (versioned) link.values.erase(element.node);
          return code != AXError::success ? code : AXError::failure;
        }
        // "Unchanged" is believed only if it carries no value, a version was sent, the same
        // version came back, and that version is still the kept one. Say 7 was sent: the answer 7,
        // 1 and no value yields the kept text; the answer 8, 1 is a `failure`.
        if (unchanged == 1) {
          auto found = link.values.find(element.node);
          if (value || known == 0 || version != known || found == link.values.end() ||
              found->second.first != known)
            return AXError::failure;
          return found->second.second;
        }
        if (!value) return AXError::failure;
        // Version 0 is never kept, as it would read as "nothing kept" in the next request. With
        // version 8 and a new text, the pair replaces the old one and the next read sends 8.
        if (versioned && version != 0) link.values.insert_or_assign(element.node, std::pair(version, *value));
        return std::move(*value);
      });
}

AXResult<std::vector<AXAttributeValue>> AXBusBackend::copyMultipleAttributeValues(
    const AXElementID& element, const std::vector<std::string>& attributes,
    AXCopyMultipleAttributeOptions options, Timeout timeout) {
  if (isLocal(element.pid)) {
    auto answer = localTree_->copyMultipleAttributeValues(element, attributes, options, timeout);
    if (!answer) return answer.error();
    std::vector<AXAttributeValue> values;
    values.reserve(answer->size());
    // `fromLocal` hands back an error only when given one, and here it gets a plain value, so
    // `value()` always has something to return. Errors kept in place are ordinary values and pass
    // through.
    for (auto& value : std::move(answer).value()) values.push_back(fromLocal(std::move(value)).value());
    return values;
  }
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    auto results =
        callPublisher(*connection_, element.pid, protocol::copyMultipleAttributeValues,
                      {bus::Value(element.node),
                       bus::ValueTraits<std::vector<std::string>>::toValue(attributes), bus::Value(options)},
                      timeout);
    if (!results) return results.error();
    const AXError code = codeIn(*results, 2);
    if (code != AXError::success) return code;
    auto values = protocol::decodeList((*results)[1], elementsOf(shared_from_this()));
    // Values are matched to attributes by position, so three attributes need three values; a
    // shorter or longer list could not be assigned.
    if (!values || values->size() != attributes.size()) return AXError::failure;
    return std::move(*values);
  }
  // One attribute that cannot be sent refuses the whole call, not just its own place in the list.
  if (!std::all_of(attributes.begin(), attributes.end(),
                   [](const std::string& attribute) { return direct::isSendableText(attribute); }))
    return AXError::illegalArgument;
  const auto makeElement = elementsOf(shared_from_this());
  return (*publisher)
      ->ask(
          Request::copyMultiple, element, timeout,
          [&](direct::FrameWriter& out) {
            // The count goes first so that the other side knows how many texts to read before the
            // options.
            out.u32(static_cast<std::uint32_t>(attributes.size()));
            for (const auto& attribute : attributes) out.text(attribute);
            out.u32(options);
          },
          [&](AXError code, direct::FrameReader& in) -> AXResult<std::vector<AXAttributeValue>> {
            const auto count = in.u32();
            if (code != AXError::success) return code;
            // Checked before `reserve`, so the memory set aside is bounded by the request's own
            // length and not by a number from the wire.
            if (!in.ok() || count != attributes.size()) return AXError::failure;
            std::vector<AXAttributeValue> values;
            values.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
              auto value = in.value(makeElement);
              if (!value) return AXError::failure;
              values.push_back(std::move(*value));
            }
            // Bytes left over after the last value mean that the two sides disagree about the
            // layout, so the values already read are discarded.
            if (!in.complete()) return AXError::failure;
            return values;
          });
}

AXResult<AXAttributeValue> AXBusBackend::copyParameterizedAttributeValue(const AXElementID& element,
                                                                         std::string_view attribute,
                                                                         const AXAttributeValue& parameter,
                                                                         Timeout timeout) {
  if (isLocal(element.pid)) {
    auto local = toLocal(parameter);
    if (!local) return AXError::illegalArgument;
    return fromLocal(localTree_->copyParameterizedAttributeValue(element, attribute, *local, timeout));
  }
  // Tested before the publisher is looked up, so a foreign element costs no round trip. It has to
  // be tested here at all because the wire form carries only pid and node, not the backend.
  if (!isElementOf(this, parameter)) return AXError::illegalArgument;
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    // The parameter follows node and attribute as the third argument.
    bus::Arguments arguments = target(element, attribute);
    arguments.push_back(protocol::encode(parameter));
    auto results = callPublisher(*connection_, element.pid, protocol::copyParameterizedAttributeValue,
                                 std::move(arguments), timeout);
    return valueIn(results);
  }
  if (!direct::isSendableText(attribute) || !direct::isSendable(parameter)) return AXError::illegalArgument;
  const auto makeElement = elementsOf(shared_from_this());
  return (*publisher)
      ->ask(
          Request::copyParameterized, element, timeout,
          [&](direct::FrameWriter& out) {
            out.text(attribute);
            out.value(parameter);
          },
          [&](AXError code, direct::FrameReader& in) -> AXResult<AXAttributeValue> {
            // Read ahead of the code test, but a missing value matters only after success; an
            // error code is returned either way.
            auto value = in.value(makeElement);
            if (code != AXError::success) return code;
            if (!value || !in.complete()) return AXError::failure;
            return std::move(*value);
          });
}

AXResult<bool> AXBusBackend::isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                                 Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->isAttributeSettable(element, attribute, timeout);
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    auto results = callPublisher(*connection_, element.pid, protocol::isAttributeSettable,
                                 target(element, attribute), timeout);
    if (!results) return results.error();
    const AXError code = codeIn(*results, 2);
    if (code != AXError::success) return code;
    // The type is verified before `get`, so an answer of another type becomes `failure`.
    if (!(*results)[1].is<bool>()) return AXError::failure;
    return (*results)[1].get<bool>();
  }
  if (!direct::isSendableText(attribute)) return AXError::illegalArgument;
  return (*publisher)
      ->ask(
          Request::isSettable, element, timeout, [&](direct::FrameWriter& out) { out.text(attribute); },
          [](AXError code, direct::FrameReader& in) -> AXResult<bool> {
            const auto settable = in.u8();
            if (code != AXError::success) return code;
            // The flag is a whole byte on the link; only 0 and 1 are accepted, so 2 is a `failure`
            // and not a yes.
            if (!in.complete() || settable > 1) return AXError::failure;
            return settable == 1;
          });
}

AXError AXBusBackend::setAttributeValue(const AXElementID& element, std::string_view attribute,
                                        const AXAttributeValue& value, Timeout timeout) {
  if (isLocal(element.pid)) {
    // The tree refuses elements of other backends, so those inside the value are first turned into
    // its own.
    auto local = toLocal(value);
    if (!local) return AXError::illegalArgument;
    return localTree_->setAttributeValue(element, attribute, *local, timeout);
  }
  if (!isElementOf(this, value)) return AXError::illegalArgument;
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    bus::Arguments arguments = target(element, attribute);
    arguments.push_back(protocol::encode(value));
    auto results =
        callPublisher(*connection_, element.pid, protocol::setAttributeValue, std::move(arguments), timeout);
    if (!results) return results.error();
    // A set has no value to return: the answer is the code alone, hence the count of 1.
    return codeIn(*results, 1);
  }
  if (!direct::isSendableText(attribute) || !direct::isSendable(value)) return AXError::illegalArgument;
  return (*publisher)
      ->ask(
          Request::set, element, timeout,
          [&](direct::FrameWriter& out) {
            out.text(attribute);
            out.value(value);
          },
          codeOnly);
}

AXError AXBusBackend::performAction(const AXElementID& element, std::string_view action, Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->performAction(element, action, timeout);
  auto publisher = publisherWithin(element.pid, timeout);
  if (!publisher) return publisher.error();
  if (!(*publisher)->link) {
    // A `cannotComplete` from a timeout says only that no answer came in time. The publisher may
    // still have performed the action, so repeating the call can perform it twice.
    auto results =
        callPublisher(*connection_, element.pid, protocol::performAction, target(element, action), timeout);
    if (!results) return results.error();
    return codeIn(*results, 1);
  }
  if (!direct::isSendableText(action)) return AXError::illegalArgument;
  return (*publisher)
      ->ask(
          Request::perform, element, timeout, [&](direct::FrameWriter& out) { out.text(action); }, codeOnly);
}

}  // namespace tarvix
