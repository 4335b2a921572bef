// Reading a file that the system does not own: a project's files, Xcode's themes and key bindings,
// other programs' settings and property lists, index records. Such a path may name anything: a FIFO
// that never delivers, a device that never ends, a huge or sparse file, a link out of the folder the
// reader trusts. `readForeignFile` is the one way to read them:
//
//   auto file = readForeignFile(path, {.maximumSize = 16 * 1024 * 1024, .followsLastLink = false});
//   if (!file.isRead()) return failure(file.problem(path));   // a clear reason, in bounded time
//   use(file.bytes);
//
// The open never blocks (O_NONBLOCK, so a FIFO without a writer cannot hold it), the open descriptor
// must be a regular file (checked with fstat on it, so the answer cannot change under the reader),
// and at most `maximumSize` bytes are read, also from a file that grows while it is read. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tarvix {

struct ForeignFileRules {
  /// The most bytes the reader takes; a longer file is `tooLarge`, found without reading it.
  std::size_t maximumSize = 0;
  /// False where the reader's folder rule says the file itself must not be a link (the path was
  /// already resolved inside the folder): a link in its place is then `link`.
  bool followsLastLink = true;
};

struct ForeignFile {
  enum class Status {
    read,
    /// Nothing at the path (or a folder on the way is missing).
    missing,
    /// A folder, FIFO, socket or device.
    notRegularFile,
    /// A link where the rules allow none.
    link,
    tooLarge,
    /// Any other failure; `systemError` holds errno.
    unreadable,
  };

  Status status = Status::missing;
  /// The file's bytes when `read`; empty otherwise.
  std::string bytes;
  int systemError = 0;
  std::size_t maximumSize = 0;

  bool isRead() const { return status == Status::read; }
  /// Why the file was not read, for a log line or an error: "<path> is not a regular file." and the
  /// like; empty when it was read.
  std::string problem(const std::filesystem::path& path) const;
};

ForeignFile readForeignFile(const std::filesystem::path& path, ForeignFileRules rules);

}  // namespace tarvix
