// The auto-update framework: checks the host bundle's update feed, downloads and verifies a newer
// release, puts it in place of the host bundle, and asks its delegate whether to relaunch.
//
//   auto driver = std::make_shared<StandardUserDriver>(hostBundle, checker);
//   auto updater = std::make_shared<Updater>(hostBundle, Bundle::main(), driver, checker);
//   updater->start();                          // throws UpdaterError
//   updater->checkForUpdates();                // a check the user asked for
//   updater->setAutomaticallyChecksForUpdates(true);
//
// The feed's address is the host bundle's Info.plist value "TARVIX_UPDATE_FEED_URL" (see UpdateFeed.h
// for its format). The automatic-check setting and the time of the last check live in the host
// bundle's own defaults (the suite named by its bundle identifier), so the host app and the service
// inside it share them. Scheduled checks run every `updateCheckInterval` on the Clock.
//
// Checks, downloads and the installation block, so they run on a thread of the updater's own; the
// delegate and the user driver are called there.
#pragma once

#include "Concurrency/Executor.h"
#include "Foundation/Bundle.h"
#include "Updater/UpdateFeed.h"
#include "Updater/UserDriver.h"

#include <chrono>
#include <memory>

namespace tarvix {

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  /// The release has been downloaded and verified; it is installed next.
  virtual void didDownloadUpdate(const UpdateItem& item) = 0;
  /// The release is in place: whether the updater starts the new version (and the user driver quits
  /// this program). When not, the delegate sees to it.
  virtual bool shouldRelaunchApplication() = 0;
};

class Updater {
 public:
  static constexpr std::chrono::seconds updateCheckInterval{86400};
  static constexpr const char* feedURLKey = "TARVIX_UPDATE_FEED_URL";

  Updater(std::shared_ptr<const Bundle> hostBundle, std::shared_ptr<const Bundle> applicationBundle,
          std::shared_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate);
  /// Stops scheduled checks; waits for a check in progress to finish.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Reads the feed's address and starts scheduled checks when they are on. Throws UpdaterError
  /// when the host bundle names no usable feed; the updater then answers every check with that error.
  void start();
  bool isStarted() const;

  /// A check the user asked for: the user driver hears of the outcome either way. Ignored while a
  /// check or an installation is in progress.
  void checkForUpdates();

  /// Whether scheduled checks run; false until set.
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool value);

  struct State;

 private:
  // Owned here, not by the state that work items hold, so that the thread never ends itself.
  ExecutorRef executor_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvix
