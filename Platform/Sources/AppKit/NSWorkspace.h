// The workspace (NSWorkspace): the running applications, which one is frontmost, activation and
// termination as notifications, requests to activate or terminate an application, and opening URLs
// and applications.
//
// `NSWorkspace` is the interface; `BusWorkspace` (NSWorkspace.cpp, BusWorkspace.cpp) is the one on the
// session bus. Tests of the layers above install an in-process one of their own.
//
// On the bus, every program of ours (and every stand-in) announces itself:
// - it owns the name "com.orvan.tarvix.RunningApplication.p<pid>", so the workspace lists the running
//   applications with ListNames and learns of a start or an end (a crash included) from
//   NameOwnerChanged;
// - it exports /com/orvan/tarvix/RunningApplication with the interface
//   "com.orvan.tarvix.RunningApplication":
//     Describe() -> i(bs)(bs)(bs)(bs)(bx)ibb   process id, bundle identifier, bundle URL, executable
//                                                URL, localized name (maybe strings), launch date
//                                                (maybe microseconds since 1970), architecture,
//                                                active, hidden
//     Activate() -> b     come to the front
//     Terminate() -> b    quit; refused ("AccessDenied") for a caller of another user, and answered
//                         false by a program that does not handle it
//     signal DidActivate(), signal DidDeactivate()
//   An application that becomes active emits DidActivate; the one that was active sees it and emits
//   DidDeactivate. The workspace takes a signal's sender, not its arguments, to know who changed.
#pragma once

#include "AppKit/DesktopWatcher.h"
#include "AppKit/RunningApplication.h"
#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"
#include "NotificationCenter/NotificationCenter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvix {

namespace workspace_protocol {
inline constexpr char namePrefix[] = "com.orvan.tarvix.RunningApplication";
inline constexpr char objectPath[] = "/com/orvan/tarvix/RunningApplication";
inline constexpr char interfaceName[] = "com.orvan.tarvix.RunningApplication";
inline constexpr char describeResults[] = "i(bs)(bs)(bs)(bs)(bx)ibb";
/// "com.orvan.tarvix.RunningApplication.p<pid>".
std::string nameFor(std::int32_t processIdentifier);
}  // namespace workspace_protocol

/// What a process that announced itself does when another process asks.
struct AnnouncementHandlers {
  /// Where the handlers run (the main executor in the GUI programs); the shared pool when unset.
  ExecutorRef executor;
  /// Another process brought this one to the front (it is active already): raise the windows.
  std::function<void()> activate;
  /// A process of the same user asked this one to quit. Without a handler such requests are refused.
  std::function<void()> terminate;
};

/// This process's presence among the running applications; dropping it withdraws the process.
class ApplicationAnnouncement {
 public:
  virtual ~ApplicationAnnouncement() = default;
  virtual std::int32_t processIdentifier() const = 0;
  /// Makes this process the frontmost application.
  virtual void activate() = 0;
};

/// Carries out `NSWorkspace::open`. The system's opener hands "x-apple.systempreferences:" addresses to
/// the System Settings stand-in of the platform's tools folder (Foundation/PlatformTools.h), other URLs
/// to the desktop (xdg-open), and starts an application bundle's executable detached; tests install
/// one that records.
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  virtual bool openURL(const std::string& url) = 0;
  virtual bool launchApplication(const std::filesystem::path& executable) = 0;
};

/// The opener that runs `program` (found on PATH) with the URL, and starts applications itself.
std::shared_ptr<URLOpener> makeSystemURLOpener(std::string program = "xdg-open");

/// The executable of the application bundle (a folder named *.app) that the file URL `url` names:
/// Contents/MacOS/<bundle name>, or the only executable in Contents/MacOS.
std::optional<std::filesystem::path> applicationExecutable(const std::string& url);

class NSWorkspace : public std::enable_shared_from_this<NSWorkspace> {
 public:
  static constexpr char didActivateApplicationNotification[] =
      "NSWorkspaceDidActivateApplicationNotification";
  static constexpr char didDeactivateApplicationNotification[] =
      "NSWorkspaceDidDeactivateApplicationNotification";
  static constexpr char didTerminateApplicationNotification[] =
      "NSWorkspaceDidTerminateApplicationNotification";
  /// The user information's key of the application concerned: a std::shared_ptr<RunningApplication>.
  static constexpr char applicationUserInfoKey[] = "NSWorkspaceApplicationKey";
  /// The display's current desktop changed (DesktopWatcher.h); no user information.
  static constexpr char activeSpaceDidChangeNotification[] = "NSWorkspaceActiveSpaceDidChangeNotification";

  virtual ~NSWorkspace() = default;

  /// The process's workspace: a BusWorkspace on the session bus, made on first use (blocking until
  /// it has the list), unless a test installed another with `setShared`. Throws BusError without a bus.
  static std::shared_ptr<NSWorkspace> shared();
  static void setShared(std::shared_ptr<NSWorkspace> workspace);

  /// In the order they appeared.
  virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications() const = 0;
  virtual std::shared_ptr<RunningApplication> frontmostApplication() const = 0;
  /// Where the activation, deactivation, termination and active-space notifications are posted.
  virtual NotificationCenter& notificationCenter() = 0;
  /// The index of the display's current desktop; none without desktops.
  virtual std::optional<std::uint32_t> activeSpace() const { return std::nullopt; }

  /// Asks the application with this process id to come to the front; true when it agreed.
  virtual bool activateApplication(std::int32_t processIdentifier) = 0;
  /// Asks the application with this process id to quit; true when it agreed to.
  virtual bool terminateApplication(std::int32_t processIdentifier) = 0;
  /// Opens a URL: an application bundle's file URL starts the application, anything else goes to the
  /// desktop. False when that could not be started (or the URL is not one).
  virtual bool open(const std::string& url) = 0;

  /// Announces this process (its process id is filled in) until the returned object is dropped.
  virtual Task<std::shared_ptr<ApplicationAnnouncement>> announceCurrentProcess(
      ApplicationDescription description, AnnouncementHandlers handlers = {}) = 0;

 protected:
  /// Posts `name` with `application` under `applicationUserInfoKey`.
  void postApplicationNotification(const char* name, const std::shared_ptr<RunningApplication>& application);
  /// Open through `opener`, as `open` describes.
  static bool openWith(URLOpener& opener, const std::string& url);
  /// What a workspace tells the applications it lists as they come to the front, leave it or end.
  static void setApplicationActive(RunningApplication& application, bool active) {
    application.setActive(active);
  }
  static void markApplicationTerminated(RunningApplication& application) { application.markTerminated(); }
};

/// The workspace of a bus: lists the announced applications and follows them through the bus.
class BusWorkspace final : public NSWorkspace {
 public:
  /// Subscribes, lists what is announced on `connection` already, and resolves once it has the list.
  static Task<std::shared_ptr<BusWorkspace>> open(std::shared_ptr<bus::Connection> connection);
  ~BusWorkspace() override;

  std::vector<std::shared_ptr<RunningApplication>> runningApplications() const override;
  std::shared_ptr<RunningApplication> frontmostApplication() const override;
  NotificationCenter& notificationCenter() override { return notificationCenter_; }
  /// The current desktop of the display in DISPLAY, followed from the workspace's opening on.
  std::optional<std::uint32_t> activeSpace() const override;
  bool activateApplication(std::int32_t processIdentifier) override;
  bool terminateApplication(std::int32_t processIdentifier) override;
  bool open(const std::string& url) override;
  Task<std::shared_ptr<ApplicationAnnouncement>> announceCurrentProcess(
      ApplicationDescription description, AnnouncementHandlers handlers = {}) override;

  void setOpener(std::shared_ptr<URLOpener> opener);
  const std::shared_ptr<bus::Connection>& connection() const { return connection_; }

 private:
  struct PrivateTag {};
  // What the bus tells, applied one after the other in arrival order.
  struct Event {
    enum class Kind { ownerChanged, activated, deactivated } kind;
    std::string name;
    std::string oldOwner;
    std::string newOwner;
    std::string sender;
  };

 public:
  BusWorkspace(PrivateTag, std::shared_ptr<bus::Connection> connection);

 private:
  static Task<void> follow(std::weak_ptr<BusWorkspace> weak, ChannelReceiver<Event> events);
  void followDesktops();
  Task<void> start();
  Task<void> apply(Event event);
  /// Describes the newly named application and lists it; `listing` while the first list is read.
  Task<void> appear(std::string name, std::string owner, bool listing);
  std::function<void(const bus::NameOwnerChange&)> ownerChangeForwarder() const;
  std::function<void(const bus::Signal&)> signalForwarder(Event::Kind kind) const;
  void vanish(const std::string& name);
  void activated(const std::string& sender);
  void deactivated(const std::string& sender);
  bool ask(std::int32_t processIdentifier, const char* member);

  std::shared_ptr<bus::Connection> connection_;
  NotificationCenter notificationCenter_;
  ExecutorRef strand_ = makeStrand();
  TaskSet tasks_;
  std::vector<Subscription> subscriptions_;
  ChannelSender<Event> events_;

  mutable std::mutex mutex_;
  struct Entry {
    std::string owner;
    std::shared_ptr<RunningApplication> application;
  };
  std::vector<Entry> applications_;
  std::shared_ptr<RunningApplication> frontmost_;
  std::shared_ptr<URLOpener> opener_ = makeSystemURLOpener();
  std::unique_ptr<DesktopWatcher> desktops_;
};

}  // namespace tarvix
