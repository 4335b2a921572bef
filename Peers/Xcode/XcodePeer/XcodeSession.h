// One run of the stand-in Xcode: the open document, its window and Accessibility tree kept in step,
// and the source-editor extension started through the XcodeKit host, whose commands it runs on the
// document's buffer and whose answers it applies.
//
// Main thread (the main executor) only; Accessibility presses are posted to it.
#pragma once

#include "Concurrency/Concurrency.h"
#include "XcodeKit/SourceEditorExtensionHost.h"
#include "XcodePeer/EditorWindow.h"
#include "XcodePeer/KeyEventRouting.h"
#include "XcodePeer/SourceDocument.h"
#include "XcodePeer/XcodeAccessibilityTree.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::xcode {

class XcodeSession : public std::enable_shared_from_this<XcodeSession> {
 public:
  XcodeSession(std::shared_ptr<AXElementTree> tree, pid_t pid);

  SourceDocument& document() { return document_; }
  XcodeAccessibilityTree& accessibility() { return accessibility_; }
  EditorWindow& window() { return *window_; }
  /// The key presses, through the event taps on their way to the document.
  KeyEventRouting& keys() { return *keys_; }
  const std::shared_ptr<SourceEditorExtensionHost>& extension() const { return extension_; }
  /// The folder, .xcodeproj or .xcworkspace that holds the open file, when one does.
  const std::optional<std::filesystem::path>& workspace() const { return workspace_; }

  /// Starts the extension of the bundle and puts its commands in the menus. Throws XcodeKitHostError.
  Task<void> loadExtension(std::filesystem::path bundle);
  /// Opens a file; the workspace is the nearest .xcworkspace or .xcodeproj beside it or above it.
  void open(const std::filesystem::path& path);
  /// The window and the tree show the document as it is now.
  void documentChanged();
  /// Closes the window and ends the extension; before the application object goes.
  void close();

  /// Runs the extension's command titled `title` on the document's buffer and applies its edit; the
  /// error the command completed with, none on success. Throws XcodeKitHostError when there is no
  /// such command or the extension failed.
  Task<std::optional<NSError>> runCommand(std::string title);

 private:
  /// `described` names the press in the status bar.
  static Task<void> runPressed(std::weak_ptr<XcodeSession> weak, std::string title, std::string described);
  void choose(const std::string& title);
  void chooseThroughAccessibility(const std::string& title);

  SourceDocument document_;
  XcodeAccessibilityTree accessibility_;
  std::unique_ptr<EditorWindow> window_ = std::make_unique<EditorWindow>();
  std::unique_ptr<KeyEventRouting> keys_;
  std::shared_ptr<SourceEditorExtensionHost> extension_;
  std::optional<std::filesystem::path> workspace_;
  TaskSet tasks_;
};

/// The nearest .xcworkspace or .xcodeproj in the folder of `file` or above it.
std::optional<std::filesystem::path> workspaceOf(const std::filesystem::path& file);

}  // namespace tarvix::xcode
