// Scripted Xcode trees for tests: an Xcode application laid out in an in-process Accessibility tree
// the way the Xcode model reads it, with workspace windows ("Xcode.WorkspaceWindow") whose children
// name the workspace path, editor areas with tab bars, "Source Editor" text areas with their value,
// selection and line annotations, the "Editor" menu with the extension's submenu and its commands,
// and the completion panel holding "_XC_COMPLETION_TABLE_".
//
//   auto tree = AXElementTree::make();
//   ScopedAXBackend backend(tree);
//   XcodeFixture xcode(tree, 4242);
//   auto window = xcode.addWorkspaceWindow({.workspacePath = "/Users/a/App.xcodeproj",
//                                           .documentPath = "/Users/a/App/main.m",
//                                           .tabBars = {{"main.m", "App.h"}}, .text = "int x;\n"});
//   xcode.focus(window.window, *window.sourceEditor);
//   auto menu = xcode.addEditorMenu("Tarvix", {"Accept Suggestion"});
#pragma once

#include "Accessibility/Accessibility.h"
#include "AppKitTesting/FakeWorkspace.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

struct WorkspaceWindowLayout {
  /// The description of the window's child that names the workspace; none leaves it out.
  std::optional<std::string> workspacePath;
  /// The window's "AXDocument", written as "file://" + the percent-encoded path; none leaves it out.
  std::optional<std::string> documentPath;
  /// An "AXDocument" text written as it is, instead of `documentPath`.
  std::optional<std::string> documentText;
  /// One "Tab Bar" group per entry, each holding a "tab bar" with these tab titles.
  std::vector<std::vector<std::string>> tabBars;
  /// Whether the editor area holds a source editor.
  bool sourceEditor = true;
  /// The source editor's "AXValue".
  std::string text;
  /// The source editor's "AXSelectedTextRange" (location, length in UTF-16 units); none leaves it out.
  std::optional<CFRange> selection = CFRange{0, 0};
  /// Descriptions of the source editor's "Line Annotation" children.
  std::vector<std::string> lineAnnotations;
  /// Whether the window has an editor area at all.
  bool editorArea = true;
};

struct WorkspaceWindowElements {
  AXUIElement window;
  std::optional<AXUIElement> editorArea;
  std::vector<AXUIElement> tabBars;
  /// The scroll area that holds the source editor and its vertical scroll bar.
  std::optional<AXUIElement> scrollArea;
  std::optional<AXUIElement> scrollBar;
  std::optional<AXUIElement> sourceEditor;
};

struct EditorMenuElements {
  AXUIElement menuBar;
  AXUIElement editorMenuBarItem;
  AXUIElement extensionMenuItem;
  /// The extension's commands by title; each answers "AXPress".
  std::map<std::string, AXUIElement> commands;
};

class XcodeFixture {
 public:
  static constexpr const char* bundleIdentifier = "com.apple.dt.Xcode";

  /// Lays out the application element of `pid` (replacing any tree the process had), titled "Xcode",
  /// with an empty "AXWindows" list and no focus.
  XcodeFixture(std::shared_ptr<AXElementTree> tree, pid_t pid);

  const std::shared_ptr<AXElementTree>& tree() const { return tree_; }
  pid_t pid() const { return pid_; }
  const AXUIElement& application() const { return application_; }

  /// A workspace window, appended to "AXWindows".
  WorkspaceWindowElements addWorkspaceWindow(const WorkspaceWindowLayout& layout);
  /// A window of another kind (the settings window, say), appended to "AXWindows".
  AXUIElement addWindow(const std::string& identifier, const std::string& title = "");
  /// A "Source Editor" text area under `parent`.
  AXUIElement addSourceEditor(const AXUIElement& parent, const std::string& text,
                              std::optional<CFRange> selection,
                              const std::vector<std::string>& lineAnnotations = {});
  /// Removes a window from the tree and from "AXWindows".
  void closeWindow(const AXUIElement& window);

  /// Sets the application's "AXFocusedWindow" (none removes it) and "AXFocusedUIElement".
  void focus(const std::optional<AXUIElement>& window,
             const std::optional<AXUIElement>& element = std::nullopt);
  void focusElement(const std::optional<AXUIElement>& element);
  void setText(const AXUIElement& sourceEditor, const std::string& text);
  void setSelection(const AXUIElement& sourceEditor, std::optional<CFRange> selection);

  /// The menu bar with "Xcode", "File" and "Editor"; under "Editor" the extension's submenu titled
  /// `extensionName` (its "AXEnabled" as given) with one item per command. Made once; later calls
  /// add to the same menu bar.
  EditorMenuElements addEditorMenu(const std::string& extensionName, const std::vector<std::string>& commands,
                                   bool enabled = true);

  /// The completion panel: a window-like element whose table "_XC_COMPLETION_TABLE_" lies inside a
  /// scroll area, or is the element itself when `nested` is false. Nothing is posted.
  AXUIElement addCompletionPanel(bool nested = true);

  /// Posts on the application's tree.
  void post(const AXUIElement& element, const std::string& notification);

  /// "file://" and the path with spaces and other reserved bytes percent-encoded.
  static std::string documentText(const std::string& path);

  /// Lists this Xcode in `workspace` as a running application ("com.apple.dt.Xcode", this fixture's
  /// process id), frontmost when `active`.
  std::shared_ptr<RunningApplication> run(FakeWorkspace& workspace, bool active,
                                          std::optional<std::string> bundleURL = std::nullopt) const;

 private:
  void appendWindow(const AXUIElement& window);

  std::shared_ptr<AXElementTree> tree_;
  pid_t pid_;
  AXUIElement application_;
  std::vector<AXUIElement> windows_;
  std::optional<AXUIElement> menuBar_;
  std::optional<AXUIElement> editorMenuBarItem_;
  std::optional<AXUIElement> editorMenu_;
};

}  // namespace tarvix::testing
