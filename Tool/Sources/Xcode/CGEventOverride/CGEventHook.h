// `CGEventHook`: one key-event tap whose events pass through the manipulations its owners register,
// and that survives being disabled: the dead tap is dropped and a new one is tried every 5 seconds
// (on `Clock::current()`) until one is made.
//
//   auto hook = CGEventHook::make({kCGEventKeyDown}, kCGHIDEventTap, kCGHeadInsertEventTap,
//                                 CGEventTapOptions::defaultTap, [](std::string m) { log(m); });
//   hook->addManipulation({{kCGEventKeyDown}, convert}, ManipulationKey::of(MyKey{}));
//   hook->activate();
//
// Main thread only: activation, the tap's callback, the recovery timer and the "HookIsDisabled"
// subscription all run on the main executor, so the hook has no locks.
#pragma once

#include "EventTap/EventTap.h"
#include "Observation/Subscription.h"

#include <any>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

namespace tarvix {

/// Posted on the default notification centre, without object or information, when the system
/// disabled a hook's tap.
inline constexpr char kHookIsDisabledNotification[] = "HookIsDisabled";

/// A type value that stands for every event type.
inline constexpr CGEventType kAnyEventType = 0xFFFFFFFF;

struct CGEventManipulation {
  using Result = CGEventTapAnswer;
  std::set<CGEventType> eventsOfInterest;
  std::function<Result(CGEventTapProxy proxy, CGEventType type, const CGEvent& event)> convert;
};

/// Any hashable value, as the key of a manipulation.
class ManipulationKey {
 public:
  template <class K>
  static ManipulationKey of(K key) {
    ManipulationKey made;
    made.type_ = typeid(K);
    made.hash_ = std::hash<K>{}(key);
    made.equals_ = [](const std::any& a, const std::any& b) {
      return std::any_cast<const K&>(a) == std::any_cast<const K&>(b);
    };
    made.value_ = std::move(key);
    return made;
  }
  bool operator==(const ManipulationKey& other) const {
    return type_ == other.type_ && hash_ == other.hash_ && equals_(value_, other.value_);
  }

 private:
  ManipulationKey() = default;
  std::type_index type_ = typeid(void);
  std::size_t hash_ = 0;
  bool (*equals_)(const std::any&, const std::any&) = nullptr;
  std::any value_;
};

/// The manipulations by key, visited in the order their keys were first stored (a manipulation stored
/// again under an equal key keeps its place).
class ManipulationTable {
 public:
  using Entry = std::pair<ManipulationKey, CGEventManipulation>;
  void insertOrAssign(ManipulationKey key, CGEventManipulation manipulation);
  void erase(const ManipulationKey& key);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

/// How owners use the hook.
class CGEventHookType {
 public:
  virtual ~CGEventHookType() = default;
  /// Makes and installs the tap when there is none; whether a tap exists afterwards.
  virtual bool activate() = 0;
  /// Removes the tap and stops any recovery.
  virtual void deactivate() = 0;
  virtual void addManipulation(CGEventManipulation manipulation, ManipulationKey key) = 0;
  virtual void removeManipulation(const ManipulationKey& key) = 0;
};

class CGEventHook final : public CGEventHookType, public std::enable_shared_from_this<CGEventHook> {
 public:
  using Logger = std::function<void(const std::string& message)>;

  /// Subscribes to "HookIsDisabled"; makes no tap yet.
  static std::shared_ptr<CGEventHook> make(std::set<CGEventType> eventsOfInterest,
                                           CGEventTapLocation tapLocation, CGEventTapPlacement tapPlacement,
                                           CGEventTapOptions tapOptions, Logger logger);
  /// Invalidates a running recovery timer.
  ~CGEventHook() override;

  /// All bits when the set holds `kAnyEventType`, else the bits of the types below 64.
  static CGEventMask eventMask(const std::set<CGEventType>& eventsOfInterest);
  /// Every applicable manipulation is called; the first answer other than `unchanged` wins.
  static CGEventTapAnswer manipulate(const ManipulationTable& table, CGEventTapProxy proxy, CGEventType type,
                                     const CGEvent& event);

  bool activate() override;
  void deactivate() override;
  void addManipulation(CGEventManipulation manipulation, ManipulationKey key) override;
  void removeManipulation(const ManipulationKey& key) override;

  bool hasTap() const { return port_ != nullptr; }
  bool isRecovering() const { return recoveryTimer_ != nullptr; }

 private:
  class RecoveryTimer;

  CGEventHook(std::set<CGEventType> eventsOfInterest, CGEventTapLocation tapLocation,
              CGEventTapPlacement tapPlacement, CGEventTapOptions tapOptions, Logger logger);
  void tapDisabled();
  void startRecoveryTimer();
  void stopRecoveryTimer();
  void recoveryFired();

  std::shared_ptr<EventTapPort> port_;
  /// Shared with the tap's callback, so that it always sees the current table.
  std::shared_ptr<ManipulationTable> allManipulations_ = std::make_shared<ManipulationTable>();
  std::set<CGEventType> eventsOfInterest_;
  std::shared_ptr<RecoveryTimer> recoveryTimer_;
  std::vector<Subscription> cancellable_;
  Logger logger_;
  CGEventTapLocation tapLocation_;
  CGEventTapPlacement tapPlacement_;
  CGEventTapOptions tapOptions_;
};

}  // namespace tarvix
