#include "ChatPanelSnapshot.h"

#include "SuggestionWidget/SuggestionPanelContent/ChatWindowView.h"

#include <QApplication>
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

// The file the variable named when the signal was blocked.
std::string& snapshotPath() {
  static std::string path;
  return path;
}

// The top-level window that holds a chat window view, while it is shown.
QWidget* shownChatPanel() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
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
    std::fprintf(stderr, "TarvixService: no chat panel is shown, so no snapshot was written\n");
    return;
  }
  const std::string partial = target + ".partial";
  std::error_code error;
  if (!panel->grab().save(QString::fromStdString(partial), "PNG")) {
    std::fprintf(stderr, "TarvixService: cannot write the chat panel's snapshot %s\n", partial.c_str());
    return;
  }
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::filesystem::remove(partial, error);
    std::fprintf(stderr, "TarvixService: cannot write the chat panel's snapshot %s\n", target.c_str());
  }
}

}  // namespace

int blockChatPanelSnapshotSignal() {
  const char* path = std::getenv("TARVIX_DIAGNOSTIC_CHAT_PANEL_PNG");
  if (!path || !*path) return -1;
  snapshotPath() = path;
  sigset_t snapshot;
  sigemptyset(&snapshot);
  sigaddset(&snapshot, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &snapshot, nullptr);
  return ::signalfd(-1, &snapshot, SFD_CLOEXEC | SFD_NONBLOCK);
}

void installChatPanelSnapshots(int descriptor) {
  if (descriptor < 0) return;
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [descriptor, path = snapshotPath()] {
    signalfd_siginfo info{};
    bool asked = false;
    while (::read(descriptor, &info, sizeof info) == sizeof info) asked = true;
    if (asked) writeSnapshot(path);
  });
}

}  // namespace tarvix
