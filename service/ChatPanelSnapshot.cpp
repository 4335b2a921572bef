/*
 * Turns SIGUSR1 into pictures of the service's windows, taken on Qt's main loop instead of in a
 * signal handler. The blocking step reads both targets from the environment, keeps them in
 * function-local statics and returns a signal descriptor. The install step copies the targets into
 * a callback on that descriptor, so blocking has to come first. Results are built under a
 * ".partial" name and renamed into place, and failures are reported, not thrown.
 */
#include "ChatPanelSnapshot.h"

#include "AppKitWindows/PanelWindow.h"
#include "ChatPanelViews/ChatWindowView.h"
#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QWidget>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvix {
namespace {

// Into the service's log and onto standard error, which the demo's log collects.
void report(const std::string& message) {
  Logger::service().info("Chat panel snapshot: " + message);
  printRequiredLine("TarvixService: chat panel snapshot: " + message, OutputStream::standardError);
}

// The file the variable named when the signal was blocked.
std::string& snapshotPath() {
  static std::string path;
  return path;
}

// The top-level window that holds a chat window view, while it is shown: the panel's window stays
// visible while the panel is hidden, with an alpha of 0.
QWidget* shownChatPanel() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || window->windowOpacity() <= 0) continue;
    if (dynamic_cast<ChatWindowView*>(window)) return window;
    for (QWidget* child : window->findChildren<QWidget*>()) {
      if (dynamic_cast<ChatWindowView*>(child)) return window;
    }
  }
  return nullptr;
}

void writeSnapshot(const std::string& target) {
  QWidget* panel = shownChatPanel();
  if (!panel) {
    report("no chat panel is shown, so none was written");
    return;
  }
  const std::string partial = target + ".partial";
  std::error_code error;
  // The format is named because Qt would otherwise take it from the file suffix, and ".partial"
  // names none.
  if (!panel->grab().save(QString::fromStdString(partial), "PNG")) {
    report("cannot write " + partial);
    return;
  }
  std::filesystem::rename(partial, target, error);
  if (error) {
    // Reported before the cleanup, since the remove call overwrites the same error code.
    report("cannot write " + target + ": " + error.message());
    std::filesystem::remove(partial, error);
    return;
  }
  report("written to " + target);
}

std::string& windowsFolder() {
  static std::string folder;
  return folder;
}

// The panel windows on the screen, each as it shows (its content at its alpha), bottom first.
void writeWindows(const std::string& target) {
  const std::filesystem::path partial = target + ".partial";
  std::error_code error;
  std::filesystem::remove_all(partial, error);
  // A rename cannot replace a folder that still has files in it, so the earlier result goes first;
  // until the rename below, the target does not exist.
  std::filesystem::remove_all(target, error);
  std::filesystem::create_directories(partial, error);
  int place = 0;
  for (PanelWindow* window : PanelWindow::onScreenBottomToTop()) {
    QImage shown(window->widget()->size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    {
      // The painter lives in its own block so that it has finished with the image before the image
      // is saved.
      QPainter painter(&shown);
      painter.setOpacity(window->alphaValue());
      painter.drawImage(0, 0, renderedChildren(*window->widget()));
    }
    const QPoint corner = window->widget()->geometry().topLeft();
    char name[64];
    // Places count from 0, so the third window from the bottom with its corner at 120,40 becomes
    // "02@120,40.png". A failed save still uses up its number.
    std::snprintf(name, sizeof name, "%02d@%d,%d.png", place++, corner.x(), corner.y());
    const std::string file = (partial / name).string();
    if (!shown.save(QString::fromStdString(file), "PNG")) report("cannot write " + file);
  }
  std::filesystem::rename(partial, target, error);
  if (error) report("cannot write " + target + ": " + error.message());
}

}  // namespace

int blockChatPanelSnapshotSignal() {
  const char* path = std::getenv("TARVIX_DIAGNOSTIC_CHAT_PANEL_PNG");
  const char* folder = std::getenv("TARVIX_DIAGNOSTIC_WINDOWS_DIR");
  // A variable set to an empty string counts as unset. Past this check at least one target is
  // non-empty, and an empty one switches its output off.
  if ((!path || !*path) && (!folder || !*folder)) return -1;
  snapshotPath() = path ? path : "";
  windowsFolder() = folder ? folder : "";
  sigset_t snapshot;
  sigemptyset(&snapshot);
  sigaddset(&snapshot, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &snapshot, nullptr);
  // The descriptor receives only signals that are blocked; an unblocked SIGUSR1 would take its
  // default action and end the process. Being non-blocking lets the reading loop stop once nothing
  // is pending.
  return ::signalfd(-1, &snapshot, SFD_CLOEXEC | SFD_NONBLOCK);
}

void installChatPanelSnapshots(int descriptor) {
  if (descriptor < 0) return;
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated,
                   [descriptor, path = snapshotPath(), folder = windowsFolder()] {
                     signalfd_siginfo info{};
                     // All pending signals are drained first, so several that arrive close
                     // together give one round of pictures.
                     bool asked = false;
                     while (::read(descriptor, &info, sizeof info) == sizeof info) asked = true;
                     if (!asked) return;
                     // With both targets set, the folder is handled before the panel's file is
                     // written.
                     if (!folder.empty()) writeWindows(folder);
                     if (!path.empty()) writeSnapshot(path);
                   });
}

}  // namespace tarvix
