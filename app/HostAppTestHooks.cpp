// The end-to-end test's hooks into the host app; see HostAppTestHooks.h.
#include "HostAppTestHooks.h"

#include "AppKitWindows/WindowImage.h"
#include "Foundation/RequiredOutput.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QSocketNotifier>

#include <unistd.h>

#include <string>
#include <vector>

namespace tarvix::testhooks {
namespace {

std::vector<Subscription> subscriptions;
std::string pendingInput;
std::string lastOverlayLine;

void say(const std::string& line) {
  printRequiredLine(line);
}

// What the overlay shows, as its model's values arrive.
struct OverlayState {
  bool ready = false;
  std::string progress;
  std::string message;

  std::string line() const {
    return "overlay " + std::string(ready ? "ready" : "shown") + " | " + progress + " | " + message;
  }
};
OverlayState overlay;

// The model changes with every progress report; a line only when what it shows changed.
void sayOverlay() {
  auto line = overlay.line();
  if (line == lastOverlayLine) return;
  lastOverlayLine = line;
  say(line);
}

std::string lights(const ServiceStateChecker& checker) {
  const bool granted = checker.isAccessibilityPermissionGranted.get() == ObservedAXStatus::granted;
  const bool added = checker.isExtensionPermissionGranted.get() == ExtensionPermissionStatus::granted;
  return std::string("lights ") + (granted ? "已授权" : "未授权") + " " +
         (checker.isRunning.get() ? "已启动" : "未启动") + " " + (added ? "已添加" : "未添加");
}

void press(QMainWindow& window, const std::string& title) {
  const auto wanted = QString::fromStdString(title);
  for (auto* button : window.findChildren<QAbstractButton*>()) {
    if (button->text() != wanted) continue;
    button->click();
    say("pressed " + title);
    return;
  }
  say("no button " + title);
}

// The window as shown, into a PNG that replaces the file whole.
void render(QMainWindow& window, const std::string& file) {
  if (!writeWindowImage(window, file)) {
    say("cannot render " + file);
    return;
  }
  say("rendered " + file);
}

void runCommand(QMainWindow& window, const std::string& command) {
  if (command == "quit") {
    QApplication::quit();
  } else if (command.starts_with("press ")) {
    press(window, command.substr(6));
  } else if (command.starts_with("render ")) {
    render(window, command.substr(7));
  } else {
    say("unknown command " + command);
  }
}

void readCommands(QPointer<QMainWindow> window, QSocketNotifier* notifier) {
  char buffer[512];
  const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (count <= 0) {
    notifier->setEnabled(false);
    QApplication::quit();
    return;
  }
  pendingInput.append(buffer, static_cast<std::size_t>(count));
  for (auto end = pendingInput.find('\n'); end != std::string::npos; end = pendingInput.find('\n')) {
    const auto command = pendingInput.substr(0, end);
    pendingInput.erase(0, end + 1);
    if (window) runCommand(*window, command);
  }
}

Task<void> awaitStartUp(TaskHandle<void> startUp) {
  try {
    co_await startUp;
  } catch (const std::exception& error) {
    say(std::string("start-up failed ") + error.what());
    co_return;
  }
  say("start-up done");
}

}  // namespace

void install(QMainWindow& window, std::shared_ptr<ContentModel> content, std::shared_ptr<GuideModel> guide) {
  auto main = MainExecutor::shared();
  // The status text, then the guide's three indicators as they read with it.
  std::weak_ptr<ServiceStateChecker> weakChecker = content->serviceChecker;
  subscriptions.push_back(
      content->serviceChecker->statusPromt.subscribe(main, [weakChecker](const std::string& text) {
        say("status " + text);
        if (auto checker = weakChecker.lock()) say(lights(*checker));
      }));
  // Each value's own changes, in the order they were made: reading the model when a change is
  // announced would see whatever it holds by then, and miss the states a quick download passes.
  auto& model = *content->loading;
  overlay = {model.agentReady.get(), model.loadProgress.get(), model.message.get()};
  lastOverlayLine = overlay.line();
  subscriptions.push_back(model.agentReady.subscribe(main, [](const bool& ready) {
    overlay.ready = ready;
    sayOverlay();
  }));
  subscriptions.push_back(model.loadProgress.subscribe(main, [](const std::string& progress) {
    overlay.progress = progress;
    sayOverlay();
  }));
  subscriptions.push_back(model.message.subscribe(main, [](const std::string& message) {
    overlay.message = message;
    sayOverlay();
  }));
  std::weak_ptr<GuideModel> weakGuide = guide;
  subscriptions.push_back(guide->showAlert.subscribe(main, [weakGuide](const bool& shown) {
    auto model = weakGuide.lock();
    if (shown && model) say("alert " + model->alertMsg.get());
  }));

  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window,
                   [window = QPointer<QMainWindow>(&window), notifier] { readCommands(window, notifier); });
}

void reportWhenDone(TaskHandle<void> startUp) {
  spawn<void>(MainExecutor::shared(), awaitStartUp(std::move(startUp)));
}

}  // namespace tarvix::testhooks
