// The inspectors of an Xcode window. `XcodeWindowInspector` holds any focused window's element;
// `WorkspaceXcodeWindowInspector`, made for a window identified "Xcode.WorkspaceWindow", follows
// that window's document, workspace and project-root URLs by itself, refreshing them on the owning
// Xcode's title and focus notifications.
//
// File URLs are held as their absolute paths. The three URLs of a workspace window are never absent:
// each starts as "/", which stands for a value not read yet, and is replaced only by a value read.
//
// The static helpers hold no state and may be called from any thread; the service reaches the
// project-root rule through `findProjectRootURL` directly.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "AsyncAlgorithms/AsyncPassthroughSubject.h"
#include "Observation/Observation.h"
#include "XcodeInspector/RunningApplicationRef.h"
#include "XcodeInspector/XcodeAXNotification.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

using FileURL = std::filesystem::path;

/// The file URL "/", a window inspector's placeholder for a URL not read yet.
inline const FileURL& placeholderFileURL() {
  static const FileURL root("/");
  return root;
}

class XcodeWindowInspector {
 public:
  /// Sets the element's messaging timeout to 2 seconds.
  static std::shared_ptr<XcodeWindowInspector> make(AXUIElement uiElement);
  virtual ~XcodeWindowInspector() = default;
  XcodeWindowInspector(const XcodeWindowInspector&) = delete;
  XcodeWindowInspector& operator=(const XcodeWindowInspector&) = delete;

  const AXUIElement& uiElement() const { return uiElement_; }
  ObjectWillChange& objectWillChange() { return willChange_; }

 protected:
  explicit XcodeWindowInspector(AXUIElement uiElement);
  ObjectWillChange willChange_;

 private:
  AXUIElement uiElement_;
};

using XcodeAXNotificationSubject = AsyncPassthroughSubject<XcodeAXNotification>;

class WorkspaceXcodeWindowInspector final
    : public XcodeWindowInspector,
      public std::enable_shared_from_this<WorkspaceXcodeWindowInspector> {
 public:
  /// Sets the three URLs to "/" and starts the observation task, which refreshes at once, 0.5 s
  /// later when no document was read by then, and on every `titleChanged` or
  /// `focusedUIElementChanged` that `axNotifications` delivers. Never fails.
  static std::shared_ptr<WorkspaceXcodeWindowInspector> make(
      RunningApplicationRef app, AXUIElement uiElement,
      std::shared_ptr<XcodeAXNotificationSubject> axNotifications);
  ~WorkspaceXcodeWindowInspector() override;

  const RunningApplicationRef& app() const { return app_; }

  // Written only on the main executor, by `refresh()`.
  Published<FileURL>& documentURL() { return documentURL_; }
  Published<FileURL>& workspaceURL() { return workspaceURL_; }
  Published<FileURL>& projectRootURL() { return projectRootURL_; }

  /// On XcodeInspectorActor: reads the three URLs from the window and the file system and queues
  /// the publication of each one that could be read on the main executor. A value not read leaves
  /// the published one as it is.
  void refresh();
  /// From anywhere: runs `refresh()` in a task on XcodeInspectorActor and returns at once.
  void scheduleRefresh();

  /// The first child of the window whose "AXDescription" starts with "/" and is at least two
  /// characters long, line breaks trimmed from both ends; none when no child qualifies.
  static std::optional<FileURL> extractWorkspaceURL(const AXUIElement& windowElement);
  /// The same for the window's "AXChildren" already read.
  static std::optional<FileURL> extractWorkspaceURL(const std::vector<AXUIElement>& children);
  /// A playground that is an existing directory becomes its "Contents.swift"; anything else stays.
  static FileURL adjustFileURL(const FileURL& url);
  /// The project root of a workspace (else a document): the outermost folder on its path that holds
  /// a ".git" directory or a linked worktree's ".git" file, else the first existing folder of the
  /// path (project, workspace and playground bundles skipped, "/" never looked at), else the workspace
  /// URL itself. None when neither URL is given.
  static std::optional<FileURL> findProjectRootURL(const std::optional<FileURL>& workspaceURL,
                                                   const std::optional<FileURL>& documentURL);

 private:
  WorkspaceXcodeWindowInspector(RunningApplicationRef app, AXUIElement uiElement);
  static Task<void> observe(std::weak_ptr<WorkspaceXcodeWindowInspector> weak,
                            ChannelReceiver<XcodeAXNotification> notifications);
  static Task<void> retryLate(std::weak_ptr<WorkspaceXcodeWindowInspector> weak);
  static Task<void> refreshOnNotifications(std::weak_ptr<WorkspaceXcodeWindowInspector> weak,
                                           ChannelReceiver<XcodeAXNotification> notifications);

  RunningApplicationRef app_;
  Published<FileURL> documentURL_;
  Published<FileURL> workspaceURL_;
  Published<FileURL> projectRootURL_;
  TaskHandle<void> focusedElementChangedTask_;
};

/// The document a window shows: its "AXDocument" text percent-decoded, every "file://" removed,
/// through `adjustFileURL`. None when the text is missing, malformed or names no path.
std::optional<FileURL> windowDocumentURL(const AXUIElement& window);
/// The same for the window's "AXDocument" already read (none when it could not be).
std::optional<FileURL> windowDocumentURL(const std::optional<std::string>& document);

namespace detail {

/// The file-system questions of the project-root rule, so that its walk up to "/" can be tested.
struct ProjectRootFileSystem {
  /// Exists and is a directory, following symbolic links.
  std::function<bool(const FileURL&)> isDirectory;
  /// The contents of a readable UTF-8 text file.
  std::function<std::optional<std::string>(const FileURL&)> readText;

  static ProjectRootFileSystem real();
};

std::optional<FileURL> findProjectRootURL(const std::optional<FileURL>& workspaceURL,
                                          const std::optional<FileURL>& documentURL,
                                          const ProjectRootFileSystem& fileSystem);

}  // namespace detail

}  // namespace tarvix
