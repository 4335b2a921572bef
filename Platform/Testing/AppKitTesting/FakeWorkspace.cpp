// The in-process workspace: a list under a lock, and notifications posted as the bus one posts them.
#include "AppKitTesting/FakeWorkspace.h"

#include <unistd.h>

#include <algorithm>

namespace tarvix {
namespace {

// Keeps a list of applications, at most one of them frontmost, and lets a test drive it in place
// of a real workspace. Announcing the current process adds an entry and returns a
// FakeAnnouncement, whose activate and destructor lead back to activateApplication and
// removeApplication. The workspace's own state is guarded by mutex_, while notifications are
// posted after the lock is released. Requests to activate, terminate or open are recorded for the
// test to read.
class FakeAnnouncement final : public ApplicationAnnouncement {
 public:
  FakeAnnouncement(std::weak_ptr<FakeWorkspace> workspace, std::int32_t processIdentifier)
      : workspace_(std::move(workspace)), processIdentifier_(processIdentifier) {}
  ~FakeAnnouncement() override {
    // The weak pointer lets an announcement outlive the workspace, in which case there is nothing
    // left to remove.
    if (auto workspace = workspace_.lock()) workspace->removeApplication(processIdentifier_);
  }
  std::int32_t processIdentifier() const override { return processIdentifier_; }
  void activate() override {
    if (auto workspace = workspace_.lock()) workspace->activateApplication(processIdentifier_);
  }

 private:
  std::weak_ptr<FakeWorkspace> workspace_;
  std::int32_t processIdentifier_;
};

// A coroutine that takes its parameters by value, so they live in its frame and do not depend on
// the caller's variables.
Task<std::shared_ptr<ApplicationAnnouncement>> announce(std::shared_ptr<FakeWorkspace> workspace,
                                                        ApplicationDescription description) {
  // Read before the description is moved away in the next statement.
  std::int32_t pid = description.processIdentifier;
  workspace->addApplication(std::move(description));
  std::shared_ptr<ApplicationAnnouncement> announcement = std::make_shared<FakeAnnouncement>(workspace, pid);
  co_return announcement;
}

}  // namespace

std::shared_ptr<FakeWorkspace> FakeWorkspace::make() {
  return std::make_shared<FakeWorkspace>(PrivateTag{});
}

// Posts no notification, even when the new application takes over as frontmost; only
// activateApplication announces such a change.
std::shared_ptr<RunningApplication> FakeWorkspace::addApplication(ApplicationDescription description) {
  auto application = std::make_shared<RunningApplication>(std::move(description), weak_from_this());
  std::lock_guard lock(mutex_);
  if (application->isActive()) {
    // The previous one is marked inactive in the same locked step, so two applications are not
    // left active at once.
    if (frontmost_) setApplicationActive(*frontmost_, false);
    frontmost_ = application;
  }
  applications_.push_back(application);
  return application;
}

// Unknown identifiers are ignored without a notification, so dropping an announcement after the
// test has removed its application does nothing.
void FakeWorkspace::removeApplication(std::int32_t processIdentifier) {
  std::shared_ptr<RunningApplication> gone;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(applications_.begin(), applications_.end(), [&](const auto& application) {
      return application->processIdentifier() == processIdentifier;
    });
    if (found == applications_.end()) return;
    // Holds the application beyond its removal from the list, because the notification below still
    // needs it.
    gone = *found;
    applications_.erase(found);
    markApplicationTerminated(*gone);
    // No other application moves up: frontmostApplication gives null until one is activated or
    // added as active.
    if (frontmost_ == gone) frontmost_.reset();
  }
  // Posted outside the lock because mutex_ is not recursive: an observer that asked for
  // runningApplications during the post would otherwise deadlock.
  postApplicationNotification(didTerminateApplicationNotification, gone);
}

std::vector<std::shared_ptr<RunningApplication>> FakeWorkspace::runningApplications() const {
  std::lock_guard lock(mutex_);
  return applications_;
}

std::shared_ptr<RunningApplication> FakeWorkspace::frontmostApplication() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

// With 5 frontmost, activating 7 marks 5 inactive and 7 active, then posts the deactivation of 5
// followed by the activation of 7.
bool FakeWorkspace::activateApplication(std::int32_t processIdentifier) {
  std::shared_ptr<RunningApplication> application;
  std::shared_ptr<RunningApplication> previous;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the search, so requests for unknown applications are listed as well.
    activationRequests_.push_back(processIdentifier);
    auto found = std::find_if(applications_.begin(), applications_.end(), [&](const auto& candidate) {
      return candidate->processIdentifier() == processIdentifier;
    });
    if (found == applications_.end()) return false;
    application = *found;
    // Activating the frontmost application again succeeds but changes nothing and posts nothing.
    if (frontmost_ == application) return true;
    previous = std::exchange(frontmost_, application);
    if (previous) setApplicationActive(*previous, false);
    setApplicationActive(*application, true);
  }
  if (previous) postApplicationNotification(didDeactivateApplicationNotification, previous);
  postApplicationNotification(didActivateApplicationNotification, application);
  return true;
}

// The result only tells whether the application is listed; the entry stays until removeApplication
// is called.
bool FakeWorkspace::terminateApplication(std::int32_t processIdentifier) {
  std::lock_guard lock(mutex_);
  terminationRequests_.push_back(processIdentifier);
  return std::any_of(applications_.begin(), applications_.end(), [&](const auto& application) {
    return application->processIdentifier() == processIdentifier;
  });
}

bool FakeWorkspace::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  openedURLs_.push_back(url);
  return openResult_;
}

Task<std::shared_ptr<ApplicationAnnouncement>> FakeWorkspace::announceCurrentProcess(
    ApplicationDescription description, AnnouncementHandlers) {
  // Replaces whatever identifier the caller gave, so the entry carries the identifier of the
  // running test process.
  description.processIdentifier = static_cast<std::int32_t>(::getpid());
  return announce(std::static_pointer_cast<FakeWorkspace>(shared_from_this()), std::move(description));
}

std::optional<std::uint32_t> FakeWorkspace::activeSpace() const {
  std::lock_guard lock(mutex_);
  return activeSpace_;
}

void FakeWorkspace::switchToSpace(std::optional<std::uint32_t> space) {
  {
    std::lock_guard lock(mutex_);
    activeSpace_ = space;
  }
  // Posted after the new value is stored and the lock released, so an observer can read
  // activeSpace and gets the new one. It is posted even when the value is unchanged.
  notificationCenter_.post(activeSpaceDidChangeNotification);
}

void FakeWorkspace::setOpenResult(bool result) {
  std::lock_guard lock(mutex_);
  openResult_ = result;
}

std::vector<std::int32_t> FakeWorkspace::activationRequests() const {
  std::lock_guard lock(mutex_);
  return activationRequests_;
}

std::vector<std::int32_t> FakeWorkspace::terminationRequests() const {
  std::lock_guard lock(mutex_);
  return terminationRequests_;
}

std::vector<std::string> FakeWorkspace::openedURLs() const {
  std::lock_guard lock(mutex_);
  return openedURLs_;
}

}  // namespace tarvix
