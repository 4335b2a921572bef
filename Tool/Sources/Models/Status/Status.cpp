// The status actor: updates that change and broadcast only on a difference, and the summary.
#include "Status/Status.h"

#include "Accessibility/AXTrust.h"
#include "AppKit/NSWorkspace.h"
#include "Concurrency/ExecutorCheck.h"
#include "Logger/Logger.h"
#include "NotificationCenter/DistributedNotificationCenter.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Status/PermissionStatusNames.h"

#include <algorithm>

namespace tarvix {

namespace {

// Holds the service's status on an actor and tells the rest of the system when it changes. Each
// public method hops to the actor's executor and runs a static coroutine there, which alone
// touches the fields. The apply coroutines compare, store and then broadcast; the read coroutines
// and summarise only look, with accessibility also depending on whether Xcode runs. The current
// user name lives outside the actor, behind a mutex, so that it can be read without awaiting.
constexpr const char* kXcodeBundleIdentifier = "com.apple.dt.Xcode";
constexpr const char* kAccessibilityPaneURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::mutex& currentUserMutex() {
  static std::mutex mutex;
  return mutex;
}

// Shared by all instances. The caller must hold currentUserMutex for as long as it uses the
// reference.
std::optional<std::string>& currentUserSlot() {
  static std::optional<std::string> username;
  return username;
}

/// Whether the workspace lists an Xcode; a workspace that cannot be reached may hide one.
bool isXcodeRunning() {
  try {
    const auto applications = NSWorkspace::shared()->runningApplications();
    return std::any_of(applications.begin(), applications.end(), [](const auto& application) {
      return application->bundleIdentifier() == kXcodeBundleIdentifier;
    });
  } catch (const std::exception&) {
    // Counting as running makes accessibilityWorksWithoutXcode false, so callers rely on the
    // stored status instead of assuming access.
    return true;
  }
}

/// No Xcode to ask, and the permission is there: the Accessibility API works for all we know.
bool accessibilityWorksWithoutXcode() {
  // The permission is asked for only when no Xcode is found, because && stops at the first false.
  return !isXcodeRunning() && AXIsProcessTrusted();
}

}  // namespace

const StatusResponse::Icon Status::okIcon{"MenuBarIcon"};
const StatusResponse::Icon Status::errorIcon{"MenuBarWarningIcon"};
const StatusResponse::Icon Status::inactiveIcon{"MenuBarInactiveIcon"};

const std::shared_ptr<Status>& Status::shared() {
  static const auto instance = std::make_shared<Status>();
  return instance;
}

// Returns a copy made under the lock, so the caller holds no reference into the shared slot.
std::optional<std::string> Status::currentUser() {
  std::lock_guard lock(currentUserMutex());
  return currentUserSlot();
}

// MARK: Entering the actor

Task<void> Status::updateExtensionStatus(ExtensionPermissionStatus status) {
  // The coroutine receives a shared pointer of its own, which keeps the status alive until the
  // work on the executor ends. shared_from_this needs an instance already owned by a shared_ptr,
  // so a Status on the stack cannot be updated this way. The other entry methods follow the same
  // pattern.
  co_await runOn(executor(), applyExtensionStatus(shared_from_this(), status));
}
Task<void> Status::updateAXStatus(ObservedAXStatus status) {
  co_await runOn(executor(), applyAXStatus(shared_from_this(), status));
}
Task<void> Status::updateCLSStatus(CLSStatus::Status status, std::string message) {
  co_await runOn(executor(), applyCLSStatus(shared_from_this(), status, std::move(message)));
}
Task<void> Status::updateAuthStatus(AuthStatus::Status status, std::optional<std::string> username,
                                    std::optional<std::string> message) {
  // Named, not braced into the call: g++ 12 destroys a braced temporary in a coroutine twice.
  AuthStatus updated{status, std::move(username), std::move(message)};
  co_await runOn(executor(), applyAuthStatus(shared_from_this(), std::move(updated)));
}
Task<ExtensionPermissionStatus> Status::getExtensionStatus() {
  co_return co_await runOn(executor(), readExtensionStatus(shared_from_this()));
}
Task<ObservedAXStatus> Status::getAXStatus() {
  co_return co_await runOn(executor(), readAXStatus(shared_from_this()));
}
Task<CLSStatus> Status::getCLSStatus() {
  co_return co_await runOn(executor(), readCLSStatus(shared_from_this()));
}
Task<AuthStatus::Status> Status::getAuthStatus() {
  co_return co_await runOn(executor(), readAuthStatus(shared_from_this()));
}
// The whole summary is built in one step on the actor, so its parts belong to the same moment;
// separate getter calls could straddle an update.
Task<StatusResponse> Status::getStatus() {
  co_return co_await runOn(executor(), summarise(shared_from_this()));
}

// MARK: On the actor

Task<void> Status::applyExtensionStatus(std::shared_ptr<Status> self, ExtensionPermissionStatus status) {
  // A repeated value is neither logged nor broadcast. The field starts as unknown, so a first
  // report of unknown is silent too.
  if (status == self->extensionStatus_) co_return;
  self->extensionStatus_ = status;
  Logger::service().info("Status.ExtensionPermissionStatusChangedTo:" + caseName(status));
  self->broadcast();
}

Task<void> Status::applyAXStatus(std::shared_ptr<Status> self, ObservedAXStatus status) {
  if (status == self->axStatus_) co_return;
  self->axStatus_ = status;
  Logger::service().info("Status.AXStatusChangedTo:" + caseName(status));
  self->broadcast();
}

Task<void> Status::applyCLSStatus(std::shared_ptr<Status> self, CLSStatus::Status status,
                                  std::string message) {
  CLSStatus updated{status, std::move(message)};
  // The message takes part in the comparison: inProgress with a new text is a change and is
  // broadcast, though the state is the same.
  if (updated == self->clsStatus_) co_return;
  self->clsStatus_ = std::move(updated);
  self->broadcast();
}

Task<void> Status::applyAuthStatus(std::shared_ptr<Status> self, AuthStatus status) {
  {
    // Set before the equality test because the slot is shared between instances. If one instance
    // stored "ann" and another then "bob", repeating "ann" on the first changes nothing in it but
    // must still restore the slot. The block ends the lock before broadcast, so an observer may
    // call currentUser without deadlock.
    std::lock_guard lock(currentUserMutex());
    currentUserSlot() = status.username;
  }
  if (status == self->authStatus_) co_return;
  self->authStatus_ = std::move(status);
  self->broadcast();
}

Task<ExtensionPermissionStatus> Status::readExtensionStatus(std::shared_ptr<Status> self) {
  co_return self->extensionStatus_;
}

Task<ObservedAXStatus> Status::readAXStatus(std::shared_ptr<Status> self) {
  // The live check overrides the stored value for this answer only; axStatus_ is left as it was
  // and nothing is broadcast.
  if (accessibilityWorksWithoutXcode()) co_return ObservedAXStatus::granted;
  co_return self->axStatus_;
}

Task<CLSStatus> Status::readCLSStatus(std::shared_ptr<Status> self) {
  co_return self->clsStatus_;
}

Task<AuthStatus::Status> Status::readAuthStatus(std::shared_ptr<Status> self) {
  co_return self->authStatus_.status;
}

Task<StatusResponse> Status::summarise(std::shared_ptr<Status> self) {
  // References suffice here: the coroutine never suspends before it returns, so no update can run
  // in between.
  const auto& auth = self->authStatus_;
  const auto& cls = self->clsStatus_;

  std::optional<StatusResponse::Icon> accountIcon;
  std::optional<std::string> userName = auth.username;
  if (auth.status == AuthStatus::Status::notLoggedIn) {
    accountIcon = errorIcon;
    // Drops a name that the update may have carried along with notLoggedIn. With notAuthorized the
    // name is kept.
    userName.reset();
  } else if (auth.status == AuthStatus::Status::notAuthorized) {
    accountIcon = inactiveIcon;
  }

  std::optional<StatusResponse::Icon> serviceIcon;
  // An error or warning without a message sets no icon, since isErrorStatus requires text.
  if (cls.isErrorStatus()) {
    serviceIcon = errorIcon;
  } else if (cls.isInactiveStatus()) {
    serviceIcon = inactiveIcon;
  }

  std::optional<StatusResponse::Icon> extensionIcon;
  // Unknown is not treated as a problem, so the icon does not warn before the extension has been
  // observed.
  if (self->extensionStatus_ == ExtensionPermissionStatus::notGranted ||
      self->extensionStatus_ == ExtensionPermissionStatus::disabled) {
    extensionIcon = errorIcon;
  }

  std::optional<StatusResponse::Icon> accessibilityIcon;
  std::optional<std::string> message;
  std::optional<std::string> url;
  // The stored status is tested first, so the workspace is searched for Xcode only when access has
  // not been observed.
  if (self->axStatus_ != ObservedAXStatus::granted && !accessibilityWorksWithoutXcode()) {
    accessibilityIcon = errorIcon;
    url = kAccessibilityPaneURL;
    if (self->axStatus_ == ObservedAXStatus::notGranted)
      message = "Enable accessibility in system preferences";
    if (self->axStatus_ == ObservedAXStatus::unknown) message = "Enable accessibility or restart Wendrel";
  }

  StatusResponse response;
  // The first icon present wins, in the order account, service, extension, accessibility. For
  // example, notAuthorized together with a service error shows the inactive icon, because the
  // account comes before the service; with none set, okIcon remains.
  response.icon =
      accountIcon.value_or(serviceIcon.value_or(extensionIcon.value_or(accessibilityIcon.value_or(okIcon))));
  response.inProgress = cls.status == CLSStatus::Status::inProgress;
  response.clsMessage = cls.message;
  // Filled from the accessibility check alone, even when the icon was chosen for another reason.
  response.message = std::move(message);
  response.extensionStatus = self->extensionStatus_;
  response.url = std::move(url);
  response.authStatus = auth.status;
  response.userName = std::move(userName);
  co_return response;
}

void Status::broadcast() const {
  TARVIX_CHECK_ON_EXECUTOR(*this, "the status actor");
  // Local observers are told first and outside the try block, so a failing distributed post cannot
  // keep the change from them.
  NotificationCenter::defaultCenter().post(kServiceStatusDidChange);
  try {
    DistributedNotificationCenter::defaultCenter()->post(kServiceStatusDidChange);
  } catch (const std::exception& error) {
    // Without a session bus no other process can hear it; the change itself stands.
    Logger::service().error(std::string("Status: cannot broadcast the change: ") + error.what());
  }
}

}  // namespace tarvix
