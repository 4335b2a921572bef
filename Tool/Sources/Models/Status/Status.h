// `Status`: the process-wide record of the service's permissions and account state.
//
// Writers update it through its actor methods, which change it only when the new value differs;
// every change is broadcast as "com.wendrel.app.serviceStatusDidChange" with no object, first on the
// process's default notification centre, then on the distributed notification centre, so that the
// host app hears changes made in the service.
// Readers ask for single values or for a `StatusResponse` summary.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Status/PermissionStatus.h"
#include "Status/StatusRecords.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

/// Posted on every change of `Status`.
inline constexpr const char* kServiceStatusDidChange = "com.wendrel.app.serviceStatusDidChange";
/// Declared for the account's state; nothing posts it.
inline constexpr const char* kAuthStatusDidChange = "com.wendrel.app.authStatusDidChange";

class Status final : public Actor, public std::enable_shared_from_this<Status> {
 public:
  static const StatusResponse::Icon okIcon;        // "MenuBarIcon"
  static const StatusResponse::Icon errorIcon;     // "MenuBarWarningIcon"
  static const StatusResponse::Icon inactiveIcon;  // "MenuBarInactiveIcon"

  /// The one instance, made on first use.
  static const std::shared_ptr<Status>& shared();
  /// A fresh status (the process has `shared()`; tests make their own). Its actor has a thread of
  /// its own: the first broadcast and the first look at the workspace may wait for the bus.
  Status() : Actor(makeDedicatedThread("Status")) {}

  Task<void> updateExtensionStatus(ExtensionPermissionStatus status);
  Task<void> updateAXStatus(ObservedAXStatus status);
  Task<void> updateCLSStatus(CLSStatus::Status status, std::string message);
  /// Also sets the process-wide user name, changed or not.
  Task<void> updateAuthStatus(AuthStatus::Status status, std::optional<std::string> username,
                              std::optional<std::string> message);

  Task<ExtensionPermissionStatus> getExtensionStatus();
  /// Granted while no Xcode runs and the process is trusted; otherwise the stored value.
  Task<ObservedAXStatus> getAXStatus();
  Task<CLSStatus> getCLSStatus();
  Task<AuthStatus::Status> getAuthStatus();
  Task<StatusResponse> getStatus();

  /// The user name of the last `updateAuthStatus` of any instance, without awaiting the actor.
  static std::optional<std::string> currentUser();

 private:
  static Task<void> applyExtensionStatus(std::shared_ptr<Status> self, ExtensionPermissionStatus status);
  static Task<void> applyAXStatus(std::shared_ptr<Status> self, ObservedAXStatus status);
  static Task<void> applyCLSStatus(std::shared_ptr<Status> self, CLSStatus::Status status,
                                   std::string message);
  static Task<void> applyAuthStatus(std::shared_ptr<Status> self, AuthStatus status);
  static Task<ExtensionPermissionStatus> readExtensionStatus(std::shared_ptr<Status> self);
  static Task<ObservedAXStatus> readAXStatus(std::shared_ptr<Status> self);
  static Task<CLSStatus> readCLSStatus(std::shared_ptr<Status> self);
  static Task<AuthStatus::Status> readAuthStatus(std::shared_ptr<Status> self);
  static Task<StatusResponse> summarise(std::shared_ptr<Status> self);

  // On the actor only.
  void broadcast() const;

  ExtensionPermissionStatus extensionStatus_ = ExtensionPermissionStatus::unknown;
  ObservedAXStatus axStatus_ = ObservedAXStatus::unknown;
  CLSStatus clsStatus_;
  AuthStatus authStatus_;
};

}  // namespace tarvix
