// The cleaner's two tasks and its sweep over the workspace table.
#include "ScheduledCleaner/IdleWorkspaceCleaner.h"

#include "AppKit/NSWorkspace.h"
#include "Concurrency/ExecutorCheck.h"
#include "Logger/Logger.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XcodeInspector/XcodeInspector.h"

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvix::service {

namespace {

using OpenTabs = std::unordered_map<XcodeWorkspaceIdentifier, std::set<std::string>>;

// Every running Xcode's windows, read now: the union of the tab titles under each identifier.
OpenTabs readOpenTabs(const std::shared_ptr<XcodeInspector>& inspector) {
  // With no inspector the map stays empty, so a sweep judges every workspace and file by age
  // alone.
  OpenTabs tabs;
  if (!inspector) return tabs;
  for (const auto& xcode : inspector->xcodes().get()) {
    // Indexing creates the entry even for a window without tabs, which is enough for its workspace
    // to count as open. Inserting merges, so two Xcodes with A.swift and B.swift under one
    // identifier give both titles.
    for (const auto& [identifier, info] : xcode->liveWorkspaces())
      tabs[identifier].insert(info.tabs.begin(), info.tabs.end());
  }
  return tabs;
}

const std::set<std::string>& tabsUnder(const OpenTabs& tabs, const XcodeWorkspaceIdentifier& identifier) {
  static const std::set<std::string> none;
  const auto found = tabs.find(identifier);
  return found == tabs.end() ? none : found->second;
}

}  // namespace

std::shared_ptr<IdleWorkspaceCleaner> IdleWorkspaceCleaner::make(Environment environment) {
  // The default is a function that each sweep calls, so the shared inspector is looked up then and
  // not here.
  if (!environment.inspector) environment.inspector = [] { return XcodeInspector::shared(); };
  return std::shared_ptr<IdleWorkspaceCleaner>(new IdleWorkspaceCleaner(std::move(environment)));
}

IdleWorkspaceCleaner::IdleWorkspaceCleaner(Environment environment) : environment_(std::move(environment)) {}

// The tasks hold only weak references while they wait, so they do not keep the cleaner alive and
// this can run in the meantime.
IdleWorkspaceCleaner::~IdleWorkspaceCleaner() {
  tasks_.cancelAll();
}

void IdleWorkspaceCleaner::start() {
  auto workspace = environment_.workspace;
  if (!workspace) {
    // A failure here costs only the frontmost-application task; the periodic sweep is still
    // started below.
    try {
      workspace = tarvix::NSWorkspace::shared();
    } catch (const std::exception& error) {
      Logger::service().error(std::string("The idle cleaner cannot follow the frontmost application: ") +
                              error.what());
    }
  }
  std::lock_guard lock(mutex_);
  tasks_.spawn(ServiceActor::executor(), sweepPeriodically(weak_from_this()));
  if (!workspace) return;
  // Subscribed before the frontmost application is read, so that no switch in between is missed.
  auto activations = workspace->notificationCenter().notifications(
      std::string(tarvix::NSWorkspace::didActivateApplicationNotification));
  tasks_.spawn(ServiceActor::executor(),
               sweepWhenLeavingXcode(weak_from_this(), workspace, std::move(activations)));
}

Task<void> IdleWorkspaceCleaner::sweepPeriodically(std::weak_ptr<IdleWorkspaceCleaner> weak) {
  while (true) {
    co_await checkCancellation();
    // The sleep comes first, so this task's first sweep is 600 seconds after start. The strong
    // reference is taken only afterwards and dropped at the end of each round, so the wait never
    // holds the cleaner.
    co_await sleepFor(sweepPeriod);
    auto self = weak.lock();
    if (!self) co_return;
    self->sweepHere();
  }
}

Task<void> IdleWorkspaceCleaner::sweepWhenLeavingXcode(std::weak_ptr<IdleWorkspaceCleaner> weak,
                                                       std::shared_ptr<tarvix::NSWorkspace> workspace,
                                                       ChannelReceiver<Notification> activations) {
  // The application in front now, then one per activation.
  auto frontmost = workspace->frontmostApplication();
  workspace.reset();
  while (true) {
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    if (frontmost && !isXcode(*frontmost)) {
      auto self = weak.lock();
      if (!self) co_return;
      self->sweepHere();
    }
    auto notification = co_await activations.next();
    if (!notification) co_return;
    const auto* application = notification->userInfoValue<std::shared_ptr<RunningApplication>>(
        tarvix::NSWorkspace::applicationUserInfoKey);
    // An activation that carries no application clears the last one, so the next round does not
    // sweep.
    frontmost = application ? *application : nullptr;
  }
}

Task<void> IdleWorkspaceCleaner::sweepOnActor(std::shared_ptr<IdleWorkspaceCleaner> self) {
  self->sweepHere();
  co_return;
}

Task<void> IdleWorkspaceCleaner::sweep() {
  co_await runOn(ServiceActor::executor(), sweepOnActor(shared_from_this()));
}

void IdleWorkspaceCleaner::sweepHere() {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  const auto openTabs = readOpenTabs(environment_.inspector());
  // Read once, so that all ages in a sweep are measured against the same moment.
  const auto now = Clock::current()->wallNow();
  for (const auto& [url, workspace] : Workspace::registry()) {
    // Windows of unknown workspaces do not count here; their titles protect only single files,
    // further down.
    const bool openInXcode = openTabs.contains(XcodeWorkspaceIdentifier::url(url));
    // A workspace idle for exactly 3600 seconds stays; at 3601 it goes, unless it is open.
    if (now - workspace->lastSuggestionUpdateTime > workspaceIdleLimit && !openInXcode) {
      Logger::service().info("Remove idle workspace");
      workspace->closeIdleFilespaces({});
      workspace->sendWorkspaceClosed(url);
      Workspace::removeFromRegistry(url);
      continue;
    }
    // A copy, since the unknown windows' titles are added to it and tabsUnder may return the
    // shared empty set.
    std::set<std::string> tabs = tabsUnder(openTabs, XcodeWorkspaceIdentifier::url(url));
    const auto& unknown = tabsUnder(openTabs, XcodeWorkspaceIdentifier::unknown());
    tabs.insert(unknown.begin(), unknown.end());
    // This loop only logs. A file named by a tab is skipped, and so is one updated at most 180
    // seconds ago, provided the workspace still finds a filespace under its URL. The call after
    // the loop does the closing.
    for (const auto& filespace : workspace->filespaces()) {
      if (tabs.contains(filespace->fileURL().filename().string())) continue;
      if (workspace->filespace(filespace->fileURL()) &&
          now - filespace->lastSuggestionUpdateTime <= filespaceIdleLimit)
        continue;
      Logger::service().info("Remove idle filespace");
    }
    workspace->closeIdleFilespaces(std::vector<std::string>(tabs.begin(), tabs.end()));
  }
}

Task<void> IdleWorkspaceCleaner::terminateSuggestionServices() {
  return Workspace::terminateSuggestionServices();
}

}  // namespace tarvix::service
