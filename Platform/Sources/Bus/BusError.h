// The error of everything that goes wrong on the bus: a D-Bus error name and its message.
// Remote errors arrive with the name the peer sent; local failures use the standard names below.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvix::bus {

class BusError : public std::runtime_error {
 public:
  BusError(std::string name, const std::string& message);

  /// The D-Bus error name, such as "org.freedesktop.DBus.Error.ServiceUnknown".
  const std::string& name() const { return name_; }
  /// The human-readable text (what() is the same text).
  std::string message() const { return what(); }

 private:
  std::string name_;
};

namespace errors {
inline constexpr char failed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char invalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char unknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char serviceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr char nameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr char noReply[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char disconnected[] = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr char accessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char unknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char noServer[] = "org.freedesktop.DBus.Error.NoServer";
}  // namespace errors

}  // namespace tarvix::bus
