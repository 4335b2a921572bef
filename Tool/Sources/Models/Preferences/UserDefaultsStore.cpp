// Reading stored objects as typed values, the shared suite and the start-up routine.
#include "Preferences/UserDefaultsStore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Foundation/Bundle.h"

namespace tarvix {

namespace preferences_detail {

// Turns stored property-list objects into typed values, keeps the process-wide list of access
// keys, hands out the shared suite and seeds settings at start-up. The stored* converters answer
// none for anything they cannot represent exactly, which makes the `value` template fall back to
// the key's default. `value` and `set` also pass text through noteTextHeld, and accessKeysHeld
// later copies what it gathered. The key list and the suite replacement are process-wide, each
// behind its own mutex.
std::optional<bool> storedBool(const PropertyList& object) {
  if (const auto* flag = object.get<bool>()) return *flag;
  // Only 0 and 1 count as booleans: a stored 2 gives none, so the setting reads as its default,
  // not as true.
  if (const auto* integer = object.get<std::int64_t>(); integer && (*integer == 0 || *integer == 1)) {
    return *integer == 1;
  }
  if (const auto* real = object.get<double>(); real && (*real == 0 || *real == 1)) return *real == 1;
  return std::nullopt;
}

std::optional<std::int64_t> storedInteger(const PropertyList& object) {
  if (const auto* integer = object.get<std::int64_t>()) return *integer;
  if (const auto* flag = object.get<bool>()) return *flag ? 1 : 0;
  if (const auto* real = object.get<double>()) {
    // 2^63 itself is out of range; every double below it converts exactly.
    constexpr double limit = 9223372036854775808.0;
    // Infinity passes the trunc test and is stopped by the range test; NaN fails the first
    // comparison. -2^63 is allowed because it is exactly the smallest int64.
    if (std::trunc(*real) == *real && *real >= -limit && *real < limit)
      return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

std::optional<double> storedDouble(const PropertyList& object) {
  if (const auto* real = object.get<double>()) return *real;
  if (const auto* flag = object.get<bool>()) return *flag ? 1.0 : 0.0;
  if (const auto* integer = object.get<std::int64_t>()) {
    // 2^53: up to this magnitude every integer has an exact double. 2^53 + 1 would round to a
    // neighbour, so it gives none.
    constexpr std::int64_t exact = std::int64_t{1} << std::numeric_limits<double>::digits;
    if (*integer >= -exact && *integer <= exact) return static_cast<double>(*integer);
  }
  return std::nullopt;
}

std::optional<std::string> storedString(const PropertyList& object) {
  if (const auto* text = object.get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<PropertyListData> storedData(const PropertyList& object) {
  if (const auto* data = object.get<PropertyListData>()) return *data;
  return std::nullopt;
}

}  // namespace preferences_detail

namespace {

struct HeldAccessKeys {
  std::mutex mutex;
  std::vector<std::string> values;
};

HeldAccessKeys& heldAccessKeys() {
  static auto* instance = new HeldAccessKeys;  // never destroyed: loggers read it during exit
  return *instance;
}

}  // namespace

void preferences_detail::noteTextHeld(std::string_view key, const std::string& text) {
  // Built once, on the first call, since this runs for every text setting read or written.
  static const std::string accessKey = UserDefaultPreferenceKeys().license().key;
  if (text.empty() || key != accessKey) return;
  auto& held = heldAccessKeys();
  std::lock_guard lock(held.mutex);
  // Duplicates are skipped, so repeated reads of one key do not grow the list and the first-seen
  // order stays.
  if (std::find(held.values.begin(), held.values.end(), text) == held.values.end())
    held.values.push_back(text);
}

std::vector<std::string> accessKeysHeld() {
  auto& held = heldAccessKeys();
  std::lock_guard lock(held.mutex);
  return held.values;
}

namespace {

struct SharedSuite {
  std::mutex mutex;
  std::shared_ptr<UserDefaults> replacement;
};

SharedSuite& sharedSuite() {
  static auto* instance = new SharedSuite;  // never destroyed: loggers read it during exit
  return *instance;
}

}  // namespace

std::shared_ptr<UserDefaults> sharedUserDefaults() {
  {
    // The lock covers only the look at the replacement; the suite is opened after it is released.
    auto& shared = sharedSuite();
    std::lock_guard lock(shared.mutex);
    if (shared.replacement) return shared.replacement;
  }
  return UserDefaults::suite(userDefaultSuiteName);
}

void setSharedUserDefaults(std::shared_ptr<UserDefaults> defaults) {
  auto& shared = sharedSuite();
  std::lock_guard lock(shared.mutex);
  shared.replacement = std::move(defaults);
}

void setupDefaultSettings() {
  auto& defaults = *sharedUserDefaults();
  using Keys = UserDefaultPreferenceKeys;
  setupDefaultValue(defaults, &Keys::username);
  setupDefaultValue(defaults, &Keys::suggestionQuality);
  // A value given here is only the seed; a later read that finds nothing usable still yields the
  // key's own default.
  setupDefaultValue(defaults, &Keys::realtimeSuggestionToggle, true);
  setupDefaultValue(defaults, &Keys::realtimeSuggestionDebounce, 0.2);
  setupDefaultValue(defaults, &Keys::automaticallyCheckForUpdate, true);
  setupDefaultValue(defaults, &Keys::customCommands);

  // Checked after the seeding, so the seeded settings stay even when this throws.
  const auto bundleVersion = Bundle::main()->string("CFBundleShortVersionString");
  if (!bundleVersion) throw MissingBundleVersionError();
  // Both flags derive from the version of the previous launch. With "1.2" stored and "1.3" in the
  // bundle, the install flag becomes false and the update flag true; the next launch finds "1.3"
  // and clears both.
  const auto storedVersion = value(defaults, &Keys::currentVersion);
  set(defaults, storedVersion.empty(), &Keys::firstLaunchAfterInstall);
  set(defaults, storedVersion != *bundleVersion, &Keys::firstLaunchAfterUpdate);
  // Written after both flags, so a failure before this point leaves the old version in place and
  // the next launch works them out again.
  if (storedVersion != *bundleVersion) set(defaults, *bundleVersion, &Keys::currentVersion);
}

}  // namespace tarvix
