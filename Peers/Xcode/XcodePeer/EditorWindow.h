// The stand-in's window: a plain-text source editor showing the document, and a menu bar whose
// "Editor" menu holds the extension's menu with its commands. It draws the document it is given and
// reports what a person types or selects, where text is drawn on screen, and when the window moves,
// is resized or the editor scrolls; it runs nothing itself. Screen coordinates have their origin at
// the top left, as Accessibility's.
//
// Main thread only.
#pragma once

#include "Accessibility/AXValue.h"
#include "XcodePeer/SourceDocument.h"

#include <QMainWindow>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QPlainTextEdit;

namespace tarvix::xcode {

/// Replaces only the run of the editor's text that differs from `shown`, as an editor applies an
/// edit: setting the whole text again lays out every line anew and forgets the undo history. The run
/// never starts or ends inside a surrogate pair.
void replaceChangedRun(QPlainTextEdit& editor, const QString& shown);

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

  /// Where the document's range is drawn: the caret's rectangle for an empty range, else the
  /// rectangle from its start to its end.
  CGRect boundsForRange(const SourceDocument& document, CFRange range) const;
  static constexpr int kGutterWidth = 40;
  /// The editor's visible area with its gutter.
  CGRect editorFrame() const;
  CGRect windowFrame() const;
  /// The vertical scroll position, from 0 at the top to 1 at the bottom.
  double scrollPosition() const;
  void scrollTo(double position);

  struct GeometryHandlers {
    std::function<void()> moved;
    std::function<void()> resized;
    std::function<void()> scrolled;
  };
  void setGeometryHandlers(GeometryHandlers handlers) { geometry_ = std::move(handlers); }

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void reportEdit();
  static void call(const std::function<void()>& handler) {
    if (handler) handler();
  }

  QPlainTextEdit* editor_;
  QWidget* editorArea_ = nullptr;
  QMenu* editorMenu_;
  QMenu* extensionMenu_ = nullptr;
  std::function<void(std::string, CFRange)> edited_;
  bool showing_ = false;
  /// The document shown last: another one is shown afresh, the same one edited in place.
  std::optional<std::filesystem::path> shownPath_;
  GeometryHandlers geometry_;
};

}  // namespace tarvix::xcode
