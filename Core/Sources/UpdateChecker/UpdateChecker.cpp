/*
 * Drives the host app's auto-update from whichever process runs it and answers the framework's
 * callbacks. The constructor locates the enclosing app bundle; the first call that needs the
 * updater builds and starts it for that bundle, and later calls reuse it. A finished download
 * leads, after a short delay, to the restart alert, which may end Xcode. A relaunch question is
 * answered by comparing bundle identifiers, and outside the host app it also sends termination
 * requests.
 */
#include "UpdateChecker/UpdateChecker.h"

#include "AppConfig/AppConfig.h"
#include "AppKit/NSWorkspace.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/PlatformTools.h"
#include "Foundation/Process.h"
#include "Logger/Logger.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

constexpr auto kRestartAlertDelay = std::chrono::milliseconds(500);

// Taking the pointer by value keeps the checker alive in the coroutine frame until the delay has
// passed.
Task<void> showRestartAlertLater(std::shared_ptr<UpdateChecker> checker) {
  co_await sleepFor(kRestartAlertDelay);
  checker->showRestartXcodeAlert();
}

}  // namespace

std::shared_ptr<UpdateChecker> UpdateChecker::shared() {
  static const auto checker = std::make_shared<UpdateChecker>();
  return checker;
}

UpdateChecker::UpdateChecker() : UpdateChecker(Options{}) {}

UpdateChecker::UpdateChecker(Options options) : options_(std::move(options)) {
  if (auto location = findHostBundleURL(Bundle::main()->bundlePath()))
    hostBundle_ = Bundle::atPath(*location);
}

std::optional<fs::path> UpdateChecker::findHostBundleURL(const fs::path& location) {
  fs::path current = location.lexically_normal();
  // A trailing slash leaves an empty filename, so the first parent of "/A/x.app/" would be
  // "/A/x.app" and the bundle would be found as its own host.
  if (current.has_relative_path() && current.filename().empty()) current = current.parent_path();  // "x.app/"
  while (current != current.root_path() && !current.empty()) {
    current = current.parent_path();
    if (current.filename().string().ends_with(".app")) return current;
  }
  // Reached when no parent is an app: "/Applications/Host.app" with the name "Host" gives
  // "/Applications/Host.app" itself.
  const auto hostAppName = Bundle::main()->string("HOST_APP_NAME");
  if (!hostAppName) return std::nullopt;
  fs::path self = location.lexically_normal();
  if (self.filename().empty()) self = self.parent_path();
  return self.parent_path() / (*hostAppName + ".app");
}

std::shared_ptr<Updater> UpdateChecker::updater() {
  if (AppConfig::isPoc()) return nullptr;
  // Building happens outside `mutex_`, so `existingUpdater()` can answer null meanwhile instead of
  // blocking. Code run by `makeUpdater()` must not call `updater()`, which would wait on this same
  // `call_once`.
  std::call_once(created_, [this] {
    auto made = makeUpdater();
    std::lock_guard lock(mutex_);
    updater_ = std::move(made);
  });
  return existingUpdater();
}

std::shared_ptr<Updater> UpdateChecker::existingUpdater() const {
  std::lock_guard lock(mutex_);
  return updater_;
}

std::shared_ptr<Updater> UpdateChecker::makeUpdater() {
  const auto bundle = hostBundle_ ? hostBundle_ : Bundle::main();
  // Both links back are weak because the checker owns the updater; strong ones would form a cycle.
  // They are empty unless a `shared_ptr` already owns the checker, so this cannot run from the
  // constructor.
  auto driver = std::make_shared<StandardUserDriver>(bundle, weak_from_this());
  auto made = std::make_shared<Updater>(bundle, Bundle::main(), std::move(driver), weak_from_this());
  try {
    made->start();
  } catch (const UpdaterError& error) {
    Logger::updateChecker().error(error);  // the updater is kept: it answers checks with the error
  }
  return made;
}

void UpdateChecker::checkForUpdates() {
  if (auto made = updater()) made->checkForUpdates();
}

bool UpdateChecker::automaticallyChecksForUpdates() {
  auto made = updater();
  return made && made->automaticallyChecksForUpdates();
}

void UpdateChecker::setAutomaticallyChecksForUpdates(bool value) {
  if (auto made = updater()) made->setAutomaticallyChecksForUpdates(value);
}

bool UpdateChecker::shouldRelaunchApplication() {
  const auto main = Bundle::main();
  const auto identifier = main->bundleIdentifier();
  // Two missing values compare equal, so the identifier must be present before the match counts.
  if (identifier && identifier == main->string("BUNDLE_IDENTIFIER_BASE")) return true;  // the host app
  // The service: the host app and the service end; the host app comes back when the user opens it.
  const auto hostIdentifier = hostBundle_ ? hostBundle_->bundleIdentifier() : std::nullopt;
  // The host is asked first, since the second request targets this very process.
  if (auto host = hostIdentifier ? hostIdentifier : main->string("BUNDLE_IDENTIFIER_BASE"))
    endApplications(*host);
  if (identifier) endApplications(*identifier);
  return false;
}

void UpdateChecker::didDownloadUpdate(const UpdateItem&) {
  spawn(MainExecutor::shared(), showRestartAlertLater(shared_from_this()));
}

// A termination request by process id, for exactly the processes listed under the identifier: a
// name match would also end every other program whose name merely contains it.
void UpdateChecker::endApplications(const std::string& bundleIdentifier) const {
  std::shared_ptr<NSWorkspace> workspace = options_.workspace;
  if (!workspace) {
    try {
      workspace = NSWorkspace::shared();
    } catch (const std::exception& error) {
      Logger::updateChecker().error(error);
      // Without a workspace no request is sent, yet the relaunch answer stays no.
      return;
    }
  }
  for (const auto& application : workspace->runningApplications()) {
    if (application->bundleIdentifier() == bundleIdentifier) {
      workspace->terminateApplication(application->processIdentifier());
    }
  }
}

bool UpdateChecker::shouldHandleScheduledUpdateInImmediateFocus(const UpdateItem&) {
  return true;
}

void UpdateChecker::showRestartXcodeAlert() {
  const int answer = options_.restartAlert ? options_.restartAlert() : showRestartXcodeMessageBox();
  // Any answer but the first button, including a closed alert, leaves Xcode running.
  if (answer != firstButton) return;
  try {
    const auto killall = options_.killallPath.empty() ? platformTool("killall") : options_.killallPath;
    Process::run({.executable = killall, .arguments = {"Xcode"}, .standardError = StandardError::discard});
  } catch (const std::exception&) {
    // killall could not be started: Xcode stays as it is.
  }
}

}  // namespace tarvix
