// A running application as the workspace knows it (NSRunningApplication): what it announced about
// itself, whether it is active, hidden or terminated, and the requests one can make of it.
//
// One object stands for one process for as long as the workspace lists it; its active and terminated
// states follow the bus, so holders see them change. Any thread may read it.
#pragma once

#include "Concurrency/Clock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

class NSWorkspace;

/// The executable architectures, by NSBundle's numbers.
inline constexpr std::int32_t executableArchitectureX86_64 = 0x01000007;
inline constexpr std::int32_t executableArchitectureARM64 = 0x0100000c;

/// What a process announces about itself, and what a snapshot of a running application holds.
struct ApplicationDescription {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  /// Absolute URL strings, such as "file:///opt/Tarvix_for_Xcode.app/".
  std::optional<std::string> bundleURL;
  std::optional<std::string> executableURL;
  std::optional<std::string> localizedName;
  std::optional<Clock::WallTime> launchDate;
  std::int32_t executableArchitecture = 0;
  bool active = false;
  bool hidden = false;

  /// This process's identifier, executable URL, launch date and architecture; the bundle fields and
  /// the name are the caller's to fill.
  static ApplicationDescription currentProcess();

  friend bool operator==(const ApplicationDescription&, const ApplicationDescription&) = default;
};

class RunningApplication {
 public:
  RunningApplication(ApplicationDescription description, std::weak_ptr<NSWorkspace> workspace);
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  std::int32_t processIdentifier() const { return description_.processIdentifier; }
  const std::optional<std::string>& bundleIdentifier() const { return description_.bundleIdentifier; }
  const std::optional<std::string>& bundleURL() const { return description_.bundleURL; }
  const std::optional<std::string>& executableURL() const { return description_.executableURL; }
  const std::optional<std::string>& localizedName() const { return description_.localizedName; }
  const std::optional<Clock::WallTime>& launchDate() const { return description_.launchDate; }
  std::int32_t executableArchitecture() const { return description_.executableArchitecture; }
  bool isActive() const { return active_.load(); }
  bool isHidden() const { return hidden_.load(); }
  bool isTerminated() const { return terminated_.load(); }

  /// The announced fields with the active and hidden states of now.
  ApplicationDescription description() const;

  /// Asks the application to come to the front; true when it agreed. Blocks for the round trip.
  bool activate();
  /// Asks the application to quit; true when it agreed to (it may refuse, or take its time).
  bool terminate();

 private:
  // Workspaces change the states (NSWorkspace::setApplicationActive and markApplicationTerminated).
  friend class NSWorkspace;

  void setActive(bool active) { active_.store(active); }
  void markTerminated() {
    active_.store(false);
    terminated_.store(true);
  }

  const ApplicationDescription description_;
  std::atomic<bool> active_;
  std::atomic<bool> hidden_;
  std::atomic<bool> terminated_{false};
  std::weak_ptr<NSWorkspace> workspace_;
};

}  // namespace tarvix
