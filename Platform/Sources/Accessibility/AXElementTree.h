// The in-process backend: element trees kept in memory, one per process id, built and changed through
// the methods below. It serves unit tests (build a tree, change it, post notifications, make calls
// fail, count calls) and programs that keep their own user interface's tree before publishing it.
//
//   auto tree = AXElementTree::make();
//   ScopedAXBackend backend(tree);
//   auto app = tree->addApplication(42, {{"AXTitle", std::string("Xcode")}});
//   auto window = tree->addChild(app, {{"AXIdentifier", std::string("Xcode.WorkspaceWindow")}});
//   tree->failCalls({.call = AXCall::copyAttributeValue, .name = "AXTitle"}, AXError::cannotComplete);
//   tree->post(window, "AXTitleChanged");
//
// "AXChildren" and "AXParent" come from the tree's shape (the application element has no parent:
// `noValue`). A missing attribute answers `attributeUnsupported`, and so does every attribute of the
// system-wide element; an element that was removed, or of a process without a tree,
// `invalidUIElement`. Only attributes marked settable can be set. Handlers of parameterised
// attributes and actions run on the calling thread outside the tree's lock, so they may change it.
// A read of several attributes is one call, answered under one lock (one state of the tree); a
// failure rule about reading an attribute holds for that attribute among the others too.
#pragma once

#include "Accessibility/AXBackend.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvix {

enum class AXCall {
  copyAttributeValue,
  /// One read of several attributes; its record names them joined by ",".
  copyMultipleAttributeValues,
  copyParameterizedAttributeValue,
  isAttributeSettable,
  setAttributeValue,
  performAction,
  createObserver,
  addNotification,
  removeNotification,
  addRunLoopSource,
  removeRunLoopSource,
};

/// One call the tree answered, for tests to count.
struct AXCallRecord {
  AXCall call;
  /// The element called; for observer calls without one, the observer's process with node 0.
  AXElementID element;
  /// The attribute, action or notification; empty for the others.
  std::string name;
  /// The messaging timeout the call came with (zero for observer calls).
  std::chrono::nanoseconds timeout{0};
  AXError result = AXError::success;
};

/// Which calls a rule or a count is about; an absent field matches anything.
struct AXCallFilter {
  std::optional<AXCall> call;
  std::optional<std::string> name;
  std::optional<AXElementID> element;
  std::optional<pid_t> pid;

  bool matches(AXCall call, const AXElementID& element, std::string_view name) const;
};

using AXAttributes = std::map<std::string, AXAttributeValue, std::less<>>;

/// What a versioned read answers: the value (none when it is still the version the reader knows)
/// and the attribute's version.
struct AXVersionedValue {
  std::optional<AXAttributeValue> value;
  std::uint64_t version = 0;
};

class AXElementTree final : public AXBackend {
 public:
  using ParameterizedAttribute = std::function<AXResult<AXAttributeValue>(const AXAttributeValue& parameter)>;
  using Action = std::function<AXError()>;

  static std::shared_ptr<AXElementTree> make() { return std::shared_ptr<AXElementTree>(new AXElementTree()); }

  // MARK: Building and changing trees

  /// The application element of `pid`, made with `attributes` (an existing tree is replaced).
  AXUIElement addApplication(pid_t pid, AXAttributes attributes = {});
  /// A new last child of `parent`. Throws std::invalid_argument when `parent` is not in the tree.
  AXUIElement addChild(const AXUIElement& parent, AXAttributes attributes = {});
  /// Sets (or replaces) a plain attribute; "AXChildren" and "AXParent" cannot be set this way.
  void setAttribute(const AXUIElement& element, const std::string& attribute, AXAttributeValue value);
  void removeAttribute(const AXUIElement& element, std::string_view attribute);
  /// Whether the attribute may be set through the Accessibility API (by default none may).
  void setSettable(const AXUIElement& element, const std::string& attribute, bool settable = true);
  void setParameterizedAttribute(const AXUIElement& element, const std::string& attribute,
                                 ParameterizedAttribute answer);
  /// An action the element supports; `perform` (none: success) answers each call.
  void setAction(const AXUIElement& element, const std::string& action, Action perform = {});
  /// Removes the element and its subtree; they answer `invalidUIElement` from now on.
  void removeElement(const AXUIElement& element);
  /// The process quit: every element of it answers `invalidUIElement`.
  void removeApplication(pid_t pid);

  /// Whether the tree holds the application element of `pid`.
  bool hasApplication(pid_t pid) const;

  /// A read that knows an earlier answer: the attribute's value and its version, or, while the
  /// attribute still has `knownVersion`, only that version (no value). Every change of a plain
  /// attribute (by `setAttribute`, `removeAttribute` or a settable attribute set through the API)
  /// gives it a new version, never one it had before; "AXChildren" and "AXParent" have version 0,
  /// which no reader may know. Recorded as a `copyAttributeValue`, failure rules included.
  AXResult<AXVersionedValue> copyAttributeValueUnlessVersion(const AXElementID& element,
                                                             std::string_view attribute,
                                                             std::uint64_t knownVersion, Timeout timeout);

  /// Posts a notification about `element` to every scheduled observer that registered it on that
  /// element or on the application element.
  void post(const AXUIElement& element, const std::string& notification, AXNotificationInfo info = {});

  // MARK: Failures and counts

  /// Calls that match `filter` fail with `error` (before anything else is looked at) until
  /// `clearFailures`. The rule added first wins.
  void failCalls(AXCallFilter filter, AXError error);
  void clearFailures();

  std::vector<AXCallRecord> calls() const;
  std::size_t callCount(const AXCallFilter& filter = {}) const;
  void clearCalls();

  /// The notifications registered on `element` by any observer.
  std::multiset<std::string> registeredNotifications(const AXUIElement& element) const;
  /// Observers that exist (made and not yet destroyed).
  std::size_t observerCount() const;

  // MARK: AXBackend

  AXResult<AXAttributeValue> copyAttributeValue(const AXElementID& element, std::string_view attribute,
                                                Timeout timeout) override;
  AXResult<AXAttributeValue> copyParameterizedAttributeValue(const AXElementID& element,
                                                             std::string_view attribute,
                                                             const AXAttributeValue& parameter,
                                                             Timeout timeout) override;
  AXResult<std::vector<AXAttributeValue>> copyMultipleAttributeValues(
      const AXElementID& element, const std::vector<std::string>& attributes,
      AXCopyMultipleAttributeOptions options, Timeout timeout) override;
  AXResult<bool> isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                     Timeout timeout) override;
  AXError setAttributeValue(const AXElementID& element, std::string_view attribute,
                            const AXAttributeValue& value, Timeout timeout) override;
  AXError performAction(const AXElementID& element, std::string_view action, Timeout timeout) override;
  AXResult<AXObserverID> createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) override;
  AXError addNotification(AXObserverID observer, const AXElementID& element,
                          std::string_view notification) override;
  AXError removeNotification(AXObserverID observer, const AXElementID& element,
                             std::string_view notification) override;
  void scheduleObserver(AXObserverID observer, bool scheduled) override;
  void destroyObserver(AXObserverID observer) override;

 private:
  struct Node {
    std::optional<std::uint64_t> parent;
    std::vector<std::uint64_t> children;
    AXAttributes attributes;
    std::set<std::string, std::less<>> settable;
    std::map<std::string, ParameterizedAttribute, std::less<>> parameterized;
    std::map<std::string, Action, std::less<>> actions;
    /// The version of every attribute changed since the node was made; the others have `created`.
    std::map<std::string, std::uint64_t, std::less<>> versions;
    std::uint64_t created = 0;
  };
  struct Process {
    std::map<std::uint64_t, Node> nodes;
  };
  struct Registration {
    AXElementID element;
    std::string notification;
    bool operator<(const Registration& other) const;
  };
  struct Observer {
    pid_t pid = 0;
    std::weak_ptr<AXObserverSink> sink;
    bool scheduled = false;
    std::set<Registration> registrations;
  };
  struct Failure {
    AXCallFilter filter;
    AXError error;
  };

  AXElementTree() = default;

  // All under mutex_.
  Node* findNode(const AXElementID& element);
  const Node* findNode(const AXElementID& element) const;
  Node& requireNode(const AXUIElement& element);
  AXUIElement elementFor(const AXElementID& element);
  /// One attribute's value, failure rules included, without a record.
  AXResult<AXAttributeValue> readAttribute(const AXElementID& element, std::string_view attribute);
  void removeSubtree(Process& process, std::uint64_t node);
  /// A new version for a changed attribute of `node`.
  void bumpVersion(Node& node, std::string_view attribute);
  std::uint64_t versionOf(const Node& node, std::string_view attribute) const;
  /// The error of the first failure rule that matches the call.
  std::optional<AXError> injectedFailure(AXCall call, const AXElementID& element,
                                         std::string_view name) const;
  /// Logs the call and passes its result on.
  AXError record(AXCall call, const AXElementID& element, std::string_view name, Timeout timeout,
                 AXError result);
  /// Whether every element inside `value` belongs to this tree.
  bool isOwnValue(const AXAttributeValue& value) const;

  mutable std::mutex mutex_;
  std::map<pid_t, Process> processes_;
  std::uint64_t nextNode_ = 1;
  /// The last version given out; versions count changes across the whole tree.
  std::uint64_t lastVersion_ = 0;
  std::map<AXObserverID, Observer> observers_;
  AXObserverID nextObserver_ = 1;
  std::vector<Failure> failures_;
  std::vector<AXCallRecord> calls_;
};

}  // namespace tarvix
