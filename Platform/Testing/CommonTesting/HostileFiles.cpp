/*
 * Plants the files in the constructor and removes them in the destructor, leaving the folder
 * itself in place. The files are reached by their index in kinds_, so its order must match the
 * constructor and fifo(). withinBoundedTime waits for a second thread on a condition variable, and
 * always joins it before returning.
 */
#include "CommonTesting/HostileFiles.h"

#include "CommonTesting/TemporaryHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvix::testing {

namespace fs = std::filesystem;

HostileFiles::HostileFiles(fs::path folder, const std::string& extension)
    : folder_(std::move(folder)), outsideFolder_(makeTemporaryDirectory("HostileOutside")) {
  fs::create_directories(folder_);
  auto path = [&](const std::string& name) { return folder_ / (name + extension); };
  kinds_ = {{"fifo", path("fifo")},
            {"zero", path("zero")},
            {"sparse", path("sparse")},
            {"outside", path("outside")}};
  if (::mkfifo(fifo().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  fs::create_symlink("/dev/zero", kinds_[1].path);
  { std::ofstream(kinds_[2].path).flush(); }
  // Sets the length to 2 GiB without writing data, so the file takes almost no disk space.
  fs::resize_file(kinds_[2].path, std::uintmax_t{2} * 1024 * 1024 * 1024);
  const auto outside = outsideFolder_ / ("sound" + extension);
  std::ofstream(outside) << outsideText;
  fs::create_symlink(outside, kinds_[3].path);
}

HostileFiles::~HostileFiles() {
  std::error_code ignored;
  for (const auto& kind : kinds_) fs::remove(kind.path, ignored);
  fs::remove_all(outsideFolder_, ignored);
}

bool HostileFiles::withinBoundedTime(const std::function<void()>& read,
                                     std::chrono::milliseconds bound) const {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread reader([&read, shared] {
    read();
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->done.notify_all();
  });
  bool inTime = false;
  {
    // The predicate is checked under the lock before waiting, so a read that finishes first is not
    // missed.
    std::unique_lock lock(shared->mutex);
    inTime = shared->done.wait_for(lock, bound, [&] { return shared->finished; });
  }
  if (!inTime) {
    // The reader waits for a writer: give it one that writes nothing, and the read sees the end.
    const int writer = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // The thread uses `read` by reference, so it must end before this call returns.
  reader.join();
  return inTime;
}

}  // namespace tarvix::testing
