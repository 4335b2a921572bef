/*
 * Writes new contents beside the target and renames them into place, so a failure before the
 * rename leaves the old file untouched. The order is the guarantee: mode and bytes go in, the file
 * is flushed, closed and renamed, and then the folder is flushed. A failing step throws, with its
 * error code saved before cleanup calls can change errno.
 */
#include "Foundation/FileReplacement.h"

#include "Foundation/HomeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarvix {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Flushes the folder's entries. A file system that cannot flush a folder says EINVAL: there is
// nothing more to do there.
void flushFolder(const std::filesystem::path& folder, const std::string& what) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) fail(errno, what);
  const bool flushed = ::fsync(descriptor) == 0 || errno == EINVAL;
  const int error = errno;
  ::close(descriptor);
  if (!flushed) fail(error, what);
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // rename() works only within one file system, hence the target's own folder; "conf/a.json" gives
  // the template "conf/.a.json.XXXXXX".
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) fail(errno, "Cannot write " + path.string());
  // fchmod sets the mode exactly, whatever the umask, and && stops at the first step that fails.
  const bool written =
      ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
  int error = errno;
  if (::close(descriptor) != 0 && written) {
    error = errno;
    ::unlink(temporary.c_str());
    fail(error, "Cannot write " + path.string());
  }
  if (!written) {
    ::unlink(temporary.c_str());
    fail(error, "Cannot write " + path.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    fail(error, "Cannot replace " + path.string());
  }
  // A failure here is thrown after the rename, so the new contents are already at the path.
  flushFolder(folder, "Cannot replace " + path.string());
}

}  // namespace tarvix
