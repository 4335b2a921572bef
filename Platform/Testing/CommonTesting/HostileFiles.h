// Files that never end, in a temporary folder, for the tests of every reader of files the system does
// not own: a FIFO with no writer, a link to /dev/zero, a 2 GB sparse file, a link out of the folder,
// and `withinBoundedTime`, which runs a read that may block and, when it does, fails the test and
// unblocks it (by opening the FIFO's other end), so that a reader that waits fails instead of hanging.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvix::testing {

class HostileFiles {
 public:
  /// Plants each kind under `folder` (created when missing), named after the kind and ending in
  /// `extension` (".xccolortheme", ".plist" ...), the name a reader looks for.
  explicit HostileFiles(std::filesystem::path folder, const std::string& extension = "");
  ~HostileFiles();
  HostileFiles(const HostileFiles&) = delete;
  HostileFiles& operator=(const HostileFiles&) = delete;

  struct Kind {
    std::string name;
    std::filesystem::path path;
  };
  /// fifo, zero (a link to /dev/zero), sparse (2 GB, all a hole), outside (a link to a sound file
  /// outside the folder, holding `outsideText`).
  const std::vector<Kind>& kinds() const { return kinds_; }
  const std::filesystem::path& fifo() const { return kinds_[0].path; }
  const std::filesystem::path& folder() const { return folder_; }
  static constexpr char outsideText[] = "outside";

  /// Runs `read` on a thread of its own; true when it returned within `bound`. When it did not, the
  /// FIFO gets a writer that closes at once, so the read ends and the thread is joined.
  bool withinBoundedTime(const std::function<void()>& read,
                         std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path outsideFolder_;
  std::vector<Kind> kinds_;
};

}  // namespace tarvix::testing
