// `XcodeAppInstanceInspector`: one running Xcode followed through Accessibility: its focused window
// with that window's document, workspace and project-root URLs, its open workspace windows and their
// tabs, its code-completion panel, and its application-level notifications fanned out as typed
// values to any number of subscribers.
//
// Accessibility is read, and notifications handled, on XcodeInspectorActor; every published value
// is written on the main executor, so readers elsewhere may see a value a little behind the last
// read. Releasing the inspector finishes `axNotifications` and stops its notification loop.
#pragma once

#include "Observation/Observation.h"
#include "XcodeInspector/AppInstanceInspector.h"
#include "XcodeInspector/WorkspaceWindows.h"
#include "XcodeInspector/XcodeAXNotification.h"
#include "XcodeInspector/XcodeWindowInspector.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class AXNotificationStream;

class XcodeAppInstanceInspector final : public AppInstanceInspector {
 public:
  using AXNotification = XcodeAXNotification;
  using AXNotificationKind = XcodeAXNotificationKind;
  using WorkspaceIdentifier = XcodeWorkspaceIdentifier;
  using WorkspaceInfo = XcodeWorkspaceInfo;
  using Workspace = XcodeWorkspace;

  /// Returns at once: the focused window is classified, the notification loop started and the
  /// workspaces read in a task on XcodeInspectorActor.
  static std::shared_ptr<XcodeAppInstanceInspector> make(RunningApplicationRef runningApplication);
  ~XcodeAppInstanceInspector() override;

  // Published state, written on the main executor.
  Published<std::shared_ptr<XcodeWindowInspector>>& focusedWindow() { return focusedWindow_; }
  Published<std::optional<FileURL>>& documentURL() { return documentURL_; }
  Published<std::optional<FileURL>>& workspaceURL() { return workspaceURL_; }
  Published<std::optional<FileURL>>& projectRootURL() { return projectRootURL_; }
  Published<XcodeWorkspaceMap>& workspaces() { return workspaces_; }
  /// Xcode's completion panel while it is shown.
  Published<std::optional<AXUIElement>>& completionPanel() { return completionPanel_; }

  /// This Xcode's notifications and `xcodeCompletionPanelChanged`; subscribers call `makeStream()`.
  const std::shared_ptr<XcodeAXNotificationSubject>& axNotifications() const { return axNotifications_; }

  /// On XcodeInspectorActor: (re)starts the notification loop, then refreshes the workspaces.
  void observeAXNotifications();
  /// On XcodeInspectorActor: classifies Xcode's focused window now and publishes it.
  void observeFocusedWindow();
  /// On XcodeInspectorActor: refreshes a focused workspace window, else classifies the window again.
  void refresh();
  /// Reads the workspace windows and publishes their merge into `workspaces`. On the calling thread:
  /// the actor's tasks call it, and so does `liveWorkspaces()` (the service's cleaner, on its actor).
  void updateWorkspaceInfo();

  /// Refreshes the workspaces and returns each one's info as published now, before that refresh
  /// lands on the main executor.
  std::unordered_map<XcodeWorkspaceIdentifier, XcodeWorkspaceInfo> liveWorkspaces();

  // Read through Accessibility now, on the calling thread; none unless the focused window is a
  // workspace window.
  std::optional<FileURL> liveDocumentURL() const;
  std::optional<FileURL> liveWorkspaceURL() const;
  std::optional<FileURL> liveProjectRootURL() const;

  /// Xcode's "CFBundleShortVersionString" from Contents/version.plist, read until found once.
  std::optional<std::string> version();

 private:
  explicit XcodeAppInstanceInspector(RunningApplicationRef runningApplication);
  std::shared_ptr<XcodeAppInstanceInspector> self();
  /// The focused window's `attributes`, read in one call with its identifier; none unless it is a
  /// workspace window.
  std::optional<std::vector<AXAttributeValue>> liveWorkspaceWindow(std::vector<std::string> attributes) const;

  static Task<void> start(std::shared_ptr<XcodeAppInstanceInspector> inspector);
  static Task<void> handleNotifications(std::weak_ptr<XcodeAppInstanceInspector> weak,
                                        std::shared_ptr<AXNotificationStream> stream);
  static Task<void> refreshWorkspacesLater(std::weak_ptr<XcodeAppInstanceInspector> weak);
  static Task<void> checkCompletionPanel(std::shared_ptr<XcodeAppInstanceInspector> inspector,
                                         XcodeAXNotification notification);

  Published<std::shared_ptr<XcodeWindowInspector>> focusedWindow_;
  Published<std::optional<FileURL>> documentURL_;
  Published<std::optional<FileURL>> workspaceURL_;
  Published<std::optional<FileURL>> projectRootURL_;
  Published<XcodeWorkspaceMap> workspaces_;
  Published<std::optional<AXUIElement>> completionPanel_;
  const std::shared_ptr<XcodeAXNotificationSubject> axNotifications_;

  std::mutex versionMutex_;
  std::optional<std::string> version_;
  // On XcodeInspectorActor only.
  TaskSet longRunningTasks_;
  std::vector<Subscription> focusedWindowObservations_;
};

}  // namespace tarvix
