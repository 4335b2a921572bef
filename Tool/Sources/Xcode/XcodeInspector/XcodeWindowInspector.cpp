// The window inspectors: construction, the refresh of a workspace window's URLs and the task that
// keeps them fresh.
#include "XcodeInspector/XcodeWindowInspector.h"

#include "AXExtension/AXExtension.h"
#include "Concurrency/ExecutorCheck.h"
#include "XcodeInspector/TaskGroup.h"
#include "XcodeInspector/XcodeInspectorActor.h"

namespace tarvix {

namespace {

using namespace std::chrono_literals;

// A workspace window whose document could not be read at once is tried once more after this.
constexpr auto kLateRetryDelay = 500ms;

// The inspector is taken by value, so the coroutine's own reference keeps it alive until the
// refresh has run. Callers must start this on XcodeInspectorActor, since `refresh()` checks for
// it.
Task<void> refreshOnActor(std::shared_ptr<WorkspaceXcodeWindowInspector> inspector) {
  inspector->refresh();
  co_return;
}

}  // namespace

XcodeWindowInspector::XcodeWindowInspector(AXUIElement uiElement) : uiElement_(std::move(uiElement)) {
  ax::setMessagingTimeout(uiElement_, 2.0F);
}

std::shared_ptr<XcodeWindowInspector> XcodeWindowInspector::make(AXUIElement uiElement) {
  return std::shared_ptr<XcodeWindowInspector>(new XcodeWindowInspector(std::move(uiElement)));
}

// `willChange_` belongs to the base class, so it is already constructed when the three published
// values are given its address.
WorkspaceXcodeWindowInspector::WorkspaceXcodeWindowInspector(RunningApplicationRef app, AXUIElement uiElement)
    : XcodeWindowInspector(std::move(uiElement)),
      app_(std::move(app)),
      documentURL_(placeholderFileURL(), &willChange_),
      workspaceURL_(placeholderFileURL(), &willChange_),
      projectRootURL_(placeholderFileURL(), &willChange_) {}

// The observation task is not cancelled here: it holds the inspector weakly and ends by itself, at
// its next notification or when the notification subject finishes.
WorkspaceXcodeWindowInspector::~WorkspaceXcodeWindowInspector() = default;

std::shared_ptr<WorkspaceXcodeWindowInspector> WorkspaceXcodeWindowInspector::make(
    RunningApplicationRef app, AXUIElement uiElement,
    std::shared_ptr<XcodeAXNotificationSubject> axNotifications) {
  // The observation starts here rather than in the constructor because it needs a weak reference,
  // which exists only once a `shared_ptr` owns the object.
  std::shared_ptr<WorkspaceXcodeWindowInspector> inspector(
      new WorkspaceXcodeWindowInspector(std::move(app), std::move(uiElement)));
  // Only the stream goes into the task: holding the subject would keep it from ever finishing.
  inspector->focusedElementChangedTask_ =
      spawn(sharedPool(), observe(inspector, axNotifications->makeStream()));
  return inspector;
}

void WorkspaceXcodeWindowInspector::refresh() {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  auto self = shared_from_this();
  // The project root is worked out from the values just read, not from the published ones, whose
  // updates may still be queued. If only the document can be read, `workspaceURL_` keeps its old
  // value while the root follows from the document alone.
  const auto document = windowDocumentURL(uiElement());
  // Each post holds `self`, so the inspector outlives the queued assignment. The values are posted
  // separately, so a reader can briefly see a new document beside the previous project root.
  if (document) MainExecutor::shared()->post([self, document] { self->documentURL_.set(*document); });
  const auto workspace = extractWorkspaceURL(uiElement());
  if (workspace) MainExecutor::shared()->post([self, workspace] { self->workspaceURL_.set(*workspace); });
  const auto projectRoot = findProjectRootURL(workspace, document);
  if (projectRoot)
    MainExecutor::shared()->post([self, projectRoot] { self->projectRootURL_.set(*projectRoot); });
}

void WorkspaceXcodeWindowInspector::scheduleRefresh() {
  spawn(XcodeInspectorActor::executor(), refreshOnActor(shared_from_this()));
}

Task<void> WorkspaceXcodeWindowInspector::observe(std::weak_ptr<WorkspaceXcodeWindowInspector> weak,
                                                  ChannelReceiver<XcodeAXNotification> notifications) {
  // The strong reference is moved into the first refresh, leaving only the weak one for the
  // long-running work below.
  if (auto inspector = weak.lock()) {
    co_await runOn(XcodeInspectorActor::executor(), refreshOnActor(std::move(inspector)));
  }
  // The retry runs beside the notification loop, so its 500 ms wait does not hold up refreshes.
  std::vector<Task<void>> activities;
  activities.push_back(retryLate(weak));
  activities.push_back(refreshOnNotifications(weak, std::move(notifications)));
  co_await runConcurrently(sharedPool(), std::move(activities), ChildFailure::ignore);
}

Task<void> WorkspaceXcodeWindowInspector::retryLate(std::weak_ptr<WorkspaceXcodeWindowInspector> weak) {
  co_await sleepFor(kLateRetryDelay);
  auto inspector = weak.lock();
  // A document other than "/" means an earlier refresh has already published one, so no second
  // read is made.
  if (!inspector || inspector->documentURL_.get() != placeholderFileURL()) co_return;
  co_await runOn(XcodeInspectorActor::executor(), refreshOnActor(inspector));
}

Task<void> WorkspaceXcodeWindowInspector::refreshOnNotifications(
    std::weak_ptr<WorkspaceXcodeWindowInspector> weak, ChannelReceiver<XcodeAXNotification> notifications) {
  while (auto notification = co_await notifications.next()) {
    if (notification->kind != XcodeAXNotificationKind::titleChanged &&
        notification->kind != XcodeAXNotificationKind::focusedUIElementChanged) {
      continue;
    }
    // Locked only after the kind filter, so once the inspector is gone, the loop ends at the next
    // title or focus notification; other kinds are skipped before this check.
    auto inspector = weak.lock();
    if (!inspector) co_return;
    co_await checkCancellation();
    co_await yieldNow();
    // Awaiting the refresh keeps this loop's refreshes one at a time: the next notification is
    // taken only after this one finishes.
    co_await runOn(XcodeInspectorActor::executor(), refreshOnActor(std::move(inspector)));
  }
}

}  // namespace tarvix
