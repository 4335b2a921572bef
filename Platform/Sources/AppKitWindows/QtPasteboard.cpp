// Plain text on QClipboard, always touched on the GUI thread.
#include "AppKitWindows/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <functional>

namespace tarvix {
namespace {

// Runs `work` on the GUI thread and returns when it is done; inline when already there.
void onGUIThread(const std::function<void()>& work) {
  auto* application = QCoreApplication::instance();
  if (!application || QThread::currentThread() == application->thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(application, work, Qt::BlockingQueuedConnection);
}

}  // namespace

std::optional<std::string> QtPasteboard::string() {
  std::optional<std::string> text;
  onGUIThread([&text] {
    if (!qGuiApp) return;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && data->hasText()) text = QGuiApplication::clipboard()->text().toStdString();
  });
  return text;
}

void QtPasteboard::setString(const std::string& text) {
  onGUIThread([&text] {
    if (qGuiApp) QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  });
}

void QtPasteboard::clearContents() {
  onGUIThread([] {
    if (qGuiApp) QGuiApplication::clipboard()->clear();
  });
}

}  // namespace tarvix
