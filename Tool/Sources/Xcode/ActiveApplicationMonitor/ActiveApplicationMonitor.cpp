// The monitor's start from the workspace's list, its activation task and its streams.
#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"

#include "AppKit/NSWorkspace.h"

namespace tarvix {

bool isXcode(const RunningApplication& application) {
  return application.bundleIdentifier() == kXcodeBundleIdentifier;
}

// A snapshot: the values are read here once and do not follow the application afterwards.
// `tarvix::` is needed because the member `isXcode` hides the function.
RunningApplicationInfo::RunningApplicationInfo(const RunningApplication& application)
    : isXcode(tarvix::isXcode(application)),
      isActive(application.isActive()),
      isHidden(application.isHidden()),
      localizedName(application.localizedName()),
      bundleIdentifier(application.bundleIdentifier()),
      bundleURL(application.bundleURL()),
      executableURL(application.executableURL()),
      processIdentifier(application.processIdentifier()),
      launchDate(application.launchDate()),
      executableArchitecture(application.executableArchitecture()) {}

const std::shared_ptr<ActiveApplicationMonitor>& ActiveApplicationMonitor::shared() {
  // Built on the first call; the language makes this initialisation thread-safe.
  static const auto monitor = make(NSWorkspace::shared());
  return monitor;
}

std::shared_ptr<ActiveApplicationMonitor> ActiveApplicationMonitor::make(
    std::shared_ptr<NSWorkspace> workspace) {
  auto monitor =
      std::shared_ptr<ActiveApplicationMonitor>(new ActiveApplicationMonitor(std::move(workspace)));
  // Separate from the constructor because `start` uses `weak_from_this`, which is empty until a
  // `shared_ptr` owns the object.
  monitor->start();
  return monitor;
}

ActiveApplicationMonitor::ActiveApplicationMonitor(std::shared_ptr<NSWorkspace> workspace)
    : workspace_(std::move(workspace)) {
  // The first hit in the workspace's order wins for each field. No lock is needed, as no other
  // thread can know the object yet.
  for (const auto& application : workspace_->runningApplications()) {
    if (!latestXcode_ && isXcode(*application)) latestXcode_ = application;
    if (!activeApplication_ && application->isActive()) activeApplication_ = application;
  }
}

ActiveApplicationMonitor::~ActiveApplicationMonitor() {
  activationTask_.cancel();
  std::map<std::uint64_t, ChannelSender<std::optional<RunningApplicationInfo>>> continuations;
  {
    std::lock_guard lock(mutex_);
    // The senders are taken out under the lock and finished after it is released, since finishing
    // one can run its termination handler. That handler finds the weak reference expired and
    // leaves the map alone.
    continuations.swap(infoContinuations_);
  }
  for (auto& [id, continuation] : continuations) continuation.finish();
}

void ActiveApplicationMonitor::start() {
  // Subscribed before the task starts, so that no activation after construction is missed.
  auto activations = workspace_->notificationCenter().notifications(
      std::string(NSWorkspace::didActivateApplicationNotification));
  activationTask_ = spawn(sharedPool(), follow(weak_from_this(), std::move(activations)));
}

// Holds only a weak reference while it waits, so the task does not keep the monitor alive.
Task<void> ActiveApplicationMonitor::follow(std::weak_ptr<ActiveApplicationMonitor> weak,
                                            ChannelReceiver<Notification> activations) {
  while (auto notification = co_await activations.next()) {
    const auto* application =
        notification->userInfoValue<RunningApplicationRef>(NSWorkspace::applicationUserInfoKey);
    if (!application || !*application) continue;  // malformed: ignored
    // Released at the end of the iteration, before the next wait.
    auto monitor = weak.lock();
    if (!monitor) co_return;
    monitor->activated(*application);
  }
}

// Changes the three references and informs the streams under one lock, so a getter cannot see half
// an update. With A active, activating B makes A the previous one; a second notification for B
// makes B the previous one too.
void ActiveApplicationMonitor::activated(RunningApplicationRef application) {
  std::lock_guard lock(mutex_);
  auto previous = std::exchange(activeApplication_, application);
  // Left unchanged when another application comes forward, so the last Xcode stays available.
  if (isXcode(*application)) latestXcode_ = application;
  previousApp_ = std::move(previous);
  const RunningApplicationInfo info(*application);
  // Sending under the lock gives the streams the activations in the order in which the fields
  // changed.
  for (auto& [id, continuation] : infoContinuations_) continuation.send(info);
}

// Returns before the stream is registered. Activations up to that moment are not sent one by one;
// the first element shows the state they led to.
ActiveApplicationMonitor::InfoStream ActiveApplicationMonitor::createInfoStream() {
  auto [continuation, stream] = makeChannel<std::optional<RunningApplicationInfo>>();
  spawn(MainExecutor::shared(), registerStream(weak_from_this(), std::move(continuation)));
  return std::move(stream);
}

Task<void> ActiveApplicationMonitor::registerStream(
    std::weak_ptr<ActiveApplicationMonitor> weak,
    ChannelSender<std::optional<RunningApplicationInfo>> continuation) {
  auto monitor = weak.lock();
  if (!monitor) co_return;
  std::uint64_t id = 0;
  {
    // Adding the sender and sending the first element share one lock. An activation is therefore
    // either already in that element or sent after it, neither lost nor out of order.
    std::lock_guard lock(monitor->mutex_);
    id = monitor->nextStream_++;
    monitor->infoContinuations_.emplace(id, continuation);
    // Stays empty when no active application is known, so a stream's first element can be an empty
    // optional, which is not the end of the stream.
    std::optional<RunningApplicationInfo> current;
    if (monitor->activeApplication_) current.emplace(*monitor->activeApplication_);
    continuation.send(std::move(current));
  }
  // Outside the lock: a stream already ended runs the handler at once.
  continuation.setOnTermination([weak, id](ChannelTermination) {
    auto monitor = weak.lock();
    if (!monitor) return;
    std::lock_guard lock(monitor->mutex_);
    monitor->infoContinuations_.erase(id);
  });
}

// Returns a shared reference, null when no Xcode has been seen, and the application may have quit
// since.
ActiveApplicationMonitor::RunningApplicationRef ActiveApplicationMonitor::latestXcode() const {
  std::lock_guard lock(mutex_);
  return latestXcode_;
}

ActiveApplicationMonitor::RunningApplicationRef ActiveApplicationMonitor::previousApp() const {
  std::lock_guard lock(mutex_);
  return previousApp_;
}

ActiveApplicationMonitor::RunningApplicationRef ActiveApplicationMonitor::activeApplication() const {
  std::lock_guard lock(mutex_);
  return activeApplication_;
}

ActiveApplicationMonitor::RunningApplicationRef ActiveApplicationMonitor::activeXcode() const {
  std::lock_guard lock(mutex_);
  // Test and result use the same locked state, so the application returned is the one that was
  // checked. Null when another application is active, even if `latestXcode` still has one.
  return activeApplication_ && isXcode(*activeApplication_) ? activeApplication_ : nullptr;
}

// A stream just created is not counted until its registration task has run on the main executor.
std::size_t ActiveApplicationMonitor::streamCount() const {
  std::lock_guard lock(mutex_);
  return infoContinuations_.size();
}

}  // namespace tarvix
