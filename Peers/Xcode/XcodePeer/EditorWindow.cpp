// The window's widgets. The editor shows line endings as line breaks, so a CR LF ending is one
// position in the widget and two UTF-16 units in the document: offsets are mapped across.
#include "XcodePeer/EditorWindow.h"

#include <QHBoxLayout>
#include <QMenuBar>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>

namespace tarvix::xcode {

namespace {

// The document's text as the widget holds it, with the CR of every CR LF dropped.
QString widgetText(const std::string& text) {
  auto shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

// Takes one off for each CR LF that ends before the offset: in "ab\r\ncd" the document's offset 4,
// before "c", is 3 in the widget. An offset past the end counts as the end.
int widgetOffset(const QString& documentText, std::int64_t offset) {
  const auto end = std::min<qsizetype>(offset, documentText.size());
  int dropped = 0;
  for (qsizetype index = 1; index < end; ++index) {
    if (documentText[index] == '\n' && documentText[index - 1] == '\r') ++dropped;
  }
  return static_cast<int>(end) - dropped;
}

// The rectangle must be in the widget's own coordinates; only its origin is mapped, and the size
// is kept.
CGRect screenRect(const QWidget& widget, const QRect& local) {
  const auto origin = widget.mapToGlobal(local.topLeft());
  return {{static_cast<double>(origin.x()), static_cast<double>(origin.y())},
          {static_cast<double>(local.width()), static_cast<double>(local.height())}};
}

}  // namespace

// Edits only what lies between the common start and the common end, so the rest of the widget's
// text is left alone. From "let a = 1" to "let abc = 1" the prefix is 5 and the suffix 4, and just
// "bc" is inserted.
void replaceChangedRun(QPlainTextEdit& editor, const QString& shown) {
  const auto current = editor.toPlainText();
  if (current == shown) return;
  const auto shorter = std::min(current.size(), shown.size());
  qsizetype prefix = 0;
  while (prefix < shorter && current[prefix] == shown[prefix]) ++prefix;
  // Two characters beyond the Basic Multilingual Plane can share their high surrogate; stepping
  // back keeps the pair whole.
  if (prefix > 0 && current[prefix - 1].isHighSurrogate()) --prefix;
  qsizetype suffix = 0;
  // The bound keeps the suffix from overlapping the prefix. From "aa" to "aaa" the prefix takes
  // both characters; without the bound the suffix would take them again and the run would end
  // before it starts.
  while (suffix < shorter - prefix &&
         current[current.size() - 1 - suffix] == shown[shown.size() - 1 - suffix])
    ++suffix;
  // The same care at the other end: a suffix that begins with a low surrogate would cut a pair in
  // two.
  if (suffix > 0 && current[current.size() - suffix].isLowSurrogate()) --suffix;
  QTextCursor cursor(editor.document());
  cursor.setPosition(static_cast<int>(prefix));
  // Keeping the anchor selects the old run, so insertText replaces it in one edit; an empty run
  // makes it a plain insertion.
  cursor.setPosition(static_cast<int>(current.size() - suffix), QTextCursor::KeepAnchor);
  cursor.insertText(shown.mid(prefix, shown.size() - prefix - suffix));
}

EditorWindow::EditorWindow() : editor_(new QPlainTextEdit(this)) {
  setWindowTitle(QStringLiteral("Xcode"));
  resize(900, 600);
  editor_->setFont(QFont(QStringLiteral("Monospace"), 12));
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Xcode's editor area begins with a gutter for line numbers; the text starts to its right.
  auto* area = new QWidget(this);
  auto* layout = new QHBoxLayout(area);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* gutter = new QWidget(area);
  gutter->setFixedWidth(kGutterWidth);
  layout->addWidget(gutter);
  layout->addWidget(editor_);
  // The area holds both gutter and text, so editorFrame includes the gutter.
  editorArea_ = area;
  setCentralWidget(area);
  menuBar()->addMenu(QStringLiteral("Xcode"))->addAction(QStringLiteral("Quit Xcode"), this, &QWidget::close);
  menuBar()->addMenu(QStringLiteral("File"));
  editorMenu_ = menuBar()->addMenu(QStringLiteral("Editor"));
  editorMenu_->addAction(QStringLiteral("Show Completions"))->setEnabled(false);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { reportEdit(); });
  // Typing a character raises both signals, so one keystroke can report more than once; a caret
  // move alone raises only this one.
  connect(editor_, &QPlainTextEdit::cursorPositionChanged, this, [this] { reportEdit(); });
  connect(editor_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { call(geometry_.scrolled); });
  statusBar()->showMessage(QStringLiteral("Ready"));
}

void EditorWindow::setExtensionMenu(const std::string& extensionName,
                                    const std::vector<std::string>& commands,
                                    std::function<void(std::string title)> choose) {
  // Deletion waits for the event loop, so a menu can be replaced while one of its own actions is
  // still running.
  if (extensionMenu_) extensionMenu_->deleteLater();
  extensionMenu_ = editorMenu_->addMenu(QString::fromStdString(extensionName));
  for (const auto& command : commands) {
    // The action outlives this call, so it holds copies of the callback and the title.
    extensionMenu_->addAction(QString::fromStdString(command), this, [choose, command] { choose(command); });
  }
}

void EditorWindow::display(const SourceDocument& document) {
  const auto documentText = QString::fromStdString(document.text());
  const auto shown = widgetText(document.text());
  // Changing the text and setting the cursor raise the same signals as a person's edit. The flag
  // makes reportEdit ignore them, so it must stay set until setTextCursor is done.
  showing_ = true;
  // The same file gets a minimal edit; another file's text is loaded whole, which also resets the
  // widget's undo history.
  if (document.path() == shownPath_) {
    replaceChangedRun(*editor_, shown);
  } else {
    editor_->setPlainText(shown);
    shownPath_ = document.path();
  }
  QTextCursor cursor(editor_->document());
  // The anchor goes to the start and the caret to the end, both mapped from document offsets to
  // widget positions.
  cursor.setPosition(widgetOffset(documentText, document.selection().location));
  cursor.setPosition(widgetOffset(documentText, document.selection().location + document.selection().length),
                     QTextCursor::KeepAnchor);
  editor_->setTextCursor(cursor);
  showing_ = false;
  if (document.path())
    setWindowTitle(QString::fromStdString(document.path()->filename().string()) + " — Xcode");
}

QWidget* EditorWindow::editorWidget() const {
  return editor_;
}

void EditorWindow::showStatus(const std::string& message) {
  statusBar()->showMessage(QString::fromStdString(message));
}

CGRect EditorWindow::boundsForRange(const SourceDocument& document, CFRange range) const {
  const auto documentText = QString::fromStdString(document.text());
  QTextCursor cursor(editor_->document());
  // characterCount includes the final paragraph separator: "abc" counts 4 and its last position is
  // 3, while an empty widget counts 1 and gives 0. The clamp keeps the position valid when the
  // document is longer than what is shown.
  cursor.setPosition(
      std::min(widgetOffset(documentText, range.location), editor_->document()->characterCount() - 1));
  const auto start = editor_->cursorRect(cursor);
  cursor.setPosition(
      std::min(widgetOffset(documentText, range.location + std::max<std::int64_t>(range.length, 0)),
               editor_->document()->characterCount() - 1));
  const auto end = editor_->cursorRect(cursor);
  // cursorRect answers in the viewport's coordinates, so the viewport is the widget to map from.
  // An empty or negative range gives the caret's rectangle at its start.
  return screenRect(*editor_->viewport(), range.length > 0 ? start.united(end) : start);
}

CGRect EditorWindow::editorFrame() const {
  return screenRect(*editorArea_, editorArea_->rect());
}

CGRect EditorWindow::windowFrame() const {
  // frameGeometry counts the window's title bar and borders, which geometry leaves out.
  const auto frame = frameGeometry();
  return {{static_cast<double>(frame.x()), static_cast<double>(frame.y())},
          {static_cast<double>(frame.width()), static_cast<double>(frame.height())}};
}

double EditorWindow::scrollPosition() const {
  const auto* bar = editor_->verticalScrollBar();
  // Text that fits has no scroll range; answering 0 then avoids dividing by zero. With a range of
  // 0 to 200, a value of 50 gives 0.25.
  return bar->maximum() > bar->minimum()
             ? static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum())
             : 0;
}

void EditorWindow::scrollTo(double position) {
  auto* bar = editor_->verticalScrollBar();
  const double clamped = std::clamp(position, 0.0, 1.0);
  // Adding 0.5 rounds to the nearest step: 0.25 of a range of 10 is 2.5 and becomes 3. A changed
  // value also runs the scrolled callback through the connection made in the constructor.
  bar->setValue(bar->minimum() + static_cast<int>(clamped * (bar->maximum() - bar->minimum()) + 0.5));
}

void EditorWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  call(geometry_.moved);
}

void EditorWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  call(geometry_.resized);
}

// A person's edit: the widget's text (line breaks as LF) becomes the document's.
void EditorWindow::reportEdit() {
  // Changes made by display are not reported back, nor is anything before a callback is set.
  if (showing_ || !edited_) return;
  const auto cursor = editor_->textCursor();
  // The anchor lies after the caret when text was selected backwards, so the two are put in order
  // to keep the length from being negative.
  const auto start = std::min(cursor.anchor(), cursor.position());
  const auto end = std::max(cursor.anchor(), cursor.position());
  // The range counts each line break as one unit, which fits the text passed with it but not a
  // document that still holds CR LF.
  edited_(editor_->toPlainText().toStdString(), CFRange{start, end - start});
}

}  // namespace tarvix::xcode
