// `FileSaveWatcher`: tells its owner that the file at a path was saved. Editors save by writing a new
// file and renaming it over the old one, or by linking; both change the link count of the file that
// was there, while a write in place or a change of permissions does not. So the watcher holds the file
// open, listens (inotify) for its metadata changes, and fires only when the link count moved; after
// each firing it re-arms by opening the path again and watches whatever file lies there now. When the
// path cannot be opened the watcher stops for good.
//
// Threading: construct and destroy on any thread; `changeHandler` runs on the main executor, one event
// at a time, and may be replaced at any time (it is read on the main executor).
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvix {

class FileSaveWatcher : public std::enable_shared_from_this<FileSaveWatcher> {
 public:
  /// Starts watching at once; a path that cannot be opened gives a watcher that never fires.
  static std::shared_ptr<FileSaveWatcher> make(std::filesystem::path url,
                                               std::function<void()> changeHandler);
  ~FileSaveWatcher();
  FileSaveWatcher(const FileSaveWatcher&) = delete;
  FileSaveWatcher& operator=(const FileSaveWatcher&) = delete;

  const std::filesystem::path& url() const { return url_; }
  void setChangeHandler(std::function<void()> handler);
  /// Whether a file is being watched (false after an open failed).
  bool isWatching() const;

 private:
  friend class FileSaveWatchCenter;
  explicit FileSaveWatcher(std::filesystem::path url, std::function<void()> changeHandler);
  /// (Re)arms: drops the old watch and file, opens the path and watches the file there.
  void startWatching();
  void stopWatching();
  /// On the main executor: an event for the watched file.
  void handleEvent(int watchDescriptor);

  const std::filesystem::path url_;
  mutable std::mutex mutex_;
  std::function<void()> changeHandler_;
  int fileDescriptor_ = -1;
  int watchDescriptor_ = -1;
  nlink_t linkCount_ = 0;
};

}  // namespace tarvix
