// The per-user lists: read without locks (a writer replaces the file in one rename), changed under a
// lock file so that concurrent writers serialise.
#include "Accessibility/AXTrust.h"

#include "Foundation/Bundle.h"
#include "Foundation/FileReplacement.h"
#include "Foundation/HomeDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tarvix {

namespace {

using Entry = IdentifierListFile::Entry;

// Keeps small tab-separated text files keyed by their first field, and answers whether the running
// program's bundle identifier stands in one of them. Every change goes through changeEntries,
// which checks the identifier, creates the folder, takes the lock, reads the file afresh, lets a
// callback edit the entries and writes only when the callback reports a change. Readers go
// straight to readEntries. A trust check that finds no grant may add the program to the second
// list, so that query can write to disk.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The result always has at least one field, so callers may use front() unchecked: an empty line
// gives one empty field. Empty fields keep their place, so "a", tab, tab, "b" gives "a", "", "b".
Entry splitFields(const std::string& line) {
  Entry fields;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::vector<Entry> readEntries(const std::filesystem::path& path) {
  std::vector<Entry> entries;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    auto fields = splitFields(line);
    // A skipped line is also missing from what changeEntries writes back, so the next change
    // removes it from the file.
    if (AXTrustList::isValidBundleIdentifier(fields.front())) entries.push_back(std::move(fields));
  }
  return entries;
}

// Holds an exclusive lock on the list's lock file while it lives.
class ListLock {
 public:
  explicit ListLock(const std::filesystem::path& lockPath)
      : descriptor_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (descriptor_ < 0) throwErrno("Cannot open " + lockPath.string());
    // A signal can interrupt the wait for another holder; only that case is retried.
    while (::flock(descriptor_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The error is saved because close may overwrite errno, and the descriptor is closed by hand
      // because a throwing constructor never runs the destructor.
      const int error = errno;
      ::close(descriptor_);
      throw std::system_error(error, std::generic_category(), "Cannot lock " + lockPath.string());
    }
  }
  // Closing the descriptor releases the lock. The lock file stays: were it deleted, a waiter could
  // lock the removed file while another process locks a new one.
  ~ListLock() { ::close(descriptor_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  int descriptor_;
};

void writeEntries(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::ostringstream text;
  for (const auto& entry : entries) {
    for (std::size_t index = 0; index < entry.size(); ++index) text << (index ? "\t" : "") << entry[index];
    text << '\n';
  }
  replaceFileAtomically(path, text.str(), 0600);
}

// Runs `change` on the entries under the lock and writes them when it says they changed.
template <class Change>
void changeEntries(const std::filesystem::path& path, std::string_view identifier, Change&& change) {
  if (!AXTrustList::isValidBundleIdentifier(identifier)) {
    throw std::invalid_argument("Not a bundle identifier: \"" + std::string(identifier) + "\"");
  }
  std::error_code error;
  // The folder comes first, since the lock file is opened inside it.
  if (!createOwnerOnlyDirectories(path.parent_path(), error)) {
    throw std::system_error(error, "Cannot create " + path.parent_path().string());
  }
  // The lock is on a file of its own because each write replaces the list: a lock on the list
  // would stay with the replaced file and not hold back writers that open the new one.
  auto lockPath = path;
  lockPath += ".lock";
  ListLock lock(lockPath);
  // Read only once the lock is held; entries read earlier could lack another writer's change, and
  // writing them back would undo it.
  auto entries = readEntries(path);
  if (!change(entries)) return;
  writeEntries(path, entries);
}

// A tab would split the field in two when read back, and a line break would end the entry early.
bool isPlainField(std::string_view field) {
  return field.find_first_of("\t\r\n") == std::string_view::npos;
}

std::filesystem::path accessibilityFolder() {
  return homeDirectory() / "Library" / "Application Support" / "Accessibility";
}

std::string requestName(const Bundle& bundle, const std::string& identifier) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto name = bundle.string(key);
    // A name that cannot be stored as one field is passed over for the next key, so a display name
    // with a tab still gives way to CFBundleName before the identifier.
    if (name && !name->empty() && isPlainField(*name)) return *name;
  }
  return identifier;
}

}  // namespace

std::vector<Entry> IdentifierListFile::entries() const {
  return readEntries(path_);
}

std::optional<Entry> IdentifierListFile::entry(std::string_view identifier) const {
  for (auto& entry : entries()) {
    // The first match wins. Moving out of it is fine because entries() returned a temporary list
    // that belongs to this loop.
    if (entry.front() == identifier) return std::move(entry);
  }
  return std::nullopt;
}

void IdentifierListFile::put(const Entry& entry) const {
  // Checked before front() is used below, which needs at least one field.
  if (entry.empty()) throw std::invalid_argument("An entry needs a bundle identifier");
  if (!std::all_of(entry.begin(), entry.end(), isPlainField)) {
    throw std::invalid_argument("An entry's fields hold no tab or line break");
  }
  changeEntries(path_, entry.front(), [&entry](std::vector<Entry>& entries) {
    auto existing = std::find_if(entries.begin(), entries.end(),
                                 [&entry](const Entry& other) { return other.front() == entry.front(); });
    if (existing == entries.end()) {
      entries.push_back(entry);
      return true;
    }
    // All fields are compared, so an identical entry causes no rewrite, while a changed later
    // field replaces the entry at its old position.
    if (*existing == entry) return false;
    *existing = entry;
    return true;
  });
}

void IdentifierListFile::remove(std::string_view identifier) const {
  changeEntries(path_, identifier, [identifier](std::vector<Entry>& entries) {
    // Takes out every entry with the identifier, duplicates included; a count of 0 reports no
    // change and the file is left alone.
    return std::erase_if(entries, [identifier](const Entry& entry) { return entry.front() == identifier; }) >
           0;
  });
}

std::filesystem::path AXTrustList::path() {
  return accessibilityFolder() / "TrustedApplications";
}

std::filesystem::path AXTrustList::requestsPath() {
  return accessibilityFolder() / "RequestingApplications";
}

bool AXTrustList::isValidBundleIdentifier(std::string_view bundleIdentifier) {
  // The empty case needs its own test, since all_of is true for an empty range.
  if (bundleIdentifier.empty() || bundleIdentifier.size() > 255) return false;
  // Spelled-out ranges keep the test independent of the locale, and they leave out tabs and line
  // breaks, so a valid identifier always fits in one field.
  return std::all_of(bundleIdentifier.begin(), bundleIdentifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::vector<std::string> AXTrustList::grantedIdentifiers() {
  std::vector<std::string> identifiers;
  for (auto& entry : IdentifierListFile(path()).entries()) identifiers.push_back(std::move(entry.front()));
  return identifiers;
}

bool AXTrustList::isGranted(std::string_view bundleIdentifier) {
  if (!isValidBundleIdentifier(bundleIdentifier)) return false;
  const auto identifiers = grantedIdentifiers();
  // The match is exact and case-sensitive: a grant for "com.example.App" does not cover
  // "com.example.app".
  return std::find(identifiers.begin(), identifiers.end(), bundleIdentifier) != identifiers.end();
}

void AXTrustList::grant(std::string_view bundleIdentifier) {
  IdentifierListFile(path()).put({std::string(bundleIdentifier)});
}

void AXTrustList::revoke(std::string_view bundleIdentifier) {
  IdentifierListFile(path()).remove(bundleIdentifier);
}

std::vector<AXTrustRequest> AXTrustList::requests() {
  std::vector<AXTrustRequest> requests;
  for (const auto& entry : IdentifierListFile(requestsPath()).entries()) {
    const bool named = entry.size() > 1 && !entry[1].empty();
    requests.push_back({entry.front(), named ? entry[1] : entry.front()});
  }
  return requests;
}

void AXTrustList::recordRequest(std::string_view bundleIdentifier, std::string_view name) {
  const std::string identifier(bundleIdentifier);
  const std::string shown = name.empty() || !isPlainField(name) ? identifier : std::string(name);
  if (!isValidBundleIdentifier(identifier)) {
    throw std::invalid_argument("Not a bundle identifier: \"" + identifier + "\"");
  }
  changeEntries(requestsPath(), identifier, [&](std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
      // Unlike put, this leaves an existing entry as it is, so the name and position from the
      // first request stay.
      if (entry.front() == identifier) return false;
    }
    entries.push_back({identifier, shown});
    return true;
  });
}

bool AXIsProcessTrusted() {
  const auto bundle = Bundle::main();
  const auto identifier = bundle->bundleIdentifier();
  // Without an identifier there is nothing to record, so this returns before the request list is
  // touched.
  if (!identifier) return false;
  if (AXTrustList::isGranted(*identifier)) return true;
  const auto& requests = AXTrustList::requests();
  const bool known = std::any_of(requests.begin(), requests.end(), [&](const AXTrustRequest& request) {
    return request.bundleIdentifier == *identifier;
  });
  // This look without the lock spares repeated checks from taking it. recordRequest looks again
  // under the lock, as another process may have added the program in between.
  if (!known) {
    try {
      AXTrustList::recordRequest(*identifier, requestName(*bundle, *identifier));
    } catch (const std::exception&) {
      // The check's answer stands; only the settings' list lacks the program.
    }
  }
  return false;
}

}  // namespace tarvix
