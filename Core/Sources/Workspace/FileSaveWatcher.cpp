// The watchers share one inotify descriptor and one reading thread; the thread only posts plain events
// to the main executor, where each watcher checks its file's link count and re-arms.
#include "Workspace/FileSaveWatcher.h"

#include "Concurrency/Executor.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

namespace tarvix {

// The process's inotify descriptor and the watchers of each watch descriptor. The kernel hands out one
// watch descriptor per file (inode), so two watchers of one file share it.
class FileSaveWatchCenter {
 public:
  static FileSaveWatchCenter& shared() {
    static auto* center = new FileSaveWatchCenter();
    return *center;
  }

  /// Watches the file open as `fileDescriptor` (not its path: that may already name another file).
  int add(int fileDescriptor, const std::shared_ptr<FileSaveWatcher>& watcher) {
    if (inotify_ < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fileDescriptor);
    std::lock_guard lock(mutex_);
    const int watch = ::inotify_add_watch(inotify_, self.c_str(), IN_ATTRIB);
    if (watch < 0) return -1;
    watchers_[watch].push_back(watcher);
    return watch;
  }

  void remove(int watch, const FileSaveWatcher* watcher) {
    std::lock_guard lock(mutex_);
    auto found = watchers_.find(watch);
    if (found == watchers_.end()) return;
    std::erase_if(found->second, [watcher](const std::weak_ptr<FileSaveWatcher>& weak) {
      auto strong = weak.lock();
      return !strong || strong.get() == watcher;
    });
    if (!found->second.empty()) return;
    watchers_.erase(found);
    ::inotify_rm_watch(inotify_, watch);
  }

 private:
  FileSaveWatchCenter() : inotify_(::inotify_init1(IN_CLOEXEC)) {
    if (inotify_ >= 0) std::thread([this] { read(); }).detach();
  }

  void read() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_ATTRIB) deliver(event->wd);
      }
    }
  }

  void deliver(int watch) {
    std::vector<std::weak_ptr<FileSaveWatcher>> targets;
    {
      std::lock_guard lock(mutex_);
      auto found = watchers_.find(watch);
      if (found != watchers_.end()) targets = found->second;
    }
    for (auto& target : targets) {
      MainExecutor::shared()->post([target, watch] {
        if (auto watcher = target.lock()) watcher->handleEvent(watch);
      });
    }
  }

  const int inotify_;
  std::mutex mutex_;
  std::map<int, std::vector<std::weak_ptr<FileSaveWatcher>>> watchers_;
};

std::shared_ptr<FileSaveWatcher> FileSaveWatcher::make(std::filesystem::path url,
                                                       std::function<void()> changeHandler) {
  std::shared_ptr<FileSaveWatcher> watcher(new FileSaveWatcher(std::move(url), std::move(changeHandler)));
  watcher->startWatching();
  return watcher;
}

FileSaveWatcher::FileSaveWatcher(std::filesystem::path url, std::function<void()> changeHandler)
    : url_(std::move(url)), changeHandler_(std::move(changeHandler)) {}

FileSaveWatcher::~FileSaveWatcher() {
  std::lock_guard lock(mutex_);
  stopWatching();
}

void FileSaveWatcher::setChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  changeHandler_ = std::move(handler);
}

bool FileSaveWatcher::isWatching() const {
  std::lock_guard lock(mutex_);
  return watchDescriptor_ >= 0;
}

void FileSaveWatcher::stopWatching() {
  if (watchDescriptor_ >= 0) FileSaveWatchCenter::shared().remove(watchDescriptor_, this);
  watchDescriptor_ = -1;
  if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
  fileDescriptor_ = -1;
}

void FileSaveWatcher::startWatching() {
  std::lock_guard lock(mutex_);
  stopWatching();
  // Never read: opened only to be watched, without blocking, since a project's file may be a FIFO.
  fileDescriptor_ = ::open(url_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fileDescriptor_ < 0) return;
  struct stat status {};
  if (::fstat(fileDescriptor_, &status) != 0) {
    stopWatching();
    return;
  }
  linkCount_ = status.st_nlink;
  watchDescriptor_ = FileSaveWatchCenter::shared().add(fileDescriptor_, shared_from_this());
  if (watchDescriptor_ < 0) stopWatching();
}

void FileSaveWatcher::handleEvent(int watchDescriptor) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // An event of an earlier arming, or of a file whose link count did not move (a chmod, a touch).
    if (watchDescriptor != watchDescriptor_ || fileDescriptor_ < 0) return;
    struct stat status {};
    if (::fstat(fileDescriptor_, &status) != 0 || status.st_nlink == linkCount_) return;
    handler = changeHandler_;
  }
  if (handler) handler();
  startWatching();
}

}  // namespace tarvix
