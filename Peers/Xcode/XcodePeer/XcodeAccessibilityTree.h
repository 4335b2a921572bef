// The stand-in's Accessibility tree, shaped as the Xcode model reads Xcode's: the application
// element titled "Xcode" with its windows, the focused workspace window ("Xcode.WorkspaceWindow")
// with its "AXDocument" and a child that names the workspace, the editor area with a tab bar and the
// "Source Editor" text area (value, selection, the bounds of a range through "AXBoundsForRange") in
// a scroll area with its frame and vertical scroll bar, the menu bar whose "Editor" menu holds the
// extension's menu with one item per command, and the completion panel with its
// "_XC_COMPLETION_TABLE_" while it is shown. Pressing an item ("AXPress") answers at once and runs
// the command afterwards, so that whoever pressed it never waits for the command. Every change posts
// the notification Xcode posts for it.
//
// The tree lives in an in-process AXElementTree that this object keeps in step with the document.
// Main thread only, except the press handlers, which only post to the main executor.
#pragma once

#include "Accessibility/Accessibility.h"
#include "XcodePeer/SourceDocument.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::xcode {

class XcodeAccessibilityTree {
 public:
  XcodeAccessibilityTree(std::shared_ptr<AXElementTree> tree, pid_t pid);

  const std::shared_ptr<AXElementTree>& tree() const { return tree_; }
  const AXUIElement& application() const { return application_; }
  const AXUIElement& window() const { return window_; }
  const AXUIElement& sourceEditor() const { return sourceEditor_; }
  /// The extension's command items by title.
  const std::map<std::string, AXUIElement>& commandItems() const { return commandItems_; }

  /// Puts the extension's menu (titled `extensionName`) under "Editor"; `press` gets an item's title,
  /// on the thread that pressed it.
  void setExtensionMenu(const std::string& extensionName, const std::vector<std::string>& commands,
                        std::function<void(std::string title)> press);
  /// Takes the document's file, text and selection, and the workspace that holds the file; posts
  /// "AXTitleChanged" with "AXFocusedUIElementChanged" for another document, "AXValueChanged" and
  /// "AXSelectedTextChanged" for what changed.
  void update(const SourceDocument& document, const std::optional<std::filesystem::path>& workspace);

  /// Where the window draws things, read when asked.
  struct Geometry {
    std::function<CGRect(CFRange range)> boundsForRange;
    std::function<CGRect()> editorFrame;
    std::function<CGRect()> windowFrame;
    /// From 0 at the top to 1 at the bottom.
    std::function<double()> scrollPosition;
  };
  /// Answers "AXBoundsForRange" and takes the frames and the scroll position.
  void setGeometry(Geometry geometry);
  /// The frames again, with "AXMoved" and "AXWindowMoved" (or the resized pair) on the window.
  void windowMoved();
  void windowResized();
  /// The scroll bar's value again, with "AXValueChanged" on it.
  void scrolled();

  /// Shows the completion panel ("AXCreated") or removes it ("AXUIElementDestroyed" first).
  void showCompletionPanel();
  void hideCompletionPanel();
  bool isCompletionPanelShown() const { return completionPanel_.has_value(); }

  enum class Focus { editor, window };
  /// Moves the focused element, with "AXFocusedUIElementChanged" on the application.
  void focus(Focus focus);

 private:
  std::shared_ptr<AXElementTree> tree_;
  AXUIElement application_;
  AXUIElement window_;
  AXUIElement workspaceGroup_;
  AXUIElement tab_;
  AXUIElement scrollArea_;
  AXUIElement scrollBar_;
  AXUIElement sourceEditor_;
  AXUIElement editorMenu_;
  std::optional<AXUIElement> extensionItem_;
  std::map<std::string, AXUIElement> commandItems_;
  std::optional<AXUIElement> completionPanel_;
  Geometry geometry_;
  std::string text_;
  std::string title_;
  CFRange selection_{-1, -1};
  void takeFrames();
};

}  // namespace tarvix::xcode
