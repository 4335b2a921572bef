// The Xcode model: start-up, the application watchers, the switch to an active Xcode, the focused
// element and editor, the live reads and the focused editor's snapshot.
#include "XcodeInspector/XcodeInspector.h"

#include "AXExtension/AXExtension.h"
#include "AppKit/RunningApplication.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/Bundle.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/AXStatusReporting.h"
#include "XcodeInspector/TaskGroup.h"

namespace tarvix {

namespace {

// Keeps one picture of the Xcodes running on this Mac and of the one in use. Watchers on a shared
// pool wait for application notifications and spawn the resulting state changes onto
// XcodeInspectorActor, which keeps those changes in one place. Switching to an Xcode stops
// following the previous one, copies the new one's current values and then mirrors its later ones.
// The live reads ask the latest active Xcode first and fall back to the mirrored values, and the
// editor snapshot is built from both.
bool flag(FeatureFlag (UserDefaultPreferenceKeys::*key)() const) {
  return value(*sharedUserDefaults(), key);
}

std::shared_ptr<XcodeAppInstanceInspector> firstActive(
    const std::vector<std::shared_ptr<XcodeAppInstanceInspector>>& xcodes) {
  for (const auto& xcode : xcodes) {
    // An application object can outlive its process, so a terminated one is passed over even if it
    // still says it is active.
    if (!xcode->runningApplication()->isTerminated() && xcode->runningApplication()->isActive()) return xcode;
  }
  return nullptr;
}

RunningApplicationRef applicationOf(const Notification& notification) {
  // Null when the notification carries no application under this key; the watchers skip such a
  // notification.
  const auto* application =
      notification.userInfoValue<RunningApplicationRef>(NSWorkspace::applicationUserInfoKey);
  return application ? *application : nullptr;
}

std::string fileURLString(const FileURL& url) {
  std::error_code error;
  // The overload with an error code does not throw: a path that is missing or cannot be read
  // counts as not being a directory.
  return fileURL(url, std::filesystem::is_directory(url, error));
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<XcodeInspector>& sharedOverride() {
  static std::shared_ptr<XcodeInspector> inspector;
  return inspector;
}

}  // namespace

// Taken off as a leading prefix that ends at a path-component boundary, never wherever it occurs: a
// root of /Users/a/App leaves /Users/a/AppTests/x.m whole, and a root of "/" leaves every path whole.
std::string relativePath(const FileURL& document, const FileURL& projectRoot) {
  const auto path = document.string();
  const auto root = projectRoot.string();
  // An empty root, a root of "/" and a document outside the project all give the full path back.
  if (root.empty() || root == "/" || !path.starts_with(root)) return path;
  if (path.size() > root.size() && path[root.size()] != '/') return path;
  // The slash after the root stays: /Users/a/App/Sources/x.m under /Users/a/App gives
  // "/Sources/x.m". A document equal to the root gives an empty string.
  return path.substr(root.size());
}

// MARK: Creation

std::shared_ptr<XcodeInspector> XcodeInspector::shared() {
  {
    // The override is checked on every call, and before the real inspector is made, so a test that
    // sets one first does not start the real one. The lock is released before `make` runs.
    std::lock_guard lock(sharedMutex());
    if (auto inspector = sharedOverride()) return inspector;
  }
  // Made once, on the first call that finds no override, and kept on the heap without being
  // deleted, so no destructor runs for this pointer at process exit.
  static const auto* inspector = new std::shared_ptr<XcodeInspector>(make(NSWorkspace::shared()));
  return *inspector;
}

void XcodeInspector::setSharedForTesting(std::shared_ptr<XcodeInspector> inspector) {
  std::lock_guard lock(sharedMutex());
  // Passing null takes the override away, and `shared()` goes back to the real inspector.
  sharedOverride() = std::move(inspector);
}

std::shared_ptr<XcodeInspector> XcodeInspector::make(std::shared_ptr<NSWorkspace> workspace) {
  std::shared_ptr<XcodeInspector> inspector(new XcodeInspector(std::move(workspace)));
  // Needs the finished shared pointer, so it cannot be done in the constructor, which starts with
  // an empty weak one. It is set before the start task is spawned, so that task finds it ready.
  inspector->safe_ = Safe(inspector);
  spawn(XcodeInspectorActor::executor(), start(inspector));
  return inspector;
}

XcodeInspector::XcodeInspector(std::shared_ptr<NSWorkspace> workspace)
    : workspace_(std::move(workspace)),
      safe_(std::weak_ptr<XcodeInspector>()),
      activeApplication_(nullptr, &willChange_),
      previousActiveApplication_(nullptr, &willChange_),
      activeXcode_(nullptr, &willChange_),
      latestActiveXcode_(nullptr, &willChange_),
      xcodes_({}, &willChange_),
      activeProjectRootURL_(std::nullopt, &willChange_),
      activeDocumentURL_(std::nullopt, &willChange_),
      activeWorkspaceURL_(std::nullopt, &willChange_),
      focusedWindow_(nullptr, &willChange_),
      focusedEditor_(nullptr, &willChange_),
      focusedElement_(std::nullopt, &willChange_),
      completionPanel_(std::nullopt, &willChange_),
      lastRecovery_(Clock::current()->now()) {
  // Applies to the whole process. Single elements get shorter limits elsewhere: 2 seconds for the
  // application element when focus is read, 1 second for a completion panel.
  ax::setGlobalMessagingTimeout(3.0F);
}

XcodeInspector::~XcodeInspector() {
  appChangeObservations_.cancelAll();
  activeXcodeObservations_.cancelAll();
}

// MARK: Start and the application watchers

Task<void> XcodeInspector::start(std::shared_ptr<XcodeInspector> self) {
  const auto applications = self->workspace_->runningApplications();
  std::vector<std::shared_ptr<XcodeAppInstanceInspector>> xcodes;
  for (const auto& application : applications) {
    if (isXcode(*application)) xcodes.push_back(XcodeAppInstanceInspector::make(application));
  }
  self->xcodes_.set(xcodes);
  const auto active = firstActive(xcodes);
  // With no Xcode in front, the first one running stands in as the latest, so live reads have
  // something to ask. It is null when no Xcode runs.
  self->latestActiveXcode_.set(active ? active : (xcodes.empty() ? nullptr : xcodes.front()));
  std::shared_ptr<AppInstanceInspector> frontmost = active;
  // An active Xcode is already the frontmost application. Otherwise the first active application,
  // if there is one, gets a plain inspector.
  if (!frontmost) {
    for (const auto& application : applications) {
      if (!application->isActive()) continue;
      frontmost = AppInstanceInspector::make(application);
      break;
    }
  }
  self->activeApplication_.set(frontmost);

  // The notifications are followed from here on, so that none between the start and the watchers
  // running is missed.
  std::vector<Task<void>> watchers;
  auto& notifications = self->workspace_->notificationCenter();
  watchers.push_back(
      watchActivations(self, notifications.notifications(NSWorkspace::didActivateApplicationNotification)));
  watchers.push_back(
      watchTerminations(self, notifications.notifications(NSWorkspace::didTerminateApplicationNotification)));
  // Read once at start, so turning the setting on later does not add the timer to watchers already
  // running.
  if (flag(&UserDefaultPreferenceKeys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioning)) {
    watchers.push_back(checkOnTimer(self));
  }
  watchers.push_back(listenForMalfunctions(
      self, NotificationCenter::defaultCenter().notifications(kAccessibilityAPIMalfunctioning)));
  // A separate task in a set that the destructor cancels; `start` itself holds the inspector
  // strongly and must end soon.
  self->appChangeObservations_.spawn(XcodeInspectorActor::executor(),
                                     watch(self, active, std::move(watchers)));
  co_return;
}

Task<void> XcodeInspector::watch(std::weak_ptr<XcodeInspector> weak,
                                 std::shared_ptr<XcodeAppInstanceInspector> active,
                                 std::vector<Task<void>> watchers) {
  {
    // The strong pointer lives in this block alone. If it were still held during the wait below,
    // the inspector could not be released while its watchers run.
    auto self = weak.lock();
    if (!self) co_return;
    // Done before the watchers run, so an activation that arrived in between is handled after the
    // initial switch and wins over it.
    if (active) self->switchActiveXcode(active);
  }
  // The watchers run on the shared pool, not on the actor, so they leave changes of state to tasks
  // they spawn there.
  co_await runConcurrently(sharedPool(), std::move(watchers), ChildFailure::ignore);
}

Task<void> XcodeInspector::watchActivations(std::weak_ptr<XcodeInspector> weak,
                                            ChannelReceiver<Notification> activations) {
  while (auto notification = co_await activations.next()) {
    // Locked after a notification has arrived, not before the wait, so an idle watcher does not
    // keep the inspector alive.
    auto self = weak.lock();
    if (!self) co_return;
    auto application = applicationOf(*notification);
    if (!application) continue;
    if (isXcode(*application)) {
      spawn(XcodeInspectorActor::executor(), activateXcode(self, std::move(application)));
    } else {
      spawn(XcodeInspectorActor::executor(),
            activateOther(self, AppInstanceInspector::make(std::move(application))));
    }
  }
}

Task<void> XcodeInspector::activateXcode(std::shared_ptr<XcodeInspector> self,
                                         RunningApplicationRef application) {
  const auto pid = application->processIdentifier();
  auto xcodes = self->xcodes_.get();
  for (const auto& xcode : xcodes) {
    // Both conditions matter: a process identifier can be used again after its process ends, and a
    // terminated entry must not be taken for the new Xcode.
    if (xcode->processIdentifier() == pid && !xcode->runningApplication()->isTerminated()) {
      self->switchActiveXcode(xcode);
      co_return;
    }
  }
  auto xcode = XcodeAppInstanceInspector::make(std::move(application));
  // The list is published with the new Xcode in it before the switch, so an observer of the active
  // Xcode finds it in `xcodes` too.
  xcodes.push_back(xcode);
  self->xcodes_.set(std::move(xcodes));
  self->switchActiveXcode(xcode);
}

Task<void> XcodeInspector::activateOther(std::shared_ptr<XcodeInspector> self,
                                         std::shared_ptr<AppInstanceInspector> other) {
  // The current application is saved before it is replaced; in the other order both values would
  // name the new one.
  self->previousActiveApplication_.set(self->activeApplication_.get());
  self->activeApplication_.set(std::move(other));
  co_return;
}

Task<void> XcodeInspector::watchTerminations(std::weak_ptr<XcodeInspector> weak,
                                             ChannelReceiver<Notification> terminations) {
  while (auto notification = co_await terminations.next()) {
    auto self = weak.lock();
    if (!self) co_return;
    const auto application = applicationOf(*notification);
    // Other applications are not kept in a list, so their end needs no handling.
    if (!application || !isXcode(*application)) continue;
    spawn(XcodeInspectorActor::executor(), forgetXcode(self, application->processIdentifier()));
  }
}

Task<void> XcodeInspector::forgetXcode(std::shared_ptr<XcodeInspector> self, pid_t processIdentifier) {
  auto xcodes = self->xcodes_.get();
  std::erase_if(xcodes, [processIdentifier](const auto& xcode) {
    // Entries whose application has already ended go as well, whatever their process identifier,
    // which also clears out any whose own notification was not seen.
    return xcode->processIdentifier() == processIdentifier || xcode->runningApplication()->isTerminated();
  });
  self->xcodes_.set(xcodes);
  // The latest Xcode is cleared only when it is the one that ended. With another still running but
  // not in front, live reads then have no Xcode to ask and return the mirrored values.
  if (auto latest = self->latestActiveXcode_.get();
      latest && latest->runningApplication()->processIdentifier() == processIdentifier) {
    self->latestActiveXcode_.set(nullptr);
  }
  // When a second Xcode is already in front, it takes over here without waiting for an activation
  // notification.
  if (auto active = firstActive(xcodes)) self->switchActiveXcode(active);
  co_return;
}

// MARK: The switch

void XcodeInspector::switchActiveXcode(const std::shared_ptr<XcodeAppInstanceInspector>& xcode) {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  previousActiveApplication_.set(activeApplication_.get());
  activeApplication_.set(xcode);
  // Asks the Xcode to read its window again. Its results are published later on the main executor,
  // so the copies below may still be the old values; the subscriptions made in `mirror` bring the
  // new ones.
  xcode->refresh();

  // The previous Xcode's tasks and subscriptions are stopped before any mirrored value changes, so
  // that it does not go on writing over the values of the new one.
  activeXcodeObservations_.cancelAll();
  activeXcodeCancellable_.clear();

  activeXcode_.set(xcode);
  latestActiveXcode_.set(xcode);
  // Copied at once, so that the mirrored values do not go on describing the previous Xcode until
  // the new one next changes.
  activeDocumentURL_.set(xcode->documentURL().get());
  focusedWindow_.set(xcode->focusedWindow().get());
  completionPanel_.set(xcode->completionPanel().get());
  activeProjectRootURL_.set(xcode->projectRootURL().get());
  activeWorkspaceURL_.set(xcode->workspaceURL().get());

  // Read directly, since the focus loop spawned below reacts to changes and would not report an
  // element that already has the focus.
  updateFocusedElement(xcode);
  std::weak_ptr<XcodeInspector> weak = weak_from_this();
  activeXcodeObservations_.spawn(XcodeInspectorActor::executor(),
                                 followFocus(weak, xcode, xcode->axNotifications()->makeStream()));
  if (flag(&UserDefaultPreferenceKeys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioning)) {
    // Unlike the timer, which is decided at start, this setting is read at each switch, so a
    // change takes effect with the next one.
    activeXcodeObservations_.spawn(XcodeInspectorActor::executor(), watchDestroyedElements(weak, xcode));
    checkAccessibilityHealth("Reactivate Xcode");
  }
  mirror(xcode);
}

// The active Xcode's values, followed on the actor while it stays the active one.
void XcodeInspector::mirror(const std::shared_ptr<XcodeAppInstanceInspector>& xcode) {
  const auto& actor = XcodeInspectorActor::executor();
  std::weak_ptr<XcodeInspector> weak = weak_from_this();
  // Builds a callback from the accessor of a published value, which serves all five subscriptions
  // despite their different value types. The inspector is held weakly, since it owns the
  // subscriptions itself.
  auto assign = [weak](auto target) {
    return [weak, target](const auto& value) {
      if (auto self = weak.lock()) ((*self).*target)().set(value);
    };
  };
  activeXcodeCancellable_.push_back(
      xcode->completionPanel().subscribe(actor, assign(&XcodeInspector::completionPanel)));
  activeXcodeCancellable_.push_back(
      xcode->documentURL().subscribe(actor, assign(&XcodeInspector::activeDocumentURL)));
  activeXcodeCancellable_.push_back(
      xcode->workspaceURL().subscribe(actor, assign(&XcodeInspector::activeWorkspaceURL)));
  activeXcodeCancellable_.push_back(
      xcode->projectRootURL().subscribe(actor, assign(&XcodeInspector::activeProjectRootURL)));
  activeXcodeCancellable_.push_back(
      xcode->focusedWindow().subscribe(actor, assign(&XcodeInspector::focusedWindow)));
}

Task<void> XcodeInspector::followFocus(std::weak_ptr<XcodeInspector> weak,
                                       std::shared_ptr<XcodeAppInstanceInspector> xcode,
                                       ChannelReceiver<XcodeAXNotification> notifications) {
  while (auto notification = co_await notifications.next()) {
    if (notification->kind != XcodeAXNotificationKind::focusedUIElementChanged) continue;
    // A switch to another Xcode may have cancelled this task while it waited; without the check a
    // late notification could put the old Xcode's focus back.
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) co_return;
    self->updateFocusedElement(xcode);
  }
}

void XcodeInspector::updateFocusedElement(const std::shared_ptr<XcodeAppInstanceInspector>& xcode) {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  auto application = AXUIElementCreateApplication(xcode->runningApplication()->processIdentifier());
  // Shorter than the global limit, because this read blocks the actor and runs at each change of
  // focus.
  ax::setMessagingTimeout(application, 2.0F);
  std::optional<AXUIElement> element;
  try {
    element = ax::copyValue<AXUIElement>(application, "AXFocusedUIElement");
    reportAXStatus(ObservedAXStatus::granted);
  } catch (const AXErrorException& error) {
    // Only a disabled API says that permission is missing. Other errors, such as a timeout or no
    // focused element, report no status and leave the element empty.
    if (error.error() == AXError::apiDisabled) reportAXStatus(ObservedAXStatus::notGranted);
  }
  focusedElement_.set(element);

  std::shared_ptr<SourceEditor> editor;
  if (element) {
    auto editorElement =
        ax::isSourceEditor(*element) ? element : ax::firstParent(*element, ax::isSourceEditor);
    if (editorElement) editor = SourceEditor::make(xcode->runningApplication(), *editorElement);
  }
  // Set to null when the focus is outside a source editor or could not be read, so an editor left
  // behind is not taken for the focused one.
  focusedEditor_.set(std::move(editor));
}

// MARK: Live reads and the editor's snapshot

std::optional<FileURL> XcodeInspector::liveDocumentURL() {
  // The latest Xcode is asked rather than the active one, and it blocks the calling thread while
  // it answers. When it gives no URL, for instance because a settings window has the focus, the
  // mirrored value is returned.
  auto latest = latestActiveXcode_.get();
  auto url = latest ? latest->liveDocumentURL() : std::nullopt;
  return url ? url : activeDocumentURL_.get();
}

std::optional<FileURL> XcodeInspector::liveWorkspaceURL() {
  auto latest = latestActiveXcode_.get();
  auto url = latest ? latest->liveWorkspaceURL() : std::nullopt;
  return url ? url : activeWorkspaceURL_.get();
}

std::optional<FileURL> XcodeInspector::liveProjectRootURL() {
  auto latest = latestActiveXcode_.get();
  // Worked out from the window's current children and document; the mirrored root steps in when no
  // workspace window has the focus or no root is found.
  auto url = latest ? latest->liveProjectRootURL() : std::nullopt;
  return url ? url : activeProjectRootURL_.get();
}

Task<std::optional<EditorInformation>> XcodeInspector::getFocusedEditorContent() {
  // The task gets a strong pointer, so the inspector stays alive until the snapshot is done, even
  // if the caller lets go of it.
  return snapshotOnActor(shared_from_this());
}

Task<std::optional<EditorInformation>> XcodeInspector::snapshotOnActor(std::shared_ptr<XcodeInspector> self) {
  // Moves the work to the actor, where the focused editor is written, so a switch does not change
  // it halfway through the snapshot.
  co_return co_await runOn(XcodeInspectorActor::executor(), snapshot(std::move(self)));
}

Task<std::optional<EditorInformation>> XcodeInspector::snapshot(std::shared_ptr<XcodeInspector> self) {
  const auto document = self->liveDocumentURL();
  const auto workspace = self->liveWorkspaceURL();
  const auto projectRoot = self->activeProjectRootURL_.get();
  // The three URLs are required, and missing any of them gives none. The editor is optional:
  // without one the result still has its URLs, relative path and language.
  if (!document || !workspace || !projectRoot) co_return std::nullopt;

  EditorInformation information;
  if (auto editor = self->focusedEditor_.get())
    information.editorContent = editor->getLatestEvaluatedContent();
  // With several selections the first one gives the selected code and lines. With none, both
  // fields keep their default values.
  if (information.editorContent && !information.editorContent->selections.empty()) {
    auto code = EditorInformation::code(information.editorContent->lines,
                                        information.editorContent->selections.front(), false);
    information.selectedContent = std::move(code.code);
    information.selectedLines = std::move(code.lines);
  }
  information.documentURL = fileURLString(*document);
  information.workspaceURL = fileURLString(*workspace);
  information.projectRootURL = fileURLString(*projectRoot);
  // Uses the plain paths, not the URL strings above, because the root is compared as a path
  // prefix.
  information.relativePath = relativePath(*document, *projectRoot);
  information.language = languageIdentifierFromFileURL(document->string());
  co_return information;
}

}  // namespace tarvix
