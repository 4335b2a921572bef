// For tests and benchmarks only: a private dbus-daemon that plays the session bus of a temporary home.
//
// Its socket lies at a fixed place under the home ($HOME/.dbus-test/bus) and its service folder is the
// home's .local/share/dbus-1/services, the folder a desktop session bus reads too, so a .service file
// written there is activated as it would be on a desktop. The daemon's own environment carries the
// home and the bus address, because activated programs inherit the daemon's environment, not the
// client's. While the fixture lives, DBUS_SESSION_BUS_ADDRESS points the test at it.
//
// On teardown it stops, by process id through pidfds, every program the daemon activated (its
// descendants, and whatever carries this bus in DBUS_STARTER_ADDRESS), every program started through
// `launch`, and then the daemon. Nothing else is ever signalled.
#pragma once

#include "Bus/Bus.h"
#include "Foundation/Process.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

/// A program a PrivateBus started, stopped when this goes. Like the daemon, it gets SIGTERM when the
/// thread that started it ends, so a crashed test leaves nothing running.
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<Process> process);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  /// Waits, at most `timeout` of real time, for the program to end; its exit status (128 + signal for
  /// a program ended by a signal), or nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool hasExited();
  /// SIGTERM, then SIGKILL after `grace`; returns once it has ended.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::shared_ptr<Process> process_;
};

class PrivateBus {
 public:
  struct Options {
    /// Users besides the daemon's own that may connect (a test of a caller of another user); the
    /// socket's folder is then searchable by others too.
    std::vector<uid_t> alsoAllowedUsers;
  };

  /// Starts the daemon for `home` (the test's HOME by default, e.g. a TemporaryHome). Throws
  /// std::runtime_error when it cannot.
  explicit PrivateBus(std::filesystem::path home = homeFromEnvironment(), Options options = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  static std::filesystem::path homeFromEnvironment();

  /// The address the daemon printed (with its guid); also in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path socketPath() const { return home_ / ".dbus-test" / "bus"; }
  std::filesystem::path serviceDirectory() const {
    return home_ / ".local" / "share" / "dbus-1" / "services";
  }
  /// Where the daemon writes what it has to say (rejected messages, activation failures).
  std::filesystem::path logPath() const { return home_ / ".dbus-test" / "daemon.log"; }
  pid_t daemonProcessId() const { return daemonPid_; }

  /// A new connection to this bus.
  std::shared_ptr<bus::Connection> connect() const;

  /// Writes "<name>.service" into the service folder, so that a call to `name` starts `executable`
  /// with `arguments`, and has the daemon read it.
  void installService(const std::string& name, const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments = {});

  /// Starts `executable` with the test's environment (hence on this bus); stopped on teardown.
  std::shared_ptr<ChildProcess> launch(const std::filesystem::path& executable,
                                       const std::vector<std::string>& arguments = {});

  /// The programs the daemon activated that still run, as teardown would find them.
  std::vector<pid_t> activatedProcesses() const;

  /// Stops everything (see above) and restores DBUS_SESSION_BUS_ADDRESS. Idempotent.
  void stop();

 private:
  void start();
  std::string writeConfiguration() const;

  std::filesystem::path home_;
  Options options_;
  std::string address_;
  pid_t daemonPid_ = -1;
  std::shared_ptr<Process> daemon_;
  std::optional<std::string> previousAddress_;
  std::shared_ptr<bus::Connection> control_;
  std::vector<std::shared_ptr<ChildProcess>> launched_;
};

}  // namespace tarvix::testing
