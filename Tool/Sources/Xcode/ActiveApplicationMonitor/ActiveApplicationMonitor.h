// `ActiveApplicationMonitor`: follows which application is frontmost, from the workspace's activation
// notifications alone (no Accessibility). It remembers the frontmost application, the one before it
// and the Xcode that was frontmost last, and fans every activation out to any number of streams of
// `RunningApplicationInfo` snapshots, each starting with the application frontmost when it registers.
#pragma once

#include "AppKit/RunningApplication.h"
#include "Concurrency/Concurrency.h"
#include "NotificationCenter/Notification.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

class NSWorkspace;

inline constexpr char kXcodeBundleIdentifier[] = "com.apple.dt.Xcode";

/// Whether the application's bundle identifier is exactly Xcode's.
bool isXcode(const RunningApplication& application);

/// What an application was when the snapshot was taken; it does not follow later changes.
struct RunningApplicationInfo {
  bool isXcode = false;
  bool isActive = false;
  bool isHidden = false;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundleURL;
  std::optional<std::string> executableURL;
  std::int32_t processIdentifier = 0;
  std::optional<Clock::WallTime> launchDate;
  std::int64_t executableArchitecture = 0;

  explicit RunningApplicationInfo(const RunningApplication& application);
  bool operator==(const RunningApplicationInfo&) const = default;
};

class ActiveApplicationMonitor : public std::enable_shared_from_this<ActiveApplicationMonitor> {
 public:
  using RunningApplicationRef = std::shared_ptr<RunningApplication>;
  using InfoStream = ChannelReceiver<std::optional<RunningApplicationInfo>>;

  /// The process-wide monitor of `NSWorkspace::shared()`, made on first use and never destroyed.
  static const std::shared_ptr<ActiveApplicationMonitor>& shared();
  /// A monitor of `workspace` (the process has `shared()`; tests make their own). It starts from the
  /// workspace's list: the first Xcode in it, and the first active application.
  static std::shared_ptr<ActiveApplicationMonitor> make(std::shared_ptr<NSWorkspace> workspace);
  /// Finishes every stream still registered.
  ~ActiveApplicationMonitor();
  ActiveApplicationMonitor(const ActiveApplicationMonitor&) = delete;
  ActiveApplicationMonitor& operator=(const ActiveApplicationMonitor&) = delete;

  RunningApplicationRef latestXcode() const;
  RunningApplicationRef previousApp() const;
  RunningApplicationRef activeApplication() const;
  /// `activeApplication()` when it is Xcode.
  RunningApplicationRef activeXcode() const;

  /// A new stream, returned at once. A task on the main executor registers it and hands it the
  /// snapshot of the frontmost application (none when nothing is recorded); then it gets one value per
  /// activation until its consumer ends it, which removes it.
  InfoStream createInfoStream();
  /// The streams registered and not ended.
  std::size_t streamCount() const;

 private:
  explicit ActiveApplicationMonitor(std::shared_ptr<NSWorkspace> workspace);
  void start();
  void activated(RunningApplicationRef application);
  static Task<void> follow(std::weak_ptr<ActiveApplicationMonitor> weak,
                           ChannelReceiver<Notification> activations);
  static Task<void> registerStream(std::weak_ptr<ActiveApplicationMonitor> weak,
                                   ChannelSender<std::optional<RunningApplicationInfo>> continuation);

  std::shared_ptr<NSWorkspace> workspace_;
  TaskHandle<void> activationTask_;

  // The fields and the table, guarded together so that a stream's first value and the activations
  // after it come in order.
  mutable std::mutex mutex_;
  RunningApplicationRef latestXcode_;
  RunningApplicationRef previousApp_;
  RunningApplicationRef activeApplication_;
  std::map<std::uint64_t, ChannelSender<std::optional<RunningApplicationInfo>>> infoContinuations_;
  std::uint64_t nextStream_ = 1;
};

}  // namespace tarvix
