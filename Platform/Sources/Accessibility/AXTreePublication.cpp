// The publishing side: each call of another process answered from this process's tree.
#include "Accessibility/AXTreePublication.h"

#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/AXDirectProtocol.h"
#include "Accessibility/AXDirectService.h"
#include "Bus/Bus.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace tarvix {
namespace {

namespace protocol = ax_bus_protocol;

using Node = std::uint64_t;

// How many notifications one reader has been sent, so that each answer on the direct link tells the
// reader which of them it must hand out first. Sending and counting happen under one lock, so the
// count never runs ahead of what is on its way.
struct SentNotifications {
  std::mutex mutex;
  // Atomic because sentTo reads it without taking this struct's mutex.
  std::atomic<std::uint64_t> count{0};
};

// Emits the notifications of one reader's observer as signals that only that reader's match takes.
class SignalSink final : public AXObserverSink {
 public:
  SignalSink(std::weak_ptr<bus::Connection> connection, std::string key,
             std::shared_ptr<SentNotifications> sent)
      : connection_(std::move(connection)), key_(std::move(key)), sent_(std::move(sent)) {}

  void deliver(AXElementID element, std::string notification, AXNotificationInfo info) override {
    // The sink doesn't keep the connection alive. Once it is gone or closed, deliveries are
    // dropped and not counted.
    auto connection = connection_.lock();
    if (!connection || !connection->isOpen()) return;
    std::lock_guard lock(sent_->mutex);
    try {
      connection->emitSignal(protocol::objectPath, protocol::interfaceName, protocol::notificationSignal,
                             {bus::Value(key_), bus::Value(element.node), bus::Value(std::move(notification)),
                              protocol::encodeInfo(info)});
      // Reached only when emitSignal returned. If it throws, the count stays put, so the reader
      // isn't told to expect a signal that was never emitted.
      sent_->count.fetch_add(1);
    } catch (const bus::BusError&) {
      // A notification name that is not text goes nowhere; the tree goes on.
    }
  }

 private:
  std::weak_ptr<bus::Connection> connection_;
  std::string key_;
  std::shared_ptr<SentNotifications> sent_;
};

// The observers that readers made on the tree: one tree observer per (reader, observer), ended when
// the reader asks or leaves the bus. Called on the publication's executor and by the reader watches.
class PublishedObservers final : public std::enable_shared_from_this<PublishedObservers> {
 public:
  PublishedObservers(std::shared_ptr<AXElementTree> tree, pid_t pid,
                     std::weak_ptr<bus::Connection> connection, ExecutorRef executor)
      : tree_(std::move(tree)),
        pid_(pid),
        connection_(std::move(connection)),
        executor_(std::move(executor)) {}

  // The tree observer is created on the first registration for a (reader, observer) pair; later
  // registrations find it in the map and only add their notification. It stays in the map even if
  // the tree refuses the notification itself.
  AXError add(const std::string& reader, std::uint64_t observer, Node node, const std::string& notification) {
    std::lock_guard lock(mutex_);
    const auto key = protocol::observerKey(reader, observer);
    auto found = observers_.find(key);
    if (found == observers_.end()) {
      // Counters belong to the reader, not to the observer: with three signals sent through
      // observer 1 and two through observer 2, the reader's count is 5.
      auto& sent = sent_[reader];
      if (!sent) sent = std::make_shared<SentNotifications>();
      auto sink = std::make_shared<SignalSink>(connection_, key, sent);
      auto created = tree_->createObserver(pid_, sink);
      // Nothing has been put into observers_ yet, so the next add for this pair tries the creation
      // again.
      if (!created) return created.error();
      // Scheduled before the first notification is added, so the observer is already switched on
      // when registrations start.
      tree_->scheduleObserver(*created, true);
      found = observers_.emplace(key, Entry{*created, std::move(sink)}).first;
      watch(reader);
    }
    return tree_->addNotification(found->second.treeObserver, {pid_, node}, notification);
  }

  /// The notifications sent to `reader` so far.
  std::uint64_t sentTo(const std::string& reader) {
    std::lock_guard lock(mutex_);
    auto found = sent_.find(reader);
    // A reader that never had a counter made for it gets 0, meaning there is nothing to hand out
    // first.
    return found == sent_.end() ? 0 : found->second->count.load();
  }

  AXError remove(const std::string& reader, std::uint64_t observer, Node node,
                 const std::string& notification) {
    std::lock_guard lock(mutex_);
    auto found = observers_.find(protocol::observerKey(reader, observer));
    // An observer unknown here has no registrations, so the tree isn't asked. A known one keeps
    // its tree observer even after its last notification is removed; removeObserver, removeReader
    // or clear ends it.
    if (found == observers_.end()) return AXError::notificationNotRegistered;
    return tree_->removeNotification(found->second.treeObserver, {pid_, node}, notification);
  }

  // Ends one observer and ignores an unknown one. The reader's watch and counter stay, because its
  // other observers may still need them.
  void removeObserver(const std::string& reader, std::uint64_t observer) {
    std::lock_guard lock(mutex_);
    auto found = observers_.find(protocol::observerKey(reader, observer));
    if (found == observers_.end()) return;
    tree_->destroyObserver(found->second.treeObserver);
    observers_.erase(found);
  }

  /// Everything of a reader that left.
  void removeReader(const std::string& reader) {
    // Declared outside the locked block so that the subscription taken from the map is destroyed
    // after mutex_ is released; whatever ending it involves then doesn't run under the lock.
    Subscription watch;
    {
      std::lock_guard lock(mutex_);
      // The slash keeps similar names apart: ":1.5/" matches the keys of ":1.5" but not those of
      // ":1.50". The map is sorted, so the matching keys are adjacent and the loop can stop at the
      // first that differs.
      const std::string prefix = reader + "/";
      for (auto entry = observers_.lower_bound(prefix);
           entry != observers_.end() && entry->first.starts_with(prefix);) {
        tree_->destroyObserver(entry->second.treeObserver);
        entry = observers_.erase(entry);
      }
      // Lets a later registration under this name start a new watch, and tells keepWatch to
      // discard one that was still being set up. The counter in sent_ is left alone.
      watched_.erase(reader);
      if (auto found = watches_.find(reader); found != watches_.end()) {
        watch = std::move(found->second);
        watches_.erase(found);
      }
    }
  }

  /// Ends every observer (the publication ends).
  void clear() {
    // Takes the subscriptions out of the map so that they are destroyed once the lock is released,
    // as in removeReader.
    std::map<std::string, Subscription> watches;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, entry] : observers_) tree_->destroyObserver(entry.treeObserver);
      observers_.clear();
      // A watchReader still waiting for the bus finds its reader missing here and drops its
      // subscription instead of storing it.
      watched_.clear();
      watches = std::move(watches_);
    }
  }

 private:
  struct Entry {
    AXObserverID treeObserver;
    // Shares ownership with the tree's side, so the sink lives at least as long as this entry.
    std::shared_ptr<SignalSink> sink;
  };

  // Under mutex_: follows the reader once, so that its observers end when it leaves.
  void watch(const std::string& reader) {
    auto connection = connection_.lock();
    // The connection is tested first, so a reader isn't marked as watched when no watch can start.
    // A failed insert means that one is already running or in place.
    if (!connection || !watched_.insert(reader).second) return;
    // The coroutine gets a weak reference, so a pending bus answer doesn't keep the observers
    // alive after the publication ends.
    spawn(executor_, watchReader(weak_from_this(), std::move(connection), reader, executor_));
  }

  void keepWatch(const std::string& reader, Subscription watch) {
    std::lock_guard lock(mutex_);
    // The reader may have left, or clear may have run, while the watch was being set up. In that
    // case the subscription is not stored and ends with the parameter.
    if (watched_.contains(reader)) watches_.insert_or_assign(reader, std::move(watch));
  }

  static std::function<void(const bus::NameOwnerChange&)> leaveHandler(std::weak_ptr<PublishedObservers> weak,
                                                                       std::string reader) {
    return [weak = std::move(weak), reader = std::move(reader)](const bus::NameOwnerChange& change) {
      // An empty new owner means that the name has left the bus; other ownership changes are
      // ignored.
      if (!change.newOwner.empty()) return;
      if (auto self = weak.lock()) self->removeReader(reader);
    };
  }

  // Parameters are taken by value because the coroutine suspends, and references to the caller's
  // strings could dangle by the time it resumes.
  static Task<void> watchReader(std::weak_ptr<PublishedObservers> weak,
                                std::shared_ptr<bus::Connection> connection, std::string reader,
                                ExecutorRef executor) {
    // The subscription must come before the owner query. Asked the other way round, a reader
    // leaving between the two steps would be missed by both.
    Task<Subscription> watching = connection->watchNameOwner(reader, executor, leaveHandler(weak, reader));
    Subscription watch = co_await std::move(watching);
    // It may have left before the watch was in place.
    Task<std::optional<std::string>> asking = connection->nameOwner(reader);
    const auto owner = co_await std::move(asking);
    auto self = weak.lock();
    // Returning destroys the local subscription, so no watch outlives the observers it served.
    if (!self) co_return;
    if (!owner) {
      self->removeReader(reader);
      co_return;
    }
    self->keepWatch(reader, std::move(watch));
  }

  std::shared_ptr<AXElementTree> tree_;
  pid_t pid_;
  std::weak_ptr<bus::Connection> connection_;
  ExecutorRef executor_;
  std::mutex mutex_;
  // Keyed by protocol::observerKey. The sorted order matters: removeReader finds a reader's
  // observers as one range of keys.
  std::map<std::string, Entry> observers_;
  /// Kept while the publication lives: a reader's count goes on across its observers.
  std::map<std::string, std::shared_ptr<SentNotifications>> sent_;
  // Readers whose watch was started, marked before the subscription exists; watches_ receives the
  // subscription only when watchReader completes. Both are guarded by mutex_.
  std::set<std::string> watched_;
  std::map<std::string, Subscription> watches_;
};

// The tree's answers to the calls, in wire form. Runs on the publication's executor.
class TreeResponder {
 public:
  TreeResponder(std::shared_ptr<AXElementTree> tree, pid_t pid, std::shared_ptr<PublishedObservers> observers,
                std::string linkAddress)
      : tree_(std::move(tree)),
        pid_(pid),
        observers_(std::move(observers)),
        linkAddress_(std::move(linkAddress)) {}

  bus::Arguments directLink(const bus::IncomingCall&) const { return {bus::Value(linkAddress_)}; }

  bus::Arguments copyAttributeValue(const bus::IncomingCall& call) const {
    const auto& arguments = call.arguments;
    auto [node, attribute] = target(arguments, 2);
    return valueReply(tree_->copyAttributeValue(element(node), attribute, kUnknownTimeout));
  }

  bus::Arguments copyMultipleAttributeValues(const bus::IncomingCall& call) const {
    auto [node, attributes, options] =
        bus::unpack<Node, std::vector<std::string>, AXCopyMultipleAttributeOptions>(call.arguments);
    // An empty attribute list is answered here and never reaches the tree. Failures still carry an
    // empty list, since the reply signature requires both values.
    if (attributes.empty()) return {code(AXError::illegalArgument), protocol::encodeList({})};
    auto values = tree_->copyMultipleAttributeValues(element(node), attributes, options, kUnknownTimeout);
    if (!values) return {code(values.error()), protocol::encodeList({})};
    return {code(AXError::success), protocol::encodeList(*values)};
  }

  bus::Arguments copyParameterizedAttributeValue(const bus::IncomingCall& call) const {
    const auto& arguments = call.arguments;
    auto [node, attribute] = target(arguments, 3);
    auto parameter = decode(arguments[2]);
    // Decoding gives nothing for an unusable value; the caller then gets an ordinary result code,
    // not a bus error, and the tree is not asked.
    if (!parameter) return valueReply(AXError::illegalArgument);
    return valueReply(
        tree_->copyParameterizedAttributeValue(element(node), attribute, *parameter, kUnknownTimeout));
  }

  bus::Arguments isAttributeSettable(const bus::IncomingCall& call) const {
    const auto& arguments = call.arguments;
    auto [node, attribute] = target(arguments, 2);
    auto settable = tree_->isAttributeSettable(element(node), attribute, kUnknownTimeout);
    // The value is read only if the query succeeded; a failure sends its code together with false.
    return {code(settable.error()), bus::Value(settable && *settable)};
  }

  bus::Arguments setAttributeValue(const bus::IncomingCall& call) const {
    const auto& arguments = call.arguments;
    auto [node, attribute] = target(arguments, 3);
    auto value = decode(arguments[2]);
    if (!value) return {code(AXError::illegalArgument)};
    return {code(tree_->setAttributeValue(element(node), attribute, *value, kUnknownTimeout))};
  }

  bus::Arguments performAction(const bus::IncomingCall& call) const {
    const auto& arguments = call.arguments;
    auto [node, action] = target(arguments, 2);
    return {code(tree_->performAction(element(node), action, kUnknownTimeout))};
  }

  bus::Arguments addNotification(const bus::IncomingCall& call) const {
    auto [observer, node, notification] = bus::unpack<std::uint64_t, Node, std::string>(call.arguments);
    // The reader is identified by the call's sender, not by an argument, so observer 1 of two
    // different readers gives two separate entries.
    return {code(observers_->add(call.sender, observer, node, notification))};
  }

  bus::Arguments removeNotification(const bus::IncomingCall& call) const {
    auto [observer, node, notification] = bus::unpack<std::uint64_t, Node, std::string>(call.arguments);
    return {code(observers_->remove(call.sender, observer, node, notification))};
  }

  bus::Arguments removeObserver(const bus::IncomingCall& call) const {
    auto [observer] = bus::unpack<std::uint64_t>(call.arguments);
    observers_->removeObserver(call.sender, observer);
    // The method has an empty reply signature, so the reader isn't told whether the observer
    // existed.
    return {};
  }

 private:
  // The caller's messaging timeout stays on its side: it is the caller that stops waiting.
  static constexpr AXBackend::Timeout kUnknownTimeout = AXBackend::Timeout::zero();

  // The element's node and the attribute (or action) that every call starts with. The bus layer has
  // checked the signature already.
  static std::pair<Node, std::string> target(const bus::Arguments& arguments, std::size_t count) {
    // This check guards the indexing below as well as the callers' use of arguments[2]. The
    // exception becomes an error reply in the handler built by method.
    if (arguments.size() != count) throw bus::BusError(bus::errors::invalidArgs, "Unexpected arguments.");
    return {arguments[0].get<Node>(), arguments[1].get<std::string>()};
  }

  static bus::Value code(AXError error) { return bus::Value(rawValue(error)); }

  static bus::Arguments valueReply(const AXResult<AXAttributeValue>& result) {
    // A failed read still sends two values, the code and an encoded none, to fit the "i" plus
    // value signature.
    if (!result) return {code(result.error()), protocol::encodeNone()};
    return {code(AXError::success), protocol::encode(*result)};
  }

  AXElementID element(Node node) const { return {pid_, node}; }

  // Elements inside a value the caller sends must be of the published process.
  std::optional<AXAttributeValue> decode(const bus::Value& value) const {
    return protocol::decode(value, [this](const AXElementID& id) -> std::optional<AXUIElement> {
      // With a published pid of 400, an element carrying pid 401 is not resolved. Accepted ones
      // are bound to the local tree, so the tree receives elements of its own backend.
      if (id.pid != pid_) return std::nullopt;
      return AXUIElement(tree_, id);
    });
  }

  std::shared_ptr<AXElementTree> tree_;
  pid_t pid_;
  std::shared_ptr<PublishedObservers> observers_;
  std::string linkAddress_;
};

using Answer = bus::Arguments (TreeResponder::*)(const bus::IncomingCall&) const;

// Wraps a TreeResponder member as a bus method. The handler shares ownership of the responder,
// which in turn keeps the tree and the observers alive for as long as the handler exists.
bus::Method method(const std::shared_ptr<const TreeResponder>& responder, const char* name,
                   std::string inSignature, std::string outSignature, Answer answer) {
  auto handler = [responder, answer](bus::IncomingCall call, bus::MethodReply reply) {
    // Compared before the responder runs, so a call from another user reaches neither the tree nor
    // the observers.
    if (call.uid != ::geteuid()) {
      reply.fail(bus::errors::accessDenied, "Only the user's own processes may read this tree.");
      return;
    }
    bus::Arguments results;
    try {
      results = ((*responder).*answer)(call);
    } catch (const bus::BusError& error) {
      reply.fail(error.name(), error.what());
      return;
    }
    // Sent outside the try block, so a BusError raised by sending can't lead to a second reply to
    // the same call.
    reply.send(std::move(results));
  };
  return bus::Method{name, std::move(inSignature), std::move(outSignature), std::move(handler)};
}

bus::Interface makeInterface(std::shared_ptr<AXElementTree> tree, pid_t pid,
                             std::shared_ptr<PublishedObservers> observers, std::string linkAddress) {
  // One const responder serves all the methods. Each input signature below must agree with what
  // its member unpacks: "tasu" is the 64-bit node, the array of attribute names and the options.
  auto responder = std::make_shared<const TreeResponder>(std::move(tree), pid, std::move(observers),
                                                         std::move(linkAddress));
  const std::string value = protocol::valueSignature;
  return bus::Interface{
      protocol::interfaceName,
      {
          method(responder, protocol::copyAttributeValue, "ts", "i" + value,
                 &TreeResponder::copyAttributeValue),
          method(responder, protocol::copyMultipleAttributeValues, "tasu", "ia" + value,
                 &TreeResponder::copyMultipleAttributeValues),
          method(responder, protocol::copyParameterizedAttributeValue, "ts" + value, "i" + value,
                 &TreeResponder::copyParameterizedAttributeValue),
          method(responder, protocol::isAttributeSettable, "ts", "ib", &TreeResponder::isAttributeSettable),
          method(responder, protocol::setAttributeValue, "ts" + value, "i",
                 &TreeResponder::setAttributeValue),
          method(responder, protocol::performAction, "ts", "i", &TreeResponder::performAction),
          method(responder, protocol::addNotification, "tts", "i", &TreeResponder::addNotification),
          method(responder, protocol::removeNotification, "tts", "i", &TreeResponder::removeNotification),
          method(responder, protocol::removeObserver, "t", "", &TreeResponder::removeObserver),
          method(responder, ax_direct_protocol::linkMethod, "", "s", &TreeResponder::directLink),
      },
      {{protocol::notificationSignal,
        std::string("sts") + protocol::infoSignature,
        {"key", "node", "notification", "info"}}}};
}

class BusTreePublication final : public AXTreePublication {
 public:
  BusTreePublication(std::shared_ptr<bus::Connection> connection, pid_t pid)
      : connection_(std::move(connection)), pid_(pid), name_(protocol::nameFor(pid)) {}

  ~BusTreePublication() override {
    // The exported object goes first, so calls stop arriving through it before the direct service
    // and the observers behind it are ended. The pointers are tested because exportTree may not
    // have run.
    exported_.reset();
    if (direct_) direct_->stop();
    if (observers_) observers_->clear();
    // A destructor can't await, so the release runs as a separate task on the shared pool; on a
    // closed connection it is skipped.
    if (connection_->isOpen()) spawn(sharedPool(), connection_->releaseName(name_));
  }

  pid_t pid() const override { return pid_; }
  const std::string& busName() const override { return name_; }

  void exportTree(std::shared_ptr<AXElementTree> tree, ExecutorRef executor) {
    observers_ = std::make_shared<PublishedObservers>(tree, pid_, connection_, executor);
    // The direct service's callback holds the observers weakly and reports 0 once they are gone,
    // so the service doesn't extend their life.
    std::weak_ptr<PublishedObservers> observers = observers_;
    direct_ = std::make_unique<AXDirectService>(tree, pid_, executor, [observers](const std::string& reader) {
      auto strong = observers.lock();
      return strong ? strong->sentTo(reader) : 0;
    });
    // Comes after direct_ is made, because the interface hands out that service's address. The
    // tree and executor are moved only here, at their last use.
    exported_ = connection_->exportObject(
        protocol::objectPath, {makeInterface(std::move(tree), pid_, observers_, direct_->address())},
        std::move(executor));
  }

 private:
  std::shared_ptr<bus::Connection> connection_;
  pid_t pid_;
  std::string name_;
  std::shared_ptr<PublishedObservers> observers_;
  std::unique_ptr<AXDirectService> direct_;
  Subscription exported_;
};

}  // namespace

Task<std::unique_ptr<AXTreePublication>> publishAXTree(std::shared_ptr<bus::Connection> connection,
                                                       std::shared_ptr<AXElementTree> tree,
                                                       ExecutorRef executor) {
  // Without an executor from the caller, the publication gets a strand of its own, which runs its
  // work one piece at a time.
  if (!executor) executor = makeStrand();
  auto publication = std::make_unique<BusTreePublication>(connection, ::getpid());
  // The object is there before the name, so that the first caller finds it.
  publication->exportTree(std::move(tree), std::move(executor));
  Task<bus::NameRequestResult> requesting = connection->requestName(publication->busName());
  const auto result = co_await std::move(requesting);
  // Only these two results mean that this connection holds the name. With any other, the throw
  // destroys the publication, and its destructor withdraws the object exported above.
  if (result != bus::NameRequestResult::primaryOwner && result != bus::NameRequestResult::alreadyOwner) {
    throw bus::BusError(bus::errors::failed,
                        "Another connection already publishes the tree as " + publication->busName() + ".");
  }
  std::unique_ptr<AXTreePublication> handle = std::move(publication);
  co_return handle;
}

}  // namespace tarvix
