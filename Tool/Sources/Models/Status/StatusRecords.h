// The records of the service's status: the service's own state with its message, the account's
// sign-in state, and the summary that picks a menu-bar icon and a message for the user.
#pragma once

#include "Status/PermissionStatus.h"

#include <optional>
#include <string>

namespace tarvix {

struct CLSStatus {
  enum class Status { unknown, normal, inProgress, error, warning, inactive };

  Status status = Status::unknown;
  std::string message;

  /// Inactive, with something to say.
  bool isInactiveStatus() const { return status == Status::inactive && !message.empty(); }
  /// An error or a warning, with something to say.
  bool isErrorStatus() const {
    return (status == Status::error || status == Status::warning) && !message.empty();
  }
  bool operator==(const CLSStatus&) const = default;
};

struct AuthStatus {
  enum class Status { unknown, loggedIn, notLoggedIn, notAuthorized };

  Status status = Status::unknown;
  std::optional<std::string> username;
  std::optional<std::string> message;

  bool operator==(const AuthStatus&) const = default;
};

struct StatusResponse {
  /// A menu-bar icon, by the name of its image in the app's assets.
  struct Icon {
    std::string name;
    bool operator==(const Icon&) const = default;
  };

  Icon icon;
  bool inProgress = false;
  std::string clsMessage;
  /// Accessibility advice, while the Accessibility API is not known to work.
  std::optional<std::string> message;
  ExtensionPermissionStatus extensionStatus = ExtensionPermissionStatus::unknown;
  /// The settings link that goes with `message`.
  std::optional<std::string> url;
  AuthStatus::Status authStatus = AuthStatus::Status::unknown;
  /// None while not logged in.
  std::optional<std::string> userName;

  bool operator==(const StatusResponse&) const = default;
};

}  // namespace tarvix
