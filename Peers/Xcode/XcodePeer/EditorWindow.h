// The stand-in's window: a plain-text source editor showing the document, and a menu bar whose
// "Editor" menu holds the extension's menu with its commands. It draws the document it is given and
// reports what a person types or selects; it runs nothing itself.
//
// Main thread only.
#pragma once

#include "XcodePeer/SourceDocument.h"

#include <QMainWindow>

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QPlainTextEdit;

namespace tarvix::xcode {

class EditorWindow final : public QMainWindow {
 public:
  EditorWindow();

  /// The menu Editor > `extensionName` with one item per command; choosing one calls `choose`.
  void setExtensionMenu(const std::string& extensionName, const std::vector<std::string>& commands,
                        std::function<void(std::string title)> choose);
  /// Shows the document's text and selection.
  void display(const SourceDocument& document);
  /// Called with the text and selection after a person edited in the window.
  void setEditHandler(std::function<void(std::string text, CFRange selection)> edited) {
    edited_ = std::move(edited);
  }
  void showStatus(const std::string& message);
  /// The text editor, whose key events are routed through the event taps.
  QWidget* editorWidget() const;

 private:
  void reportEdit();

  QPlainTextEdit* editor_;
  QMenu* editorMenu_;
  QMenu* extensionMenu_ = nullptr;
  std::function<void(std::string, CFRange)> edited_;
  bool showing_ = false;
};

}  // namespace tarvix::xcode
