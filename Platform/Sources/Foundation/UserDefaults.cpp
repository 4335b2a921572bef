// User defaults: a suite's file and its values in memory (DefaultsDomain), the observers of one
// instance (UserDefaultsState), the process-wide table of instances and the inotify watch that
// follows the files (Registry, FolderWatch).
//
// Locks, in the order they may be taken: a domain's `ioMutex_` (one re-read or write at a time, and
// the flock of other processes inside it), then an instance's `observersMutex`, then any domain's
// `valuesMutex_` (held only to copy values). Observers are always called through a post, never with
// a lock held.
#include "Foundation/UserDefaults.h"

#include "Foundation/FileReplacement.h"

#include "Foundation/Bundle.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/HomeDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvix {

namespace fs = std::filesystem;

namespace detail {

struct KeyChange {
  std::string key;
  std::optional<PropertyList> oldValue;
  std::optional<PropertyList> newValue;
};
using KeyChanges = std::vector<KeyChange>;

class DefaultsDomain;

struct UserDefaultsState : std::enable_shared_from_this<UserDefaultsState> {
  struct Observer {
    std::uint64_t id;
    ExecutorRef executor;
    std::shared_ptr<UserDefaults::ChangeHandler> handler;
    std::shared_ptr<std::atomic<bool>> alive;
  };

  std::string name;
  std::vector<std::shared_ptr<DefaultsDomain>> searchList;  // own domain first
  std::mutex observersMutex;
  std::multimap<std::string, Observer, std::less<>> observers;
  std::uint64_t nextObserverId = 1;

  void domainChanged(const DefaultsDomain& domain, const KeyChanges& changes);
  std::optional<PropertyList> lookup(std::string_view key, std::size_t from) const;
};

}  // namespace detail

namespace {

using detail::KeyChange;
using detail::KeyChanges;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An exclusive flock on "<file>.lock", held while a write re-reads, changes and replaces the file.
// The lock is opened without following a link and without blocking, and only a regular file counts:
// a link planted in its place would otherwise have this layer create a file at the link's target.
class SuiteFileLock {
 public:
  explicit SuiteFileLock(const fs::path& file)
      : fd_(::open((file.string() + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600)) {
    if (!fd_) return;
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    locked_ = true;
  }
  ~SuiteFileLock() {
    if (locked_) ::flock(fd_.get(), LOCK_UN);
  }
  bool locked() const { return locked_; }

 private:
  FileDescriptor fd_;
  bool locked_ = false;
};

// A suite file past this size is no settings file: it is refused as malformed rather than read.
constexpr std::size_t kMaximumSuiteFileSize = 64 * 1024 * 1024;

struct DiskContents {
  // `malformed`: something other than a suite file lies at the path (not a regular file, or one past
  // the size limit); `read` bytes may still fail to parse.
  enum class State { missing, read, malformed, unreadable } state = State::missing;
  std::string bytes;
};

// Something other than a regular file in the suite's place, or one past the size limit, is no settings
// file: it is refused as malformed rather than read, and never waited on.
DiskContents readSuiteFile(const fs::path& path) {
  using State = DiskContents::State;
  auto file = readForeignFile(path, {.maximumSize = kMaximumSuiteFileSize});
  switch (file.status) {
    case ForeignFile::Status::read:
      return {State::read, std::move(file.bytes)};
    case ForeignFile::Status::missing:
      return {State::missing, {}};
    case ForeignFile::Status::unreadable:
      return {State::unreadable, {}};
    case ForeignFile::Status::notRegularFile:
    case ForeignFile::Status::link:
    case ForeignFile::Status::tooLarge:
      break;
  }
  return {State::malformed, {}};
}

std::optional<PropertyListDictionary> parseSuite(const std::string& bytes) {
  try {
    auto root = PropertyList::parse(bytes);
    if (auto* dictionary = root.get<PropertyListDictionary>()) return std::move(*dictionary);
  } catch (const PropertyListError&) {
  }
  return std::nullopt;
}

// The suite's file is its owner's only (0600).
bool replaceSuiteFile(const fs::path& path, std::string_view bytes) {
  try {
    replaceFileAtomically(path, bytes, 0600);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<std::string> serializeSuite(const PropertyListDictionary& values) {
  try {
    return PropertyList(values).serialize(PropertyListFormat::xml);
  } catch (const PropertyListError&) {
    return std::nullopt;
  }
}

// Keeps a file that does not parse beside the suite instead of writing over it.
void setAsideMalformedFile(const fs::path& path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  ::rename(path.c_str(), (path.string() + ".malformed-" + std::to_string(stamp)).c_str());
}

KeyChanges difference(const PropertyListDictionary& before, const PropertyListDictionary& after) {
  KeyChanges changes;
  auto old = before.begin();
  auto current = after.begin();
  while (old != before.end() || current != after.end()) {
    if (current == after.end() || (old != before.end() && old->first < current->first)) {
      changes.push_back({old->first, old->second, std::nullopt});
      ++old;
    } else if (old == before.end() || current->first < old->first) {
      changes.push_back({current->first, std::nullopt, current->second});
      ++current;
    } else {
      if (!(old->second == current->second)) changes.push_back({old->first, old->second, current->second});
      ++old;
      ++current;
    }
  }
  return changes;
}

void validateSuiteName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("Invalid user defaults suite name \"" + std::string(name) + "\"");
  }
}

}  // namespace

namespace detail {

// One suite's file and the values read from it.
class DefaultsDomain {
 public:
  DefaultsDomain(std::string name, fs::path path) : name_(std::move(name)), path_(std::move(path)) {}

  const std::string& name() const { return name_; }
  const fs::path& path() const { return path_; }

  std::optional<PropertyList> value(std::string_view key) const {
    std::lock_guard lock(valuesMutex_);
    auto entry = values_.find(std::string(key));
    if (entry == values_.end()) return std::nullopt;
    return entry->second;
  }
  bool contains(std::string_view key) const {
    std::lock_guard lock(valuesMutex_);
    return values_.contains(std::string(key));
  }
  PropertyListDictionary values() const {
    std::lock_guard lock(valuesMutex_);
    return values_;
  }

  void addListener(const std::shared_ptr<UserDefaultsState>& state) {
    std::lock_guard lock(listenersMutex_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(state);
  }

  /// Reads the file into memory and tells the listeners what changed. A file that cannot be read
  /// or parsed leaves the values as they were: a writer outside this layer may be half-way.
  void reload() {
    std::lock_guard io(ioMutex_);
    auto disk = readSuiteFile(path_);
    if (disk.state == DiskContents::State::unreadable || disk.state == DiskContents::State::malformed) return;
    if (fileBytes_ && disk.bytes == *fileBytes_) return;
    auto values =
        disk.state == DiskContents::State::missing ? PropertyListDictionary{} : parseSuite(disk.bytes);
    if (!values) return;
    fileBytes_ = std::move(disk.bytes);
    apply(std::move(*values));
  }

  /// Locks the file, re-reads it, changes it and replaces it. Returns whether the file was written.
  bool write(const std::function<void(PropertyListDictionary&)>& change) {
    std::lock_guard io(ioMutex_);
    std::error_code error;
    createOwnerOnlyDirectories(path_.parent_path(), error);
    SuiteFileLock lock(path_);
    if (!lock.locked()) return applyUnwritten(change);
    auto disk = readSuiteFile(path_);
    if (disk.state == DiskContents::State::unreadable) return applyUnwritten(change);

    PropertyListDictionary next;
    if (disk.state == DiskContents::State::read && fileBytes_ && disk.bytes == *fileBytes_) {
      next = values();
    } else if (disk.state == DiskContents::State::read) {
      auto parsed = parseSuite(disk.bytes);
      if (parsed)
        next = std::move(*parsed);
      else
        disk.state = DiskContents::State::malformed;
    }
    if (disk.state == DiskContents::State::malformed) {
      // A damaged file is kept aside, and the write goes onto the values last read, so that a
      // truncated or half-written file never takes the other settings with it.
      setAsideMalformedFile(path_);
      next = values();
    }
    change(next);
    auto bytes = serializeSuite(next);
    // A file past the limit would be refused by every reader: the change stays in memory instead.
    const bool written = bytes && bytes->size() <= kMaximumSuiteFileSize && replaceSuiteFile(path_, *bytes);
    fileBytes_ = written ? std::move(bytes) : std::nullopt;
    apply(std::move(next));
    return written;
  }

  std::atomic<bool> reloadQueued{false};

 private:
  // The file is out of reach: the change lives in memory until a re-read settles it.
  bool applyUnwritten(const std::function<void(PropertyListDictionary&)>& change) {
    auto next = values();
    change(next);
    fileBytes_.reset();
    apply(std::move(next));
    return false;
  }

  void apply(PropertyListDictionary next) {
    KeyChanges changes;
    {
      std::lock_guard lock(valuesMutex_);
      changes = difference(values_, next);
      values_ = std::move(next);
    }
    if (changes.empty()) return;
    std::vector<std::shared_ptr<UserDefaultsState>> listeners;
    {
      std::lock_guard lock(listenersMutex_);
      for (auto& weak : listeners_) {
        if (auto state = weak.lock()) listeners.push_back(std::move(state));
      }
    }
    for (auto& state : listeners) state->domainChanged(*this, changes);
  }

  const std::string name_;
  const fs::path path_;
  std::mutex ioMutex_;
  std::optional<std::string> fileBytes_;  // the file's contents that `values_` holds (under ioMutex_)
  mutable std::mutex valuesMutex_;
  PropertyListDictionary values_;
  std::mutex listenersMutex_;
  std::vector<std::weak_ptr<UserDefaultsState>> listeners_;
};

std::optional<PropertyList> UserDefaultsState::lookup(std::string_view key, std::size_t from) const {
  for (std::size_t index = from; index < searchList.size(); ++index) {
    if (auto value = searchList[index]->value(key)) return value;
  }
  return std::nullopt;
}

void UserDefaultsState::domainChanged(const DefaultsDomain& domain, const KeyChanges& changes) {
  std::size_t position = 0;
  while (position < searchList.size() && searchList[position].get() != &domain) ++position;
  if (position == searchList.size()) return;

  std::lock_guard lock(observersMutex);
  for (const auto& change : changes) {
    auto [first, last] = observers.equal_range(change.key);
    if (first == last) continue;
    bool shadowed = false;
    for (std::size_t index = 0; index < position && !shadowed; ++index) {
      shadowed = searchList[index]->contains(change.key);
    }
    if (shadowed) continue;
    auto oldValue = change.oldValue ? change.oldValue : lookup(change.key, position + 1);
    auto newValue = change.newValue ? change.newValue : lookup(change.key, position + 1);
    if (oldValue == newValue) continue;
    for (auto entry = first; entry != last; ++entry) {
      entry->second.executor->post(
          [handler = entry->second.handler, alive = entry->second.alive, oldValue, newValue] {
            if (alive->load()) (*handler)(oldValue, newValue);
          });
    }
  }
}

}  // namespace detail

namespace {

using detail::DefaultsDomain;
using detail::UserDefaultsState;

// The process's one inotify descriptor. Its thread reads events and only posts re-reads.
class FolderWatch {
 public:
  using OnChange = std::function<void(const fs::path& file)>;
  using OnOverflow = std::function<void()>;

  FolderWatch(OnChange onChange, OnOverflow onOverflow)
      : onChange_(std::move(onChange)), onOverflow_(std::move(onOverflow)) {}

  void watchFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (!startLocked()) return;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    if (wd >= 0) folders_[wd] = folder;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    for (const auto& [wd, folder] : folders_) ::inotify_rm_watch(fd_, wd);
    folders_.clear();
  }

 private:
  bool startLocked() {
    if (fd_ >= 0) return true;
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) return false;
    // Never joined: the watch lives as long as the process.
    std::thread([this] { run(); }).detach();
    return true;
  }

  void run() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      onOverflow_();
      return;
    }
    fs::path folder;
    {
      std::lock_guard lock(mutex_);
      auto entry = folders_.find(event.wd);
      if (entry == folders_.end()) return;
      if (event.mask & IN_IGNORED) {
        folders_.erase(entry);
        return;
      }
      folder = entry->second;
    }
    if (event.len > 0) onChange_(folder / event.name);
  }

  OnChange onChange_;
  OnOverflow onOverflow_;
  std::mutex mutex_;
  int fd_ = -1;
  std::map<int, fs::path> folders_;
};

class Registry {
 public:
  static Registry& shared() {
    static auto* instance = new Registry;  // never destroyed: its watch thread runs until exit
    return *instance;
  }

  std::shared_ptr<UserDefaults> suite(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto entry = suites_.find(name); entry != suites_.end()) return entry->second;
    auto state = std::make_shared<UserDefaultsState>();
    state->name = std::string(name);
    state->searchList.push_back(domainLocked(name));
    if (name != UserDefaults::globalDomainName)
      state->searchList.push_back(domainLocked(UserDefaults::globalDomainName));
    for (auto& domain : state->searchList) domain->addListener(state);
    auto defaults = std::make_shared<UserDefaults>(state);
    suites_.emplace(std::string(name), defaults);
    return defaults;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    watch_.clear();
    suites_.clear();
    domains_.clear();
  }

 private:
  Registry()
      : io_(makeDedicatedThread("UserDefaults")),
        watch_([this](const fs::path& file) { fileChanged(file); }, [this] { reloadAll(); }) {}

  std::shared_ptr<DefaultsDomain> domainLocked(std::string_view name) {
    if (auto entry = domains_.find(name); entry != domains_.end()) return entry->second;
    auto domain = std::make_shared<DefaultsDomain>(std::string(name), UserDefaults::pathForSuite(name));
    // The folder exists before the watch and the watch before the first read, so that no change
    // by another process can fall in between.
    std::error_code error;
    createOwnerOnlyDirectories(domain->path().parent_path(), error);
    watch_.watchFolder(domain->path().parent_path());
    domain->reload();
    domains_.emplace(std::string(name), domain);
    return domain;
  }

  void fileChanged(const fs::path& file) {
    std::shared_ptr<DefaultsDomain> changed;
    {
      std::lock_guard lock(mutex_);
      for (auto& [name, domain] : domains_) {
        if (domain->path() == file) changed = domain;
      }
    }
    if (changed) queueReload(changed);
  }

  void reloadAll() {
    std::lock_guard lock(mutex_);
    for (auto& [name, domain] : domains_) queueReload(domain);
  }

  void queueReload(const std::shared_ptr<DefaultsDomain>& domain) {
    if (domain->reloadQueued.exchange(true)) return;
    io_->post([weak = std::weak_ptr(domain)] {
      auto domain = weak.lock();
      if (!domain) return;
      domain->reloadQueued = false;  // before the read: a change from now on queues another
      domain->reload();
    });
  }

  std::mutex mutex_;
  ExecutorRef io_;
  FolderWatch watch_;
  std::map<std::string, std::shared_ptr<DefaultsDomain>, std::less<>> domains_;
  std::map<std::string, std::shared_ptr<UserDefaults>, std::less<>> suites_;
};

std::string standardSuiteName() {
  auto bundle = Bundle::main();
  if (auto identifier = bundle->bundleIdentifier()) return *identifier;
  if (auto executable = bundle->executablePath(); executable && !executable->filename().empty()) {
    return executable->filename().string();
  }
  return "unknown";
}

}  // namespace

// MARK: UserDefaults

UserDefaults::UserDefaults(std::shared_ptr<detail::UserDefaultsState> state) : state_(std::move(state)) {}
UserDefaults::~UserDefaults() = default;

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  return suite(standardSuiteName());
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  validateSuiteName(name);
  return Registry::shared().suite(name);
}

void UserDefaults::resetForTesting() {
  Registry::shared().reset();
}

fs::path UserDefaults::pathForSuite(std::string_view name) {
  validateSuiteName(name);
  const auto home = homeDirectory();
  const std::string file = std::string(name) + ".plist";
  if (name == globalDomainName) return home / "Library" / "Preferences" / ".GlobalPreferences.plist";
  if (name.starts_with("group.")) {
    return home / "Library" / "Group Containers" / std::string(name) / "Library" / "Preferences" / file;
  }
  return home / "Library" / "Preferences" / file;
}

const std::string& UserDefaults::name() const {
  return state_->name;
}
const fs::path& UserDefaults::path() const {
  return state_->searchList.front()->path();
}

std::optional<PropertyList> UserDefaults::object(std::string_view key) const {
  return state_->lookup(key, 0);
}

bool UserDefaults::set(const std::string& key, PropertyList value) {
  value.serialize(PropertyListFormat::binary);  // throws for a value no suite file can hold
  return state_->searchList.front()->write(
      [&](PropertyListDictionary& values) { values.insert_or_assign(key, std::move(value)); });
}

bool UserDefaults::removeObject(const std::string& key) {
  return state_->searchList.front()->write([&](PropertyListDictionary& values) { values.erase(key); });
}

PropertyListDictionary UserDefaults::dictionaryRepresentation() const {
  PropertyListDictionary merged;
  for (auto domain = state_->searchList.rbegin(); domain != state_->searchList.rend(); ++domain) {
    for (auto& [key, value] : (*domain)->values()) merged.insert_or_assign(key, std::move(value));
  }
  return merged;
}

PropertyListDictionary UserDefaults::persistentDomain() const {
  return state_->searchList.front()->values();
}

Subscription UserDefaults::observe(std::string key, ExecutorRef executor, ChangeHandler handler) {
  if (!executor || !handler) throw std::invalid_argument("An observer needs an executor and a handler");
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->observersMutex);
    id = state_->nextObserverId++;
    state_->observers.emplace(
        key, detail::UserDefaultsState::Observer{id, std::move(executor),
                                                 std::make_shared<ChangeHandler>(std::move(handler)), alive});
  }
  return Subscription([weak = std::weak_ptr(state_), key = std::move(key), id, alive] {
    alive->store(false);
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->observersMutex);
    auto [first, last] = state->observers.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second.id != id) continue;
      state->observers.erase(entry);
      return;
    }
  });
}

void UserDefaults::synchronize() {
  for (auto& domain : state_->searchList) domain->reload();
}

}  // namespace tarvix
