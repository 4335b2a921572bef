// The grant list: read without locks (a writer replaces the file in one rename), changed under a lock
// file so that concurrent writers serialise.
#include "Accessibility/AXTrust.h"

#include "Foundation/Bundle.h"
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

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> readList(const std::filesystem::path& path) {
  std::vector<std::string> identifiers;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (AXTrustList::isValidBundleIdentifier(line)) identifiers.push_back(line);
  }
  return identifiers;
}

// Holds an exclusive lock on the list's lock file while it lives.
class ListLock {
 public:
  explicit ListLock(const std::filesystem::path& lockPath)
      : descriptor_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (descriptor_ < 0) throwErrno("Cannot open " + lockPath.string());
    while (::flock(descriptor_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(descriptor_);
      throw std::system_error(error, std::generic_category(), "Cannot lock " + lockPath.string());
    }
  }
  ~ListLock() { ::close(descriptor_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  int descriptor_;
};

void writeList(const std::filesystem::path& path, const std::vector<std::string>& identifiers) {
  std::ostringstream text;
  for (const auto& identifier : identifiers) text << identifier << '\n';
  const std::string contents = text.str();

  auto temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) throwErrno("Cannot write " + temporary.string());
  std::size_t written = 0;
  while (written < contents.size()) {
    const auto count = ::write(descriptor, contents.data() + written, contents.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(descriptor);
      ::unlink(temporary.c_str());
      throw std::system_error(error, std::generic_category(), "Cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "Cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "Cannot replace " + path.string());
  }
}

template <class Change>
void changeList(std::string_view bundleIdentifier, Change&& change) {
  if (!AXTrustList::isValidBundleIdentifier(bundleIdentifier)) {
    throw std::invalid_argument("Not a bundle identifier: \"" + std::string(bundleIdentifier) + "\"");
  }
  const auto path = AXTrustList::path();
  std::error_code error;
  if (!createOwnerOnlyDirectories(path.parent_path(), error)) {
    throw std::system_error(error, "Cannot create " + path.parent_path().string());
  }
  auto lockPath = path;
  lockPath += ".lock";
  ListLock lock(lockPath);
  auto identifiers = readList(path);
  if (!change(identifiers, std::string(bundleIdentifier))) return;
  writeList(path, identifiers);
}

}  // namespace

std::filesystem::path AXTrustList::path() {
  return homeDirectory() / "Library" / "Application Support" / "Accessibility" / "TrustedApplications";
}

bool AXTrustList::isValidBundleIdentifier(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty() || bundleIdentifier.size() > 255) return false;
  return std::all_of(bundleIdentifier.begin(), bundleIdentifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::vector<std::string> AXTrustList::grantedIdentifiers() {
  return readList(path());
}

bool AXTrustList::isGranted(std::string_view bundleIdentifier) {
  if (!isValidBundleIdentifier(bundleIdentifier)) return false;
  const auto identifiers = grantedIdentifiers();
  return std::find(identifiers.begin(), identifiers.end(), bundleIdentifier) != identifiers.end();
}

void AXTrustList::grant(std::string_view bundleIdentifier) {
  changeList(bundleIdentifier, [](std::vector<std::string>& identifiers, const std::string& identifier) {
    if (std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end()) return false;
    identifiers.push_back(identifier);
    return true;
  });
}

void AXTrustList::revoke(std::string_view bundleIdentifier) {
  changeList(bundleIdentifier, [](std::vector<std::string>& identifiers, const std::string& identifier) {
    return std::erase(identifiers, identifier) > 0;
  });
}

bool AXIsProcessTrusted() {
  const auto identifier = Bundle::main()->bundleIdentifier();
  return identifier && AXTrustList::isGranted(*identifier);
}

}  // namespace tarvix
