// The window's widgets. The editor shows line endings as line breaks, so a CR LF ending is one
// position in the widget and two UTF-16 units in the document: offsets are mapped across.
#include "XcodePeer/EditorWindow.h"

#include <QMenuBar>
#include <QPlainTextEdit>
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

int widgetOffset(const QString& documentText, std::int64_t offset) {
  const auto end = std::min<qsizetype>(offset, documentText.size());
  int dropped = 0;
  for (qsizetype index = 1; index < end; ++index) {
    if (documentText[index] == '\n' && documentText[index - 1] == '\r') ++dropped;
  }
  return static_cast<int>(end) - dropped;
}

}  // namespace

EditorWindow::EditorWindow() : editor_(new QPlainTextEdit(this)) {
  setWindowTitle(QStringLiteral("Xcode"));
  resize(900, 600);
  editor_->setFont(QFont(QStringLiteral("Monospace"), 12));
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  setCentralWidget(editor_);
  menuBar()->addMenu(QStringLiteral("Xcode"))->addAction(QStringLiteral("Quit Xcode"), this, &QWidget::close);
  menuBar()->addMenu(QStringLiteral("File"));
  editorMenu_ = menuBar()->addMenu(QStringLiteral("Editor"));
  editorMenu_->addAction(QStringLiteral("Show Completions"))->setEnabled(false);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { reportEdit(); });
  connect(editor_, &QPlainTextEdit::cursorPositionChanged, this, [this] { reportEdit(); });
  statusBar()->showMessage(QStringLiteral("Ready"));
}

void EditorWindow::setExtensionMenu(const std::string& extensionName,
                                    const std::vector<std::string>& commands,
                                    std::function<void(std::string title)> choose) {
  if (extensionMenu_) extensionMenu_->deleteLater();
  extensionMenu_ = editorMenu_->addMenu(QString::fromStdString(extensionName));
  for (const auto& command : commands) {
    extensionMenu_->addAction(QString::fromStdString(command), this, [choose, command] { choose(command); });
  }
}

void EditorWindow::display(const SourceDocument& document) {
  const auto documentText = QString::fromStdString(document.text());
  const auto shown = widgetText(document.text());
  showing_ = true;
  if (editor_->toPlainText() != shown) editor_->setPlainText(shown);
  QTextCursor cursor(editor_->document());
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

// A person's edit: the widget's text (line breaks as LF) becomes the document's.
void EditorWindow::reportEdit() {
  if (showing_ || !edited_) return;
  const auto cursor = editor_->textCursor();
  const auto start = std::min(cursor.anchor(), cursor.position());
  const auto end = std::max(cursor.anchor(), cursor.position());
  edited_(editor_->toPlainText().toStdString(), CFRange{start, end - start});
}

}  // namespace tarvix::xcode
