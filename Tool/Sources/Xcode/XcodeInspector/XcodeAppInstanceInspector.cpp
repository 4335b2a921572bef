// One running Xcode: its focused window, notification loop, workspaces, completion panel, live
// reads and version.
#include "XcodeInspector/XcodeAppInstanceInspector.h"

#include "AXExtension/AXExtension.h"
#include "AXNotificationStream/AXNotificationStream.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/FileURL.h"
#include "Foundation/PropertyList.h"
#include "XcodeInspector/XcodeInspectorActor.h"

namespace tarvix {

namespace {

using namespace std::chrono_literals;

// Follows one Xcode process by turning its raw Accessibility events into typed notifications and
// published values. A start task classifies the focused window, then starts a loop that sends each
// known event to subscribers before acting on it: a new focused window is classified, a completion
// panel is shown or cleared, and bursts of focus changes lead to one delayed workspace refresh.
// Reads happen on the calling thread or the actor, while results are posted to the main executor,
// so a value just read is not yet the published one. The live reads bypass the published values
// and ask Xcode directly.
constexpr std::string_view kWorkspaceWindowIdentifier = "Xcode.WorkspaceWindow";
constexpr std::string_view kCompletionTableIdentifier = "_XC_COMPLETION_TABLE_";
// A focused window that was not a workspace window at start-up is looked at once more after this.
constexpr auto kStartUpReclassifyDelay = 3s;
// Bursts of focus changes and deactivations cause one workspace refresh, this long after the last.
constexpr auto kWorkspaceRefreshDelay = 2s;

// The event may concern the table itself or the element around it, so both are accepted.
bool isCompletionPanel(const AXUIElement& element) {
  if (ax::identifier(element) == kCompletionTableIdentifier) return true;
  return ax::child(element, {.identifier = std::string(kCompletionTableIdentifier)}).has_value();
}

std::vector<std::string> observedNotificationNames() {
  return {std::begin(xcodeAXNotificationNames), std::end(xcodeAXNotificationNames)};
}

// Run on the main executor. The panel is published before the notification is sent, so a
// subscriber that reacts to it already finds the panel set.
Task<void> showCompletionPanel(std::shared_ptr<XcodeAppInstanceInspector> inspector, AXUIElement panel) {
  inspector->completionPanel().set(panel);
  ax::setMessagingTimeout(panel, 1.0F);
  inspector->axNotifications()->send({XcodeAXNotificationKind::xcodeCompletionPanelChanged, panel});
  co_return;
}

// Same order as when showing: the value is emptied first, then subscribers are told, with the
// destroyed element as the one concerned.
Task<void> clearCompletionPanel(std::shared_ptr<XcodeAppInstanceInspector> inspector, AXUIElement destroyed) {
  inspector->completionPanel().set(std::nullopt);
  inspector->axNotifications()->send({XcodeAXNotificationKind::xcodeCompletionPanelChanged, destroyed});
  co_return;
}

// A window's URL published on the main executor, the placeholder "/" dropped.
template <class Target>
Subscription follow(Published<FileURL>& source, std::weak_ptr<XcodeAppInstanceInspector> weak,
                    Target target) {
  // The callback holds the inspector weakly, so a subscription does not keep it alive. `target` is
  // the accessor of the published value to write, which lets one function serve all three URLs.
  return source.subscribe(MainExecutor::shared(), [weak, target](const FileURL& url) {
    if (url == placeholderFileURL()) return;
    if (auto inspector = weak.lock()) ((*inspector).*target)().set(url);
  });
}

}  // namespace

std::shared_ptr<XcodeAppInstanceInspector> XcodeAppInstanceInspector::make(
    RunningApplicationRef runningApplication) {
  // The object must be owned by a shared pointer before `start` runs, because the observing
  // methods call `shared_from_this()`.
  std::shared_ptr<XcodeAppInstanceInspector> inspector(
      new XcodeAppInstanceInspector(std::move(runningApplication)));
  spawn(XcodeInspectorActor::executor(), start(inspector));
  return inspector;
}

// The published values are all given the same `willChange_`, so an observer of the whole inspector
// can watch one place.
XcodeAppInstanceInspector::XcodeAppInstanceInspector(RunningApplicationRef runningApplication)
    : AppInstanceInspector(std::move(runningApplication)),
      focusedWindow_(nullptr, &willChange_),
      documentURL_(std::nullopt, &willChange_),
      workspaceURL_(std::nullopt, &willChange_),
      projectRootURL_(std::nullopt, &willChange_),
      workspaces_({}, &willChange_),
      completionPanel_(std::nullopt, &willChange_),
      axNotifications_(XcodeAXNotificationSubject::make()) {}

XcodeAppInstanceInspector::~XcodeAppInstanceInspector() {
  axNotifications_->finish();
  longRunningTasks_.cancelAll();
}

std::shared_ptr<XcodeAppInstanceInspector> XcodeAppInstanceInspector::self() {
  return std::static_pointer_cast<XcodeAppInstanceInspector>(shared_from_this());
}

// Holds the inspector for its whole run, as the creation task does.
Task<void> XcodeAppInstanceInspector::start(std::shared_ptr<XcodeAppInstanceInspector> inspector) {
  // The window is classified before the notification loop exists; later changes of focus arrive
  // through the loop.
  inspector->observeFocusedWindow();
  inspector->observeAXNotifications();
  co_await sleepFor(kStartUpReclassifyDelay);
  // The cast gives null both for no window and for a window of another kind, so either case is
  // looked at again. A workspace window is left alone, which keeps its inspector and
  // subscriptions.
  if (!std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(inspector->focusedWindow_.get())) {
    inspector->observeFocusedWindow();
  }
}

// MARK: Focused window

void XcodeAppInstanceInspector::observeFocusedWindow() {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  auto self = this->self();
  const auto window = ax::focusedWindow(appElement());
  // Without a focused window the published window becomes null, but the document, workspace and
  // project-root URLs keep their last values.
  if (!window) {
    MainExecutor::shared()->post([self] { self->focusedWindow_.set(nullptr); });
    return;
  }
  // Any other window, such as a settings window, is published as a plain window inspector. The
  // three URLs are not touched here either.
  if (ax::identifier(*window) != kWorkspaceWindowIdentifier) {
    auto inspector = XcodeWindowInspector::make(*window);
    MainExecutor::shared()->post([self, inspector] { self->focusedWindow_.set(inspector); });
    return;
  }

  auto inspector = WorkspaceXcodeWindowInspector::make(runningApplication(), *window, axNotifications_);
  // Subscriptions to the previous workspace window go before the new ones are made; otherwise the
  // old window could still write its URLs over those of the new one.
  focusedWindowObservations_.clear();
  // Copied as they are, the placeholder included: the window may not have read them yet.
  MainExecutor::shared()->post([self, inspector] {
    self->focusedWindow_.set(inspector);
    self->documentURL_.set(inspector->documentURL().get());
    self->workspaceURL_.set(inspector->workspaceURL().get());
    self->projectRootURL_.set(inspector->projectRootURL().get());
  });
  std::weak_ptr<XcodeAppInstanceInspector> weak = self;
  focusedWindowObservations_.push_back(
      follow(inspector->documentURL(), weak, &XcodeAppInstanceInspector::documentURL));
  focusedWindowObservations_.push_back(
      follow(inspector->workspaceURL(), weak, &XcodeAppInstanceInspector::workspaceURL));
  focusedWindowObservations_.push_back(
      follow(inspector->projectRootURL(), weak, &XcodeAppInstanceInspector::projectRootURL));
}

void XcodeAppInstanceInspector::refresh() {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  // A workspace window already followed is refreshed in place, which keeps its inspector. Anything
  // else, null included, is classified from the start.
  if (auto window = std::dynamic_pointer_cast<WorkspaceXcodeWindowInspector>(focusedWindow_.get())) {
    window->scheduleRefresh();
    return;
  }
  observeFocusedWindow();
}

// MARK: Notifications

void XcodeAppInstanceInspector::observeAXNotifications() {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  // A second call replaces the running loop. With two loops alive, subscribers would get each
  // notification twice.
  longRunningTasks_.cancelAll();
  auto stream = AXNotificationStream::make(processIdentifier(), std::nullopt, observedNotificationNames());
  // The loop is given a strong pointer that converts to its weak parameter, so the running loop
  // does not keep the inspector alive.
  longRunningTasks_.spawn(XcodeInspectorActor::executor(), handleNotifications(self(), std::move(stream)));
  updateWorkspaceInfo();
}

Task<void> XcodeAppInstanceInspector::handleNotifications(std::weak_ptr<XcodeAppInstanceInspector> weak,
                                                          std::shared_ptr<AXNotificationStream> stream) {
  TaskHandle<void> pendingRefresh;
  while (auto event = co_await stream->next()) {
    const bool cancelled = co_await isCancelled();
    if (cancelled) break;
    // Locked anew for each event and released at the end of the pass, so that waiting for the next
    // event does not hold the inspector. Once it is gone, the loop ends.
    auto inspector = weak.lock();
    if (!inspector) break;
    co_await yieldNow();
    const auto kind = xcodeAXNotificationKind(event->name);
    // A name outside the table has no kind and is passed over without reaching subscribers.
    if (!kind) continue;
    const XcodeAXNotification notification{*kind, event->element};
    // Every known notification goes out before the inspector's own handling.
    inspector->axNotifications_->send(notification);
    switch (*kind) {
      case XcodeAXNotificationKind::applicationDeactivated:
      case XcodeAXNotificationKind::focusedUIElementChanged:
        // Each such event restarts the wait. A deactivation at 0 s and a focus change at 1.5 s
        // lead to one refresh at about 3.5 s, not two.
        pendingRefresh.cancel();
        pendingRefresh = spawn(XcodeInspectorActor::executor(), refreshWorkspacesLater(weak));
        break;
      case XcodeAXNotificationKind::focusedWindowChanged:
        inspector->observeFocusedWindow();
        break;
      case XcodeAXNotificationKind::created:
      case XcodeAXNotificationKind::uiElementDestroyed:
        // Awaited rather than spawned, so the panel's state has settled before the next event is
        // handled. A panel created and destroyed in quick succession is thus shown first and
        // cleared second.
        co_await checkCompletionPanel(std::move(inspector), notification);
        break;
      default:
        break;
    }
  }
}

Task<void> XcodeAppInstanceInspector::refreshWorkspacesLater(std::weak_ptr<XcodeAppInstanceInspector> weak) {
  co_await sleepFor(kWorkspaceRefreshDelay);
  // A newer event may have cancelled this task during its sleep; the check comes before the costly
  // read of the windows.
  co_await checkCancellation();
  if (auto inspector = weak.lock()) inspector->updateWorkspaceInfo();
}

Task<void> XcodeAppInstanceInspector::checkCompletionPanel(
    std::shared_ptr<XcodeAppInstanceInspector> inspector, XcodeAXNotification notification) {
  const auto& element = notification.element;
  if (notification.kind == XcodeAXNotificationKind::created) {
    // Most created elements are not the panel, so they end here without a hop to the main
    // executor.
    if (!isCompletionPanel(element)) co_return;
    co_await runOn(MainExecutor::shared(), showCompletionPanel(inspector, element));
    co_return;
  }
  // A destroyed panel can often no longer be read; the one held is known all the same.
  const auto held = inspector->completionPanel_.get();
  // An empty `held` differs from any element, so with no panel held the element's own identifier
  // decides. When the destroyed element is the one held, it is not read at all.
  if (held != element && !isCompletionPanel(element)) co_return;
  co_await runOn(MainExecutor::shared(), clearCompletionPanel(inspector, element));
}

// MARK: Workspaces

void XcodeAppInstanceInspector::updateWorkspaceInfo() {
  // The merge starts from the published map, but also updates the info of objects in that map at
  // once. Only the set of entries waits for the main executor.
  auto merged = mergeWorkspaces(workspaces_.get(), readWorkspaces(processIdentifier()));
  auto self = this->self();
  MainExecutor::shared()->post([self, merged = std::move(merged)] { self->workspaces_.set(merged); });
}

std::unordered_map<XcodeWorkspaceIdentifier, XcodeWorkspaceInfo> XcodeAppInstanceInspector::liveWorkspaces() {
  updateWorkspaceInfo();
  std::unordered_map<XcodeWorkspaceIdentifier, XcodeWorkspaceInfo> infos;
  // Windows already held show their new tabs here, since the merge wrote into these same shared
  // objects. Windows added or dropped by the merge appear in a later call, once the new map is
  // published.
  for (const auto& [identifier, workspace] : workspaces_.get()) infos.emplace(identifier, workspace->info());
  return infos;
}

// MARK: Live reads

std::optional<std::vector<AXAttributeValue>> XcodeAppInstanceInspector::liveWorkspaceWindow(
    std::vector<std::string> attributes) const {
  auto window = ax::focusedWindow(appElement());
  if (!window) return std::nullopt;
  // A window's several attributes cross in one round trip; one that cannot be read holds its error.
  attributes.insert(attributes.begin(), "AXIdentifier");
  auto values = window->copyMultipleAttributeValues(attributes);
  // A failed call and a window of another kind both give none. `front()` is valid because at least
  // the identifier was asked for.
  if (!values || ax::valueAs<std::string>(values->front()) != kWorkspaceWindowIdentifier) return std::nullopt;
  auto read = std::move(values).value();
  read.erase(read.begin());
  return read;
}

namespace {

std::optional<FileURL> documentIn(const AXAttributeValue& value) {
  return windowDocumentURL(ax::valueAs<std::string>(value));
}

// Children that could not be read count as an empty list, so the lookup simply has nothing to
// search.
std::optional<FileURL> workspaceIn(const AXAttributeValue& value) {
  return WorkspaceXcodeWindowInspector::extractWorkspaceURL(
      ax::valueAs<std::vector<AXUIElement>>(value).value_or(std::vector<AXUIElement>{}));
}

}  // namespace

std::optional<FileURL> XcodeAppInstanceInspector::liveDocumentURL() const {
  auto read = liveWorkspaceWindow({"AXDocument"});
  return read ? documentIn(read->at(0)) : std::nullopt;
}

std::optional<FileURL> XcodeAppInstanceInspector::liveWorkspaceURL() const {
  auto read = liveWorkspaceWindow({"AXChildren"});
  return read ? workspaceIn(read->at(0)) : std::nullopt;
}

std::optional<FileURL> XcodeAppInstanceInspector::liveProjectRootURL() const {
  // Both attributes are asked for together, so the root is worked out from a workspace and a
  // document of the same window, even if focus moves meanwhile.
  auto read = liveWorkspaceWindow({"AXChildren", "AXDocument"});
  if (!read) return std::nullopt;
  return WorkspaceXcodeWindowInspector::findProjectRootURL(workspaceIn(read->at(0)), documentIn(read->at(1)));
}

// MARK: Version

std::optional<std::string> XcodeAppInstanceInspector::version() {
  // The lock covers the file read too, so callers on different threads do not read the file at the
  // same time and the cached string is not written while another reads it.
  std::lock_guard lock(versionMutex_);
  if (version_) return version_;
  const auto bundle = bundleURL() ? pathOfFileURL(*bundleURL()) : std::nullopt;
  if (!bundle) return std::nullopt;
  try {
    const auto plist = PropertyList::readFile(*bundle / "Contents" / "version.plist");
    const auto* entry = plist.find("CFBundleShortVersionString");
    // A missing entry or one that is not a string leaves the cache empty, as an unreadable file
    // does, so the next call tries again.
    if (const auto* text = entry ? entry->get<std::string>() : nullptr) version_ = *text;
  } catch (const PropertyListError&) {
    // An unreadable file gives no version; the next call reads it again.
  }
  return version_;
}

}  // namespace tarvix
