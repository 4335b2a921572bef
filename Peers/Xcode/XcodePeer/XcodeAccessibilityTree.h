// The stand-in's Accessibility tree, shaped as the Xcode model reads Xcode's: the application
// element titled "Xcode" with its windows, the focused workspace window ("Xcode.WorkspaceWindow")
// with its "AXDocument" and a child that names the workspace, the editor area with a tab bar and the
// "Source Editor" text area (value and selection), and the menu bar whose "Editor" menu holds the
// extension's menu with one item per command. Pressing an item ("AXPress") answers at once and runs
// the command afterwards, so that whoever pressed it never waits for the command.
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
  /// "AXValueChanged" and "AXSelectedTextChanged" for what changed.
  void update(const SourceDocument& document, const std::optional<std::filesystem::path>& workspace);

 private:
  std::shared_ptr<AXElementTree> tree_;
  AXUIElement application_;
  AXUIElement window_;
  AXUIElement workspaceGroup_;
  AXUIElement tab_;
  AXUIElement sourceEditor_;
  AXUIElement editorMenu_;
  std::optional<AXUIElement> extensionItem_;
  std::map<std::string, AXUIElement> commandItems_;
  std::string text_;
  CFRange selection_{-1, -1};
};

}  // namespace tarvix::xcode
