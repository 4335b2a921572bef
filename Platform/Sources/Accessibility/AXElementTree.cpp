// The in-process element trees: answers to the Accessibility calls, failure rules and the call log.
#include "Accessibility/AXElementTree.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace tarvix {

namespace {

// Keeps element trees in memory and answers Accessibility calls from them. Builder methods and API
// calls meet at one mutex and one set of maps, so a change is visible to the next read. An API
// call typically looks for a failure rule first, then the element, then the attribute, action or
// observer, and ends in a call record. Handlers and observer sinks are copied out and run after
// the lock is released, since the mutex is not recursive. A single counter gives out versions, so
// a reader can ask whether a value has changed.
constexpr std::string_view kChildren = "AXChildren";
constexpr std::string_view kParent = "AXParent";

// These two attributes are computed from a node's links and are not kept in its attribute map, so
// setting, versioning and the settable check treat them separately.
bool isStructural(std::string_view attribute) {
  return attribute == kChildren || attribute == kParent;
}

}  // namespace

// The present fields are combined with "and". A filter holding only the name "AXTitle" matches a
// read, a set or a settable check of that title in every process, while an empty filter matches
// all calls. Names are compared whole, so "AXTitle" does not match a joined record such as
// "AXTitle,AXRole".
bool AXCallFilter::matches(AXCall candidateCall, const AXElementID& candidateElement,
                           std::string_view candidateName) const {
  if (call && *call != candidateCall) return false;
  if (name && *name != candidateName) return false;
  if (element && *element != candidateElement) return false;
  if (pid && *pid != candidateElement.pid) return false;
  return true;
}

// Orders by process, node and then notification. Two registrations are the same to the set only
// when all three agree, which is how addNotification detects a duplicate.
bool AXElementTree::Registration::operator<(const Registration& other) const {
  return std::tie(element.pid, element.node, notification) <
         std::tie(other.element.pid, other.element.node, other.notification);
}

// MARK: Building

AXUIElement AXElementTree::addApplication(pid_t pid, AXAttributes attributes) {
  // Checked before the lock and before the map is touched, so a refused id leaves no empty process
  // entry behind.
  if (pid <= 0) throw std::invalid_argument("An application needs a positive process id.");
  std::lock_guard lock(mutex_);
  auto& process = processes_[pid];
  // Drops every node of an earlier tree for this process. Handles to its old children then answer
  // invalidUIElement, but a handle to the old application element names the new one, because its
  // process and node number are the same.
  process.nodes.clear();
  auto& application = process.nodes[AXElementID::applicationNode];
  application.attributes = std::move(attributes);
  // A fresh version rather than a fixed start, so a version learned from a replaced tree cannot
  // pass for one of the new tree.
  application.created = ++lastVersion_;
  return elementFor({pid, AXElementID::applicationNode});
}

AXUIElement AXElementTree::addChild(const AXUIElement& parent, AXAttributes attributes) {
  std::lock_guard lock(mutex_);
  auto& parentNode = requireNode(parent);
  // Node numbers are shared by all processes and are not reused after a removal, so a stale handle
  // cannot come to mean a newer element. They start at 1, which leaves 0 to the application node.
  const auto node = nextNode_++;
  parentNode.children.push_back(node);
  // Inserting into a std::map leaves references to its other entries valid, so parentNode is not
  // disturbed. The process entry exists already, because requireNode found the parent in it.
  auto& child = processes_[parent.pid()].nodes[node];
  child.parent = parent.id().node;
  child.attributes = std::move(attributes);
  child.created = ++lastVersion_;
  return elementFor({parent.pid(), node});
}

void AXElementTree::setAttribute(const AXUIElement& element, const std::string& attribute,
                                 AXAttributeValue value) {
  // Reads take these names from the links and would not see a value stored in the attribute map,
  // so it is refused instead.
  if (isStructural(attribute)) throw std::invalid_argument(attribute + " follows the tree's shape.");
  std::lock_guard lock(mutex_);
  auto& node = requireNode(element);
  node.attributes.insert_or_assign(attribute, std::move(value));
  // Must happen under the same lock as the change. Otherwise a versioned read could pair the new
  // value with the old version.
  bumpVersion(node, attribute);
}

void AXElementTree::removeAttribute(const AXUIElement& element, std::string_view attribute) {
  std::lock_guard lock(mutex_);
  auto& node = requireNode(element);
  auto& attributes = node.attributes;
  // Looks up first and erases by iterator, because the string_view finds its entry through the
  // map's transparent comparison without building a string.
  if (auto found = attributes.find(attribute); found != attributes.end()) attributes.erase(found);
  // The version entry outlives the attribute. A reader that knows the old version then gets
  // attributeUnsupported instead of being told that nothing changed, and setting the attribute
  // again gives a still higher version.
  bumpVersion(node, attribute);
}

// The counter belongs to the whole tree, so versions of one attribute rise but may skip. If the
// title gets 5 and another element's value then gets 6, the next title change gets 7.
void AXElementTree::bumpVersion(Node& node, std::string_view attribute) {
  const auto version = ++lastVersion_;
  if (auto found = node.versions.find(attribute); found != node.versions.end()) {
    found->second = version;
  } else {
    node.versions.emplace(std::string(attribute), version);
  }
}

// An attribute untouched since its node was made has no entry of its own and shares the node's
// creation version. Structural attributes get 0, because adding or removing children does not bump
// any version.
std::uint64_t AXElementTree::versionOf(const Node& node, std::string_view attribute) const {
  if (isStructural(attribute)) return 0;
  auto found = node.versions.find(attribute);
  return found == node.versions.end() ? node.created : found->second;
}

void AXElementTree::setSettable(const AXUIElement& element, const std::string& attribute, bool settable) {
  std::lock_guard lock(mutex_);
  auto& node = requireNode(element);
  if (settable) {
    node.settable.insert(attribute);
  } else {
    node.settable.erase(attribute);
  }
}

// The answer is only stored here. It runs later, on the thread that makes the call, and setting
// the same name again replaces it.
void AXElementTree::setParameterizedAttribute(const AXUIElement& element, const std::string& attribute,
                                              ParameterizedAttribute answer) {
  std::lock_guard lock(mutex_);
  requireNode(element).parameterized.insert_or_assign(attribute, std::move(answer));
}

// An empty function is stored too, and that entry is what makes the action supported;
// performAction then answers success without running anything.
void AXElementTree::setAction(const AXUIElement& element, const std::string& action, Action perform) {
  std::lock_guard lock(mutex_);
  requireNode(element).actions.insert_or_assign(action, std::move(perform));
}

void AXElementTree::removeElement(const AXUIElement& element) {
  std::lock_guard lock(mutex_);
  auto found = processes_.find(element.pid());
  // Removing an element that is already gone does nothing, unlike the other changes, which throw
  // through requireNode.
  if (found == processes_.end() || !found->second.nodes.contains(element.id().node)) return;
  // Every other node of the process descends from the application element, so the whole process
  // entry goes and hasApplication turns false.
  if (element.id().node == AXElementID::applicationNode) {
    processes_.erase(found);
    return;
  }
  auto& process = found->second;
  // Unlinks the element from its parent before the nodes are erased. Otherwise the parent's
  // "AXChildren" would go on listing an element that answers invalidUIElement.
  if (auto parent = process.nodes[element.id().node].parent)
    std::erase(process.nodes[*parent].children, element.id().node);
  removeSubtree(process, element.id().node);
}

void AXElementTree::removeApplication(pid_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

bool AXElementTree::hasApplication(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return processes_.contains(pid);
}

void AXElementTree::removeSubtree(Process& process, std::uint64_t node) {
  auto found = process.nodes.find(node);
  if (found == process.nodes.end()) return;
  // The child list is moved out first, because erasing the node destroys it and the loop below
  // still needs it.
  const auto children = std::move(found->second.children);
  process.nodes.erase(found);
  for (auto child : children) removeSubtree(process, child);
}

void AXElementTree::post(const AXUIElement& element, const std::string& notification,
                         AXNotificationInfo info) {
  // Holds strong references, so a sink stays alive until its delivery is over even if its owner
  // lets go of it meanwhile.
  std::vector<std::shared_ptr<AXObserverSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    // The element is not looked up. Removing an element leaves observers' registrations alone, so
    // a notification about it can still be delivered after it has left the tree.
    const Registration onElement{element.id(), notification};
    const Registration onApplication{{element.pid(), AXElementID::applicationNode}, notification};
    for (auto& [id, observer] : observers_) {
      if (!observer.scheduled || observer.pid != element.pid()) continue;
      // One test covers both registrations, so an observer that registered the notification on the
      // element and on the application gets it once.
      if (!observer.registrations.contains(onElement) && !observer.registrations.contains(onApplication))
        continue;
      // A sink whose owner is gone is skipped. Its observer entry stays until destroyObserver.
      if (auto sink = observer.sink.lock()) sinks.push_back(std::move(sink));
    }
  }
  // Delivered outside the lock, so a sink may call the tree again from deliver. Observers
  // unscheduled or destroyed after the list was made still get this notification.
  for (auto& sink : sinks) sink->deliver(element.id(), notification, info);
}

// MARK: Failures and counts

void AXElementTree::failCalls(AXCallFilter filter, AXError error) {
  // Rules are appended and not used up by a match, so one rule fails every matching call until
  // clearFailures.
  std::lock_guard lock(mutex_);
  failures_.push_back(Failure{std::move(filter), error});
}

void AXElementTree::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Returns a copy taken under the lock, so the caller can walk it while other threads add records.
std::vector<AXCallRecord> AXElementTree::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t AXElementTree::callCount(const AXCallFilter& filter) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(),
      [&](const AXCallRecord& record) { return filter.matches(record.call, record.element, record.name); }));
}

void AXElementTree::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// A multiset, so a name that two observers registered on the element appears twice. Registrations
// of unscheduled observers are included, those on the application element are not.
std::multiset<std::string> AXElementTree::registeredNotifications(const AXUIElement& element) const {
  std::lock_guard lock(mutex_);
  std::multiset<std::string> names;
  for (const auto& [id, observer] : observers_) {
    for (const auto& registration : observer.registrations) {
      if (registration.element == element.id()) names.insert(registration.notification);
    }
  }
  return names;
}

std::size_t AXElementTree::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

// MARK: Helpers (under the lock)

AXElementTree::Node* AXElementTree::findNode(const AXElementID& element) {
  auto process = processes_.find(element.pid);
  if (process == processes_.end()) return nullptr;
  auto node = process->second.nodes.find(element.node);
  return node == process->second.nodes.end() ? nullptr : &node->second;
}

// The lookup changes nothing, so the const form reuses the other one and hands its result back as
// const.
const AXElementTree::Node* AXElementTree::findNode(const AXElementID& element) const {
  return const_cast<AXElementTree*>(this)->findNode(element);
}

AXElementTree::Node& AXElementTree::requireNode(const AXUIElement& element) {
  // The backend is compared first because process and node numbers are unique only within one
  // tree; another tree may also have process 42 with node 1.
  Node* node = element.backend().get() == this ? findNode(element.id()) : nullptr;
  if (!node) throw std::invalid_argument("The element is not in this tree.");
  return *node;
}

AXUIElement AXElementTree::elementFor(const AXElementID& element) {
  // shared_from_this needs a shared_ptr to own the tree already, which make() sees to and the
  // private constructor enforces.
  return AXUIElement(shared_from_this(), element);
}

std::optional<AXError> AXElementTree::injectedFailure(AXCall call, const AXElementID& element,
                                                      std::string_view name) const {
  for (const auto& failure : failures_) {
    if (failure.filter.matches(call, element, name)) return failure.error;
  }
  return std::nullopt;
}

// The caller must hold the lock. The log grows with every record until clearCalls.
AXError AXElementTree::record(AXCall call, const AXElementID& element, std::string_view name, Timeout timeout,
                              AXError result) {
  calls_.push_back(AXCallRecord{call, element, std::string(name), timeout, result});
  return result;
}

// Only a single element or a list of elements can belong elsewhere; all other kinds of value pass,
// and so does an empty list.
bool AXElementTree::isOwnValue(const AXAttributeValue& value) const {
  if (const auto* element = std::get_if<AXUIElement>(&value)) return element->backend().get() == this;
  if (const auto* elements = std::get_if<std::vector<AXUIElement>>(&value)) {
    return std::all_of(elements->begin(), elements->end(),
                       [this](const AXUIElement& element) { return element.backend().get() == this; });
  }
  return true;
}

// MARK: AXBackend

AXResult<AXAttributeValue> AXElementTree::readAttribute(const AXElementID& element,
                                                        std::string_view attribute) {
  // Asked here as a copyAttributeValue whichever read is running, so a rule for that call also
  // reaches single attributes of a multiple or versioned read.
  if (auto failure = injectedFailure(AXCall::copyAttributeValue, element, attribute)) return *failure;
  if (element.isSystemWide()) return AXError::attributeUnsupported;
  const Node* node = findNode(element);
  if (!node) return AXError::invalidUIElement;
  if (attribute == kChildren) {
    std::vector<AXUIElement> children;
    for (auto child : node->children) children.push_back(elementFor({element.pid, child}));
    return AXAttributeValue(std::move(children));
  }
  if (attribute == kParent) {
    // addChild gives each node it makes a parent, so only the application element gets here.
    if (!node->parent) return AXError::noValue;
    return AXAttributeValue(elementFor({element.pid, *node->parent}));
  }
  auto found = node->attributes.find(attribute);
  if (found == node->attributes.end()) return AXError::attributeUnsupported;
  return found->second;
}

AXResult<AXAttributeValue> AXElementTree::copyAttributeValue(const AXElementID& element,
                                                             std::string_view attribute, Timeout timeout) {
  std::lock_guard lock(mutex_);
  auto answer = readAttribute(element, attribute);
  record(AXCall::copyAttributeValue, element, attribute, timeout, answer.error());
  return answer;
}

AXResult<AXVersionedValue> AXElementTree::copyAttributeValueUnlessVersion(const AXElementID& element,
                                                                          std::string_view attribute,
                                                                          std::uint64_t knownVersion,
                                                                          Timeout timeout) {
  std::lock_guard lock(mutex_);
  auto answer = [&]() -> AXResult<AXVersionedValue> {
    const Node* node = findNode(element);
    // Read under the same lock as the value below, so the two belong together. A missing node
    // counts as version 0, which sends it to readAttribute for its proper error.
    const auto version = node ? versionOf(*node, attribute) : 0;
    // Say the title has version 7. A reader that knows 7 gets 7 without a value; one that knows 5
    // gets the value and 7. Real versions start at 1, so a reader that passes 0 gets a full read.
    // The failure rules are checked here because this shortcut skips readAttribute, which would
    // otherwise apply them.
    if (version != 0 && version == knownVersion &&
        !injectedFailure(AXCall::copyAttributeValue, element, attribute)) {
      return AXVersionedValue{std::nullopt, version};
    }
    auto value = readAttribute(element, attribute);
    if (!value) return value.error();
    return AXVersionedValue{std::move(value).value(), version};
  }();
  record(AXCall::copyAttributeValue, element, attribute, timeout, answer.error());
  return answer;
}

AXResult<std::vector<AXAttributeValue>> AXElementTree::copyMultipleAttributeValues(
    const AXElementID& element, const std::vector<std::string>& attributes,
    AXCopyMultipleAttributeOptions options, Timeout timeout) {
  std::lock_guard lock(mutex_);
  std::string names;
  // Builds the name used for both the rules and the record: "AXTitle" and "AXRole" give
  // "AXTitle,AXRole". A rule that names this call and a name must give the joined text in the same
  // order.
  for (const auto& attribute : attributes) names += (names.empty() ? "" : ",") + attribute;
  auto answer = [&]() -> AXResult<std::vector<AXAttributeValue>> {
    // Only rules that name this call fail it whole; the others are about the attributes read.
    for (const auto& failure : failures_) {
      // An absent call in the filter compares unequal here, so a rule with only a name does not
      // fail the whole read; readAttribute applies it to that one attribute.
      if (failure.filter.call == AXCall::copyMultipleAttributeValues &&
          failure.filter.matches(AXCall::copyMultipleAttributeValues, element, names))
        return failure.error;
    }
    return collectAttributeValues(
        attributes, options, [&](std::string_view attribute) { return readAttribute(element, attribute); });
  }();
  record(AXCall::copyMultipleAttributeValues, element, names, timeout, answer.error());
  return answer;
}

AXResult<AXAttributeValue> AXElementTree::copyParameterizedAttributeValue(const AXElementID& element,
                                                                          std::string_view attribute,
                                                                          const AXAttributeValue& parameter,
                                                                          Timeout timeout) {
  ParameterizedAttribute handler;
  {
    std::lock_guard lock(mutex_);
    auto refusal = [&]() -> std::optional<AXError> {
      if (auto failure = injectedFailure(AXCall::copyParameterizedAttributeValue, element, attribute))
        return failure;
      if (!isOwnValue(parameter)) return AXError::illegalArgument;
      const Node* node = findNode(element);
      if (!node) return AXError::invalidUIElement;
      auto found = node->parameterized.find(attribute);
      if (found == node->parameterized.end()) return AXError::parameterizedAttributeUnsupported;
      // Copied under the lock, because once it is released another thread may replace the handler
      // or remove the node that holds it.
      handler = found->second;
      return std::nullopt;
    }();
    if (refusal) {
      record(AXCall::copyParameterizedAttributeValue, element, attribute, timeout, *refusal);
      return *refusal;
    }
  }
  auto answer = handler(parameter);
  // Recorded only after the handler has run, so calls the handler itself makes to the tree come
  // before this one in the log.
  std::lock_guard lock(mutex_);
  record(AXCall::copyParameterizedAttributeValue, element, attribute, timeout, answer.error());
  return answer;
}

AXResult<bool> AXElementTree::isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                                  Timeout timeout) {
  std::lock_guard lock(mutex_);
  auto answer = [&]() -> AXResult<bool> {
    if (auto failure = injectedFailure(AXCall::isAttributeSettable, element, attribute)) return *failure;
    const Node* node = findNode(element);
    if (!node) return AXError::invalidUIElement;
    // The settable mark comes first, so an attribute that is marked but has no value yet answers
    // true, and setAttributeValue can then create it.
    if (node->settable.contains(attribute)) return true;
    // Known but not settable answers false, while a name the element does not have is an error.
    if (isStructural(attribute) || node->attributes.contains(attribute)) return false;
    return AXError::attributeUnsupported;
  }();
  record(AXCall::isAttributeSettable, element, attribute, timeout, answer.error());
  return answer;
}

AXError AXElementTree::setAttributeValue(const AXElementID& element, std::string_view attribute,
                                         const AXAttributeValue& value, Timeout timeout) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> AXError {
    if (auto failure = injectedFailure(AXCall::setAttributeValue, element, attribute)) return *failure;
    if (!isOwnValue(value)) return AXError::illegalArgument;
    Node* node = findNode(element);
    if (!node) return AXError::invalidUIElement;
    // An attribute that exists but is not marked settable is refused with this same error, so a
    // caller must use isAttributeSettable to tell the two apart.
    if (!node->settable.contains(attribute)) return AXError::attributeUnsupported;
    node->attributes.insert_or_assign(std::string(attribute), value);
    // Sets through the API need the new version as much as setAttribute does, or readers would go
    // on trusting their old value.
    bumpVersion(*node, attribute);
    return AXError::success;
  }();
  return record(AXCall::setAttributeValue, element, attribute, timeout, result);
}

AXError AXElementTree::performAction(const AXElementID& element, std::string_view action, Timeout timeout) {
  Action handler;
  {
    std::lock_guard lock(mutex_);
    auto refusal = [&]() -> std::optional<AXError> {
      if (auto failure = injectedFailure(AXCall::performAction, element, action)) return failure;
      const Node* node = findNode(element);
      if (!node) return AXError::invalidUIElement;
      auto found = node->actions.find(action);
      if (found == node->actions.end()) return AXError::actionUnsupported;
      // Copied for the same reason as a parameterised handler: the action may remove its own
      // element while it runs.
      handler = found->second;
      return std::nullopt;
    }();
    if (refusal) return record(AXCall::performAction, element, action, timeout, *refusal);
  }
  const AXError result = handler ? handler() : AXError::success;
  std::lock_guard lock(mutex_);
  return record(AXCall::performAction, element, action, timeout, result);
}

AXResult<AXObserverID> AXElementTree::createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) {
  std::lock_guard lock(mutex_);
  const AXElementID application{pid, AXElementID::applicationNode};
  auto answer = [&]() -> AXResult<AXObserverID> {
    if (auto failure = injectedFailure(AXCall::createObserver, application, {})) return *failure;
    // Only the number is checked. A process without a tree can be observed, but addNotification
    // fails until the element exists.
    if (pid <= 0) return AXError::illegalArgument;
    const auto id = nextObserver_++;
    // Starts unscheduled, so post passes it over until scheduleObserver turns it on, even if
    // notifications are registered before that.
    observers_[id] = Observer{pid, std::move(sink), false, {}};
    return id;
  }();
  record(AXCall::createObserver, application, {}, Timeout::zero(), answer.error());
  return answer;
}

AXError AXElementTree::addNotification(AXObserverID observer, const AXElementID& element,
                                       std::string_view notification) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> AXError {
    if (auto failure = injectedFailure(AXCall::addNotification, element, notification)) return *failure;
    auto found = observers_.find(observer);
    if (found == observers_.end()) return AXError::invalidUIElementObserver;
    // An observer is bound to the process it was made for; an element of another process is
    // refused before its existence is checked.
    if (found->second.pid != element.pid) return AXError::illegalArgument;
    if (!findNode(element)) return AXError::invalidUIElement;
    const bool added = found->second.registrations.insert({element, std::string(notification)}).second;
    return added ? AXError::success : AXError::notificationAlreadyRegistered;
  }();
  return record(AXCall::addNotification, element, notification, Timeout::zero(), result);
}

AXError AXElementTree::removeNotification(AXObserverID observer, const AXElementID& element,
                                          std::string_view notification) {
  std::lock_guard lock(mutex_);
  auto result = [&]() -> AXError {
    if (auto failure = injectedFailure(AXCall::removeNotification, element, notification)) return *failure;
    auto found = observers_.find(observer);
    if (found == observers_.end()) return AXError::invalidUIElementObserver;
    // Unlike addNotification, this does not look the element up, so a registration can still be
    // taken back after its element was removed.
    const bool removed = found->second.registrations.erase({element, std::string(notification)}) > 0;
    return removed ? AXError::success : AXError::notificationNotRegistered;
  }();
  return record(AXCall::removeNotification, element, notification, Timeout::zero(), result);
}

void AXElementTree::scheduleObserver(AXObserverID observer, bool scheduled) {
  std::lock_guard lock(mutex_);
  auto found = observers_.find(observer);
  // An unknown observer is ignored and leaves no record.
  if (found == observers_.end()) return;
  found->second.scheduled = scheduled;
  // Recorded on each call, even when the state was already the one asked for. Failure rules are
  // not consulted, so the result is success.
  record(scheduled ? AXCall::addRunLoopSource : AXCall::removeRunLoopSource,
         {found->second.pid, AXElementID::applicationNode}, {}, Timeout::zero(), AXError::success);
}

void AXElementTree::destroyObserver(AXObserverID observer) {
  std::lock_guard lock(mutex_);
  // Its registrations go with it. This leaves no record, and an unknown id does nothing.
  observers_.erase(observer);
}

}  // namespace tarvix
