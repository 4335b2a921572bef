// The one place the programs talk to the auto-update framework: checks on request, the automatic-
// check setting, and the framework's questions (relaunch, downloaded update, scheduled update in
// focus). Both the host app and the service use it, and both update the host app's bundle, which the
// service finds by walking up from its own. On the poc platform updates are off: nothing is created.
//
//   UpdateChecker::shared()->checkForUpdates();
//   UpdateChecker::shared()->setAutomaticallyChecksForUpdates(true);
#pragma once

#include "Foundation/Bundle.h"
#include "Updater/Updater.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvix {

class NSWorkspace;

class UpdateChecker final : public UpdaterDelegate,
                            public StandardUserDriverDelegate,
                            public std::enable_shared_from_this<UpdateChecker> {
 public:
  /// The answers of the restart alert: its first and second button.
  static constexpr int firstButton = 1000;
  static constexpr int secondButton = 1001;

  struct Options {
    /// Ends Xcode after the user chose "退出Xcode": the platform's killall when empty; tests name a
    /// stand-in.
    std::filesystem::path killallPath;
    /// Where the service's termination requests go; the shared workspace when none.
    std::shared_ptr<NSWorkspace> workspace;
    /// Shows the restart alert and returns the button chosen; the Qt message box when none.
    std::function<int()> restartAlert;
  };

  /// The process's checker, created on first use.
  static std::shared_ptr<UpdateChecker> shared();

  /// Finds the host bundle from the main bundle's place. Use `std::make_shared`.
  UpdateChecker();
  explicit UpdateChecker(Options options);

  /// The first enclosing folder named "*.app" above `location`; without one, the main bundle's
  /// "HOST_APP_NAME" plus ".app" in the folder that holds `location` (none without that key).
  static std::optional<std::filesystem::path> findHostBundleURL(const std::filesystem::path& location);

  /// The bundle that is updated; null when none was found.
  const std::shared_ptr<const Bundle>& hostBundle() const { return hostBundle_; }

  void checkForUpdates();
  /// False on poc; otherwise the updater's setting.
  bool automaticallyChecksForUpdates();
  /// Ignored on poc.
  void setAutomaticallyChecksForUpdates(bool value);

  /// The updater, created and started on first use (once, whichever thread comes first); null on poc.
  std::shared_ptr<Updater> updater();
  /// The updater if it has been created.
  std::shared_ptr<Updater> existingUpdater() const;

  // The framework's questions.
  /// Yes in the host app. In the service: asks the workspace to end the host app's and the service's
  /// own processes, found by their bundle identifiers, and answers no.
  bool shouldRelaunchApplication() override;
  /// Shows the restart alert on the main executor half a second later; returns at once.
  void didDownloadUpdate(const UpdateItem& item) override;
  bool shouldHandleScheduledUpdateInImmediateFocus(const UpdateItem& item) override;

  /// The alert that tells the user to restart Xcode; "退出Xcode" runs killall "Xcode" and returns once
  /// it has exited. Call it on the main thread.
  void showRestartXcodeAlert();

 private:
  std::shared_ptr<Updater> makeUpdater();
  void endApplications(const std::string& bundleIdentifier) const;

  Options options_;
  std::shared_ptr<const Bundle> hostBundle_;
  mutable std::mutex mutex_;
  std::once_flag created_;
  std::shared_ptr<Updater> updater_;
};

/// The restart alert as a Qt message box: returns UpdateChecker::firstButton or secondButton.
int showRestartXcodeMessageBox();

}  // namespace tarvix
