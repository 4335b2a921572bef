/*
 * Opens a path once, then checks and reads through that one descriptor, so the checks and the
 * contents concern the same file. Each outcome becomes a status: open errors are sorted by errno,
 * then type and size are checked, then the loop reads to the end of the file or past the limit.
 * problem() turns the status and the values stored with it into a sentence.
 */
#include "Foundation/ForeignFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvix {
namespace {

// Closes its descriptor on every return path; copying is deleted because two owners would close
// the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

ForeignFile failed(ForeignFile::Status status, int systemError, std::size_t maximumSize) {
  ForeignFile file;
  file.status = status;
  file.systemError = systemError;
  file.maximumSize = maximumSize;
  return file;
}

}  // namespace

ForeignFile readForeignFile(const std::filesystem::path& path, ForeignFileRules rules) {
  using Status = ForeignFile::Status;
  // O_NOFOLLOW concerns the last component only; links in the folders above it are still followed.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.followsLastLink ? 0 : O_NOFOLLOW);
  const Descriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return failed(Status::missing, error, rules.maximumSize);
    // With links followed, ELOOP means a cycle or too long a chain of links, and ends as
    // unreadable.
    if (error == ELOOP && !rules.followsLastLink) return failed(Status::link, error, rules.maximumSize);
    if (error == ENXIO || error == ENODEV) return failed(Status::notRegularFile, error, rules.maximumSize);
    return failed(Status::unreadable, error, rules.maximumSize);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(Status::unreadable, errno, rules.maximumSize);
  if (!S_ISREG(info.st_mode)) return failed(Status::notRegularFile, 0, rules.maximumSize);
  // A file of exactly maximumSize bytes passes, so the default limit of 0 admits only an empty
  // file.
  if (static_cast<std::uintmax_t>(info.st_size) > rules.maximumSize) {
    return failed(Status::tooLarge, 0, rules.maximumSize);
  }
  ForeignFile file;
  file.status = Status::read;
  file.maximumSize = rules.maximumSize;
  file.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  // Reads to the end rather than to st_size, which can be 0 for files that do deliver bytes, such
  // as those under /proc.
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    // The failed result is a new object, so the bytes read so far are dropped.
    if (count < 0) return failed(Status::unreadable, errno, rules.maximumSize);
    file.bytes.append(buffer, static_cast<std::size_t>(count));
    // A file that grows while it is read is held to the bound too.
    if (file.bytes.size() > rules.maximumSize) return failed(Status::tooLarge, 0, rules.maximumSize);
  }
  return file;
}

std::string ForeignFile::problem(const std::filesystem::path& path) const {
  switch (status) {
    case Status::read:
      return {};
    case Status::missing:
      return path.string() + " does not exist.";
    case Status::notRegularFile:
      return path.string() + " is not a regular file.";
    case Status::link:
      return path.string() + " is a link, which is not followed here.";
    case Status::tooLarge:
      return path.string() + " is larger than the limit of " + std::to_string(maximumSize) + " bytes.";
    case Status::unreadable:
      return path.string() + " cannot be read: " + std::strerror(systemError) + ".";
  }
  return {};
}

}  // namespace tarvix
