// The settings store: typed reads and writes of the app group's suite through the keys of
// PreferenceKeys.h, and the start-up routine that the host app runs to seed missing settings.
//
//   auto& defaults = *sharedUserDefaults();
//   if (value(defaults, &UserDefaultPreferenceKeys::tarvixVerboseLog)) ...
//   set(defaults, SuggestionQuality::fast, &UserDefaultPreferenceKeys::suggestionQuality);
//
// How values are stored: Bool, Integer, Double, String and Data as themselves; enumerations as their
// raw value (text or integer); storage boxes and lists as their JSON text. A value that is absent,
// of another kind, no known raw value or no decodable JSON reads as the key's default, and a read
// never writes. Numbers cross kinds only where the platform's numbers would: exactly (an integer 1
// reads as true, 2.0 as the integer 2, 2.5 as no integer).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "Preferences/PreferenceKeys.h"

namespace tarvix {

/// The app group's suite, opened by every process of ours.
inline constexpr std::string_view userDefaultSuiteName = "group.com.orvan.tarvix";
/// The keychain access group shared by the three programs, and the keychain service name.
inline constexpr std::string_view keychainAccessGroup = "Q4TZ7WX2KP.com.orvan.tarvix.shared";
inline constexpr std::string_view keychainService = "com.orvan.tarvix";

/// The app group's suite (or what `setSharedUserDefaults` put in its place).
std::shared_ptr<UserDefaults> sharedUserDefaults();
/// Replaces the shared suite; null goes back to the app group's.
void setSharedUserDefaults(std::shared_ptr<UserDefaults> defaults);

/// Every access key ("License") this process has read or written through `value` and `set`, in the
/// order first seen: the logger masks each of them, so that a key replaced during the run never
/// reaches a log in clear either.
std::vector<std::string> accessKeysHeld();

/// The host app's bundle lacks "CFBundleShortVersionString": a packaging fault.
class MissingBundleVersionError : public std::runtime_error {
 public:
  MissingBundleVersionError() : std::runtime_error("The main bundle has no CFBundleShortVersionString.") {}
};

namespace preferences_detail {

template <class T>
inline constexpr bool isBox = false;
template <class V>
inline constexpr bool isBox<UserDefaultsStorageBox<V>> = true;
template <class T>
inline constexpr bool isList = false;
template <class E>
inline constexpr bool isList<std::vector<E>> = true;

std::optional<bool> storedBool(const PropertyList& object);
std::optional<std::int64_t> storedInteger(const PropertyList& object);
std::optional<double> storedDouble(const PropertyList& object);
std::optional<std::string> storedString(const PropertyList& object);
std::optional<PropertyListData> storedData(const PropertyList& object);

/// Remembers `text` when `key` is the access key's.
void noteTextHeld(std::string_view key, const std::string& text);

template <class K>
void noteHeld(const K& key, const typename K::Value& value) {
  if constexpr (std::is_same_v<typename K::Value, std::string>) noteTextHeld(key.key, value);
}

template <class V>
std::optional<V> fromStored(const PropertyList& object) {
  if constexpr (std::is_same_v<V, bool>) {
    return storedBool(object);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return storedInteger(object);
  } else if constexpr (std::is_same_v<V, double>) {
    return storedDouble(object);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return storedString(object);
  } else if constexpr (std::is_same_v<V, PropertyListData>) {
    return storedData(object);
  } else if constexpr (RawValueEnum<V>) {
    if constexpr (std::is_same_v<RawValueType<V>, std::string_view>) {
      auto raw = storedString(object);
      return raw ? fromRawValue<V>(*raw) : std::nullopt;
    } else {
      auto raw = storedInteger(object);
      return raw ? fromRawValue<V>(*raw) : std::nullopt;
    }
  } else if constexpr (isBox<V>) {
    auto text = storedString(object);
    return text ? V::fromRawValue(*text) : std::nullopt;
  } else {
    static_assert(isList<V>, "not a kind of value the suite stores");
    auto text = storedString(object);
    return text ? listFromRawValue<typename V::value_type>(*text) : std::nullopt;
  }
}

template <class V>
PropertyList toStored(const V& value) {
  if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> ||
                std::is_same_v<V, std::string> || std::is_same_v<V, PropertyListData>) {
    return PropertyList(value);
  } else if constexpr (RawValueEnum<V>) {
    if constexpr (std::is_same_v<RawValueType<V>, std::string_view>) {
      return PropertyList(std::string(rawValue(value)));
    } else {
      return PropertyList(rawValue(value));
    }
  } else if constexpr (isBox<V>) {
    return PropertyList(value.rawValue());
  } else {
    static_assert(isList<V>, "not a kind of value the suite stores");
    return PropertyList(listRawValue(value));
  }
}

}  // namespace preferences_detail

/// The setting's value, or the key's default when the suite holds nothing usable under it.
template <UserDefaultPreferenceKey K>
typename K::Value value(const UserDefaults& defaults, const K& key) {
  auto object = defaults.object(key.key);
  if (!object) return key.defaultValue;
  auto stored = preferences_detail::fromStored<typename K::Value>(*object);
  if (!stored) return key.defaultValue;
  preferences_detail::noteHeld(key, *stored);
  return std::move(*stored);
}

/// Stores the value's representation under the key, replacing whatever was there.
template <UserDefaultPreferenceKey K>
void set(UserDefaults& defaults, const typename K::Value& newValue, const K& key) {
  preferences_detail::noteHeld(key, newValue);
  defaults.set(key.key, preferences_detail::toStored(newValue));
}

/// Stores `defaultValue` (or the key's own default) when nothing at all is stored under the key.
template <UserDefaultPreferenceKey K>
void setupDefaultValue(UserDefaults& defaults, const K& key,
                       const std::optional<typename K::Value>& defaultValue = std::nullopt) {
  if (defaults.object(key.key)) return;
  set(defaults, defaultValue ? *defaultValue : key.defaultValue, key);
}

// The same, naming the key by its member of the table.

template <UserDefaultPreferenceKey K>
typename K::Value value(const UserDefaults& defaults, PreferenceKeyPath<K> member) {
  return value(defaults, (UserDefaultPreferenceKeys().*member)());
}
template <UserDefaultPreferenceKey K>
void set(UserDefaults& defaults, const typename K::Value& newValue, PreferenceKeyPath<K> member) {
  set(defaults, newValue, (UserDefaultPreferenceKeys().*member)());
}
template <UserDefaultPreferenceKey K>
void setupDefaultValue(UserDefaults& defaults, PreferenceKeyPath<K> member,
                       const std::optional<typename K::Value>& defaultValue = std::nullopt) {
  setupDefaultValue(defaults, (UserDefaultPreferenceKeys().*member)(), defaultValue);
}

/// The host app's start-up routine on the shared suite: seeds the username, suggestion quality,
/// real-time suggestion switch and debounce, update check and custom commands where absent, then
/// records whether this is the first launch after install or after an update. Throws
/// MissingBundleVersionError when the main bundle has no version.
void setupDefaultSettings();

}  // namespace tarvix
