// A settings control's binding to one setting of the shared suite, named by its member of the key
// table. `AppStorage<V>` reads as the key's default while the suite holds nothing usable;
// `AppStorage<std::optional<V>>` reads as absent instead and never consults the default. Making a
// binding writes nothing.
//
//   AppStorage<bool> toggle(&UserDefaultPreferenceKeys::realtimeSuggestionToggle);
//   checkBox->setChecked(toggle.get());
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Preferences/UserDefaultsStore.h"

namespace tarvix {

template <class Value>
class AppStorage {
 public:
  template <UserDefaultPreferenceKey K>
  requires std::same_as<typename K::Value, Value>
  explicit AppStorage(PreferenceKeyPath<K> member, std::shared_ptr<UserDefaults> store = sharedUserDefaults())
      : store_(std::move(store)) {
    auto record = (UserDefaultPreferenceKeys().*member)();
    key_ = std::move(record.key);
    defaultValue_ = std::move(record.defaultValue);
  }

  const std::string& key() const { return key_; }
  Value get() const {
    auto object = store_->object(key_);
    auto stored = object ? preferences_detail::fromStored<Value>(*object) : std::nullopt;
    return stored ? std::move(*stored) : defaultValue_;
  }
  void set(const Value& value) { store_->set(key_, preferences_detail::toStored(value)); }

  /// `handler` runs on `executor` with the setting's value after each change of it.
  [[nodiscard]] Subscription observe(ExecutorRef executor, std::function<void(const Value&)> handler) const {
    return store_->observe(
        key_, std::move(executor),
        [fallback = defaultValue_, handler = std::move(handler)](const auto&, const auto& now) {
          auto stored = now ? preferences_detail::fromStored<Value>(*now) : std::nullopt;
          handler(stored ? *stored : fallback);
        });
  }

 private:
  std::shared_ptr<UserDefaults> store_;
  std::string key_;
  Value defaultValue_;
};

template <class Value>
class AppStorage<std::optional<Value>> {
 public:
  template <UserDefaultPreferenceKey K>
  requires std::same_as<typename K::Value, Value>
  explicit AppStorage(PreferenceKeyPath<K> member, std::shared_ptr<UserDefaults> store = sharedUserDefaults())
      : store_(std::move(store)), key_((UserDefaultPreferenceKeys().*member)().key) {}

  const std::string& key() const { return key_; }
  std::optional<Value> get() const {
    auto object = store_->object(key_);
    return object ? preferences_detail::fromStored<Value>(*object) : std::nullopt;
  }
  /// None removes the setting.
  void set(const std::optional<Value>& value) {
    if (!value) {
      store_->removeObject(key_);
      return;
    }
    store_->set(key_, preferences_detail::toStored(*value));
  }

  [[nodiscard]] Subscription observe(ExecutorRef executor,
                                     std::function<void(const std::optional<Value>&)> handler) const {
    return store_->observe(key_, std::move(executor),
                           [handler = std::move(handler)](const auto&, const auto& now) {
                             handler(now ? preferences_detail::fromStored<Value>(*now) : std::nullopt);
                           });
  }

 private:
  std::shared_ptr<UserDefaults> store_;
  std::string key_;
};

}  // namespace tarvix
