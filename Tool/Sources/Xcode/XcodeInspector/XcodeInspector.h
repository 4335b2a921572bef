// `XcodeInspector`: the service's live model of the Xcode instances on this machine. It follows the
// frontmost application through the workspace's activation and termination notifications, keeps one
// `XcodeAppInstanceInspector` per running Xcode, and mirrors the state of the Xcode made active
// last: its focused window and URLs, its focused element and source editor, its completion panel.
// It also watches for a stale Accessibility view and restarts the observation of the active Xcode.
//
// Three ways to read it from outside XcodeInspectorActor:
// - the published values, synchronously (the last value assigned): `inspector.activeDocumentURL().get()`;
// - their subscriptions: every value is assigned on XcodeInspectorActor; subscribe with
//   `XcodeInspectorActor::executor()` to be told there, in order;
// - `safe()`, for several values that must fit together: the reads run on the actor.
// The live reads ask Accessibility on the caller's thread and fall back to the published values.
#pragma once

#include "AppKit/NSWorkspace.h"
#include "EditorModel/EditorInformation.h"
#include "NotificationCenter/Notification.h"
#include "Observation/Observation.h"
#include "XcodeInspector/AppInstanceInspector.h"
#include "XcodeInspector/SourceEditor.h"
#include "XcodeInspector/XcodeAppInstanceInspector.h"
#include "XcodeInspector/XcodeInspectorActor.h"
#include "XcodeInspector/XcodeWindowInspector.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// The notification, on the process's default centre, that a failed Accessibility health check
/// posts with the failure text (a std::string) as its object. Any post of it starts a recovery.
inline constexpr const char* kAccessibilityAPIMalfunctioning = "accessibilityAPIMalfunctioning";

class XcodeInspector : public std::enable_shared_from_this<XcodeInspector> {
 public:
  /// Reads that run on XcodeInspectorActor.
  class Safe {
   public:
    explicit Safe(std::weak_ptr<XcodeInspector> inspector) : inspector_(std::move(inspector)) {}
    /// `co_await inspector.safe().read(&XcodeInspector::activeDocumentURL)`
    template <class T>
    Task<T> read(Published<T>& (XcodeInspector::*property)()) {
      return readOn(inspector_.lock(), property);
    }
    /// Several values at once: `co_await safe().read([](XcodeInspector& x) { return ...; })`.
    template <class Reader>
    auto read(Reader reader) -> Task<decltype(reader(std::declval<XcodeInspector&>()))> {
      return readWith(inspector_.lock(), std::move(reader));
    }

   private:
    template <class T>
    static Task<T> readOn(std::shared_ptr<XcodeInspector> inspector,
                          Published<T>& (XcodeInspector::*property)()) {
      co_return co_await runOn(XcodeInspectorActor::executor(), readHere(std::move(inspector), property));
    }
    template <class T>
    static Task<T> readHere(std::shared_ptr<XcodeInspector> inspector,
                            Published<T>& (XcodeInspector::*property)()) {
      co_return ((*inspector).*property)().get();
    }
    template <class Reader, class R = decltype(std::declval<Reader>()(std::declval<XcodeInspector&>()))>
    static Task<R> readWith(std::shared_ptr<XcodeInspector> inspector, Reader reader) {
      co_return co_await runOn(XcodeInspectorActor::executor(),
                               readWithHere(std::move(inspector), std::move(reader)));
    }
    template <class Reader, class R = decltype(std::declval<Reader>()(std::declval<XcodeInspector&>()))>
    static Task<R> readWithHere(std::shared_ptr<XcodeInspector> inspector, Reader reader) {
      co_return reader(*inspector);
    }

    std::weak_ptr<XcodeInspector> inspector_;
  };

  /// The process's inspector, made and started on first use, never released (or the one a test
  /// put in its place).
  static std::shared_ptr<XcodeInspector> shared();
  /// Makes `shared()` return `inspector`; null goes back to the process's own.
  static void setSharedForTesting(std::shared_ptr<XcodeInspector> inspector);
  /// An inspector of its own over `workspace` (the platform's running applications), started at
  /// once. Tests make their own; the process uses `shared()`.
  static std::shared_ptr<XcodeInspector> make(std::shared_ptr<NSWorkspace> workspace);
  /// Stops every watcher and observation.
  ~XcodeInspector();
  XcodeInspector(const XcodeInspector&) = delete;
  XcodeInspector& operator=(const XcodeInspector&) = delete;

  Safe& safe() { return safe_; }
  ObjectWillChange& objectWillChange() { return willChange_; }

  /// The application made frontmost last; an Xcode's own inspector for an Xcode.
  Published<std::shared_ptr<AppInstanceInspector>>& activeApplication() { return activeApplication_; }
  /// What `activeApplication` held before its last assignment.
  Published<std::shared_ptr<AppInstanceInspector>>& previousActiveApplication() {
    return previousActiveApplication_;
  }
  /// The Xcode switched to last; kept while another application is frontmost and after it quits.
  Published<std::shared_ptr<XcodeAppInstanceInspector>>& activeXcode() { return activeXcode_; }
  /// The Xcode switched to last (at start the frontmost, else the first found); none once it quits.
  Published<std::shared_ptr<XcodeAppInstanceInspector>>& latestActiveXcode() { return latestActiveXcode_; }
  /// One inspector per running Xcode, in the order found.
  Published<std::vector<std::shared_ptr<XcodeAppInstanceInspector>>>& xcodes() { return xcodes_; }
  Published<std::optional<FileURL>>& activeProjectRootURL() { return activeProjectRootURL_; }
  Published<std::optional<FileURL>>& activeDocumentURL() { return activeDocumentURL_; }
  Published<std::optional<FileURL>>& activeWorkspaceURL() { return activeWorkspaceURL_; }
  Published<std::shared_ptr<XcodeWindowInspector>>& focusedWindow() { return focusedWindow_; }
  /// The source editor that is, or holds, the focused element; a new one at every focus change.
  Published<std::shared_ptr<SourceEditor>>& focusedEditor() { return focusedEditor_; }
  Published<std::optional<AXUIElement>>& focusedElement() { return focusedElement_; }
  Published<std::optional<AXUIElement>>& completionPanel() { return completionPanel_; }

  /// The focused workspace window's document read now, else `activeDocumentURL`.
  std::optional<FileURL> liveDocumentURL();
  /// The latest active Xcode's workspace read now, else `activeWorkspaceURL`.
  std::optional<FileURL> liveWorkspaceURL();
  /// The latest active Xcode's project root read now, else `activeProjectRootURL`.
  std::optional<FileURL> liveProjectRootURL();

  /// A snapshot of the focused editor with its document, workspace and project; none while any of
  /// the three URLs is unknown. Runs on the actor.
  Task<std::optional<EditorInformation>> getFocusedEditorContent();

  /// Queues a switch to the active Xcode and a restart of its notification loop; returns at once.
  void restartObservingActiveXcode();

  // On XcodeInspectorActor; the malfunction watch and the tests use them.
  void switchActiveXcode(const std::shared_ptr<XcodeAppInstanceInspector>& xcode);
  void updateFocusedElement(const std::shared_ptr<XcodeAppInstanceInspector>& xcode);
  void checkAccessibilityHealth(const std::string& reason);
  void recoverFromAccessibilityMalfunction(const std::optional<std::string>& failure);
  Clock::TimePoint lastRecoveryFromAccessibilityMalfunctioningTimeStamp() const { return lastRecovery_; }

 private:
  explicit XcodeInspector(std::shared_ptr<NSWorkspace> workspace);

  static Task<void> start(std::shared_ptr<XcodeInspector> self);
  static Task<void> watch(std::weak_ptr<XcodeInspector> weak,
                          std::shared_ptr<XcodeAppInstanceInspector> active,
                          std::vector<Task<void>> watchers);
  static Task<void> watchActivations(std::weak_ptr<XcodeInspector> weak,
                                     ChannelReceiver<Notification> activations);
  static Task<void> watchTerminations(std::weak_ptr<XcodeInspector> weak,
                                      ChannelReceiver<Notification> terminations);
  static Task<void> activateXcode(std::shared_ptr<XcodeInspector> self, RunningApplicationRef application);
  static Task<void> activateOther(std::shared_ptr<XcodeInspector> self,
                                  std::shared_ptr<AppInstanceInspector> other);
  static Task<void> forgetXcode(std::shared_ptr<XcodeInspector> self, pid_t processIdentifier);
  static Task<void> followFocus(std::weak_ptr<XcodeInspector> weak,
                                std::shared_ptr<XcodeAppInstanceInspector> xcode,
                                ChannelReceiver<XcodeAXNotification> notifications);
  static Task<void> watchDestroyedElements(std::weak_ptr<XcodeInspector> weak,
                                           std::shared_ptr<XcodeAppInstanceInspector> xcode);
  static Task<void> checkOnTimer(std::weak_ptr<XcodeInspector> weak);
  static Task<void> listenForMalfunctions(std::weak_ptr<XcodeInspector> weak,
                                          ChannelReceiver<Notification> notifications);
  static Task<void> restart(std::shared_ptr<XcodeInspector> self);
  static Task<void> checkHealth(std::weak_ptr<XcodeInspector> weak, std::string reason);
  static Task<void> recover(std::shared_ptr<XcodeInspector> self, std::optional<std::string> failure);
  static Task<std::optional<EditorInformation>> snapshot(std::shared_ptr<XcodeInspector> self);
  static Task<std::optional<EditorInformation>> snapshotOnActor(std::shared_ptr<XcodeInspector> self);
  void mirror(const std::shared_ptr<XcodeAppInstanceInspector>& xcode);

  std::shared_ptr<NSWorkspace> workspace_;
  ObjectWillChange willChange_;
  Safe safe_;
  Published<std::shared_ptr<AppInstanceInspector>> activeApplication_;
  Published<std::shared_ptr<AppInstanceInspector>> previousActiveApplication_;
  Published<std::shared_ptr<XcodeAppInstanceInspector>> activeXcode_;
  Published<std::shared_ptr<XcodeAppInstanceInspector>> latestActiveXcode_;
  Published<std::vector<std::shared_ptr<XcodeAppInstanceInspector>>> xcodes_;
  Published<std::optional<FileURL>> activeProjectRootURL_;
  Published<std::optional<FileURL>> activeDocumentURL_;
  Published<std::optional<FileURL>> activeWorkspaceURL_;
  Published<std::shared_ptr<XcodeWindowInspector>> focusedWindow_;
  Published<std::shared_ptr<SourceEditor>> focusedEditor_;
  Published<std::optional<AXUIElement>> focusedElement_;
  Published<std::optional<AXUIElement>> completionPanel_;

  // On XcodeInspectorActor only.
  TaskSet activeXcodeObservations_;
  TaskSet appChangeObservations_;
  std::vector<Subscription> activeXcodeCancellable_;
  Clock::TimePoint lastRecovery_;
};

/// The document's path without the project root taken off its front at a path-component boundary;
/// the whole path when the root is "/" or not a prefix of it.
std::string relativePath(const FileURL& document, const FileURL& projectRoot);

}  // namespace tarvix
