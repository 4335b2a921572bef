// User defaults: named suites of settings kept as property-list files in the user's home, shared by
// every process of the user and followed live.
//
//   auto defaults = UserDefaults::suite("group.com.orvan.tarvix");
//   defaults->set("TarvixVerboseLog", true);
//   auto token = defaults->observe("TarvixVerboseLog", executor, [](auto& oldValue, auto& newValue) {});
//
// Where the files lie: a suite named "group.…" (an app group) under
// ~/Library/Group Containers/<suite>/Library/Preferences/<suite>.plist; the global domain
// ("NSGlobalDomain") at ~/Library/Preferences/.GlobalPreferences.plist; any other suite, and a
// program's standard defaults (named by its bundle identifier), at ~/Library/Preferences/<name>.plist.
// Files are readable by their owner only (0600) and the folders this layer creates are 0700.
//
// Reads come from memory. A write takes an exclusive lock on the sibling "<file>.lock", re-reads the
// file, changes it, writes a temporary file and renames it over the old one, so that processes writing
// at once lose nothing. One inotify descriptor per process follows the suites' folders; every re-read
// (also the one inside a write) tells the observers of each key whose value changed, whichever process
// changed it, and a process's own write is reported once.
//
// A file that cannot be a suite (one that does not parse, is not a regular file, or is past 64 MiB)
// is never read into memory: the values stay as last read, and the next write moves the file aside to
// "<file>.malformed-<milliseconds>" and writes the values last read with its change, so a truncated
// file loses no setting this process knew. Files are opened without blocking, and the lock file
// without following a link.
//
// A suite that is not the global domain reads a key it lacks from the global domain, as the platform
// does, so `standard()->object("AppleInterfaceStyle")` follows the system's appearance; writes always
// go to the suite's own file.
#pragma once

#include "Concurrency/Executor.h"
#include "Foundation/PropertyList.h"
#include "Observation/Subscription.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

namespace detail {
struct UserDefaultsState;
}  // namespace detail

class UserDefaults {
 public:
  /// The name of the global domain's suite.
  static constexpr std::string_view globalDomainName = "NSGlobalDomain";

  /// Observers get the key's value before and after a change (absent when there was or is none).
  using ChangeHandler = std::function<void(const std::optional<PropertyList>& oldValue,
                                           const std::optional<PropertyList>& newValue)>;

  /// The running program's own defaults, named by the main bundle's identifier (or, for a program
  /// without one, by its executable's name).
  static std::shared_ptr<UserDefaults> standard();
  /// The suite of that name, one instance per process. Throws std::invalid_argument for a name that
  /// could leave the preferences folder (empty, ".", "..", or holding "/" or a NUL).
  static std::shared_ptr<UserDefaults> suite(std::string_view name);
  static std::shared_ptr<UserDefaults> globalDomain() { return suite(globalDomainName); }

  /// Forgets every instance, so that the next use reads HOME again. Instances already handed out
  /// keep working on their files but no longer follow other processes' changes.
  static void resetForTesting();

  /// Where a suite of that name lies under the current HOME.
  static std::filesystem::path pathForSuite(std::string_view name);

  const std::string& name() const;
  const std::filesystem::path& path() const;

  /// The stored value, from memory: the suite's own, else the global domain's.
  std::optional<PropertyList> object(std::string_view key) const;
  /// Stores `value` under `key` in the suite's file. When the file cannot be written the value lives
  /// in memory only (and observers hear of it) until the next re-read settles it. Throws
  /// PropertyListError, changing nothing, for a value that no property list can hold.
  /// Returns whether the file now holds the change.
  bool set(const std::string& key, PropertyList value);
  bool removeObject(const std::string& key);
  /// Every value that `object` can return: the global domain's, overridden by the suite's own.
  PropertyListDictionary dictionaryRepresentation() const;
  /// The suite's own values, as its file holds them.
  PropertyListDictionary persistentDomain() const;

  /// `handler` runs on `executor` after every change of the key's value, in order, until the token
  /// is dropped. Throws std::invalid_argument for a null executor or handler.
  [[nodiscard]] Subscription observe(std::string key, ExecutorRef executor, ChangeHandler handler);

  /// Re-reads the suite's file now instead of waiting for the file watch.
  void synchronize();

  // Internal: instances come from `standard()` and `suite()`.
  explicit UserDefaults(std::shared_ptr<detail::UserDefaultsState> state);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

 private:
  std::shared_ptr<detail::UserDefaultsState> state_;
};

}  // namespace tarvix
