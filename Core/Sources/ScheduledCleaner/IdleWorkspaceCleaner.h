// `service::IdleWorkspaceCleaner`: the service's idle cleaner. A sweep removes from the workspace table
// every workspace idle for more than 3600 seconds that no running Xcode window has open, and in the
// others closes every filespace idle for more than 180 seconds whose file name is not among the tab
// titles of its project's windows (or of windows whose workspace Xcode does not name). Sweeps run
// every 600 seconds and whenever an application other than Xcode comes to the front (also at start,
// when one is in front then).
//
// Threading: both tasks and every sweep run on ServiceActor, which has a thread of its own: a sweep
// reads Xcode's windows and tabs through Accessibility synchronously there, never on the shared pool,
// and, awaiting nothing, is never interleaved with other work of the actor. `start()` and
// `terminateSuggestionServices()` may be called from any thread.
#pragma once

#include "Concurrency/Concurrency.h"
#include "NotificationCenter/Notification.h"
#include "Service/ServiceComponents.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvix {

class NSWorkspace;
class XcodeInspector;

namespace service {

class IdleWorkspaceCleaner final : public tarvix::ScheduledCleaner,
                                   public std::enable_shared_from_this<IdleWorkspaceCleaner> {
 public:
  static constexpr std::chrono::seconds sweepPeriod{600};
  static constexpr std::chrono::seconds workspaceIdleLimit{3600};
  static constexpr std::chrono::seconds filespaceIdleLimit{180};

  /// Where the cleaner looks; an unset member takes the process's own.
  struct Environment {
    /// The Xcode model whose running Xcodes' windows and tabs keep workspaces and files.
    std::function<std::shared_ptr<XcodeInspector>()> inspector;
    /// The running applications: which one is frontmost, and their activations.
    std::shared_ptr<tarvix::NSWorkspace> workspace;
  };

  static std::shared_ptr<IdleWorkspaceCleaner> make(Environment environment = {});
  /// Ends both tasks.
  ~IdleWorkspaceCleaner() override;

  /// Starts the periodic task and the frontmost-application task; returns at once.
  void start() override;
  /// One sweep on ServiceActor.
  Task<void> sweep();
  /// The sweep itself; on ServiceActor only.
  void sweepHere();
  /// Awaits `terminate()` of every suggestion service that was made, one after another.
  Task<void> terminateSuggestionServices() override;

 private:
  explicit IdleWorkspaceCleaner(Environment environment);
  static Task<void> sweepPeriodically(std::weak_ptr<IdleWorkspaceCleaner> weak);
  static Task<void> sweepWhenLeavingXcode(std::weak_ptr<IdleWorkspaceCleaner> weak,
                                          std::shared_ptr<tarvix::NSWorkspace> workspace,
                                          ChannelReceiver<Notification> activations);
  static Task<void> sweepOnActor(std::shared_ptr<IdleWorkspaceCleaner> self);

  Environment environment_;
  std::mutex mutex_;
  TaskSet tasks_;
};

}  // namespace service
}  // namespace tarvix
