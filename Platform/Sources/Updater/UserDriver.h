// What the updater shows the user, and the standard way of showing it (Qt message boxes).
#pragma once

#include "Foundation/Bundle.h"
#include "Updater/UpdateFeed.h"

#include <functional>
#include <memory>

namespace tarvix {

/// The updater's user interface. Called on the updater's thread; every call returns at once.
class UserDriver {
 public:
  enum class Choice { install, later };

  virtual ~UserDriver() = default;
  /// A newer release was found. `userInitiated`: the user asked for the check; otherwise it was a
  /// scheduled one. `reply` is called once, from any thread.
  virtual void showUpdateFound(const UpdateItem& item, bool userInitiated,
                               std::function<void(Choice)> reply) = 0;
  /// A check the user asked for found nothing newer.
  virtual void showUpdateNotFound() = 0;
  /// A check the user asked for, or an installation, failed.
  virtual void showUpdaterError(const std::string& message) = 0;
  /// The update is in place. `relaunching`: the new version has been started and this program is to
  /// quit.
  virtual void showUpdateInstalled(bool relaunching) = 0;
};

/// The questions the standard user driver asks its owner.
class StandardUserDriverDelegate {
 public:
  virtual ~StandardUserDriverDelegate() = default;
  /// A scheduled check found `item` (our updater treats every scheduled update as arriving in
  /// immediate focus): whether the driver shows it now. When not, it is left until a later check.
  virtual bool shouldHandleScheduledUpdateInImmediateFocus(const UpdateItem& item) = 0;
};

/// Message boxes on the main executor, titled with the host bundle's display name; quits the Qt
/// application for a relaunch.
class StandardUserDriver final : public UserDriver {
 public:
  StandardUserDriver(std::shared_ptr<const Bundle> hostBundle,
                     std::weak_ptr<StandardUserDriverDelegate> delegate);

  void showUpdateFound(const UpdateItem& item, bool userInitiated,
                       std::function<void(Choice)> reply) override;
  void showUpdateNotFound() override;
  void showUpdaterError(const std::string& message) override;
  void showUpdateInstalled(bool relaunching) override;

 private:
  std::string applicationName() const;

  std::shared_ptr<const Bundle> hostBundle_;
  std::weak_ptr<StandardUserDriverDelegate> delegate_;
};

}  // namespace tarvix
