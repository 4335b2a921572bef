// An in-process workspace for unit tests of the layers above: the test adds and removes applications
// and switches the current desktop, activation works as on the bus (the previous frontmost
// application is deactivated, notifications follow), and requests to open URLs or to terminate an
// application are recorded, not carried out.
#pragma once

#include "AppKit/NSWorkspace.h"

namespace tarvix {

class FakeWorkspace final : public NSWorkspace {
 public:
  static std::shared_ptr<FakeWorkspace> make();

  /// Lists an application (appended; frontmost at once when `description.active`).
  std::shared_ptr<RunningApplication> addApplication(ApplicationDescription description);
  /// Ends an application as if it quit: terminated, removed, and "did terminate" posted.
  void removeApplication(std::int32_t processIdentifier);

  std::vector<std::shared_ptr<RunningApplication>> runningApplications() const override;
  std::shared_ptr<RunningApplication> frontmostApplication() const override;
  NotificationCenter& notificationCenter() override { return notificationCenter_; }
  std::optional<std::uint32_t> activeSpace() const override;
  /// Activates a listed application; false for an unknown one. Recorded either way.
  bool activateApplication(std::int32_t processIdentifier) override;
  /// Recorded; true for a listed application. It keeps running until the test removes it.
  bool terminateApplication(std::int32_t processIdentifier) override;
  /// Recorded; answers what `setOpenResult` said (true at first).
  bool open(const std::string& url) override;
  /// Lists this process; the announcement's `activate()` activates it, dropping it removes it.
  Task<std::shared_ptr<ApplicationAnnouncement>> announceCurrentProcess(
      ApplicationDescription description, AnnouncementHandlers handlers = {}) override;

  /// Makes `space` the current desktop and posts the active-space change, as the display's window
  /// manager would.
  void switchToSpace(std::optional<std::uint32_t> space);
  void setOpenResult(bool result);
  std::vector<std::int32_t> activationRequests() const;
  std::vector<std::int32_t> terminationRequests() const;
  std::vector<std::string> openedURLs() const;

 private:
  struct PrivateTag {};

 public:
  explicit FakeWorkspace(PrivateTag) {}

 private:
  NotificationCenter notificationCenter_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RunningApplication>> applications_;
  std::shared_ptr<RunningApplication> frontmost_;
  std::vector<std::int32_t> activationRequests_;
  std::vector<std::int32_t> terminationRequests_;
  std::vector<std::string> openedURLs_;
  bool openResult_ = true;
  std::optional<std::uint32_t> activeSpace_;
};

}  // namespace tarvix
