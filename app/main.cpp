// The host app Tarvix_for_Xcode, and its composition root: the main executor on Qt's event loop, the
// platform fixed to saas before any window exists, the process announced among the running
// applications, and one main window whose content runs the start-up action each time it is shown.
//
//   Tarvix_for_Xcode [--render-window <file.png>]
//
// With --render-window, once the first start-up action has ended, the overlay has settled (the
// agent ready, or its download failed) and a status check run after that has answered, the main
// window is rendered once into that PNG (written under a sibling name and renamed, so a reader never
// sees half of it), showing the lights that check gave; the app keeps running.
#include "AppConfig/AppConfig.h"
#include "AppKit/NSWorkspace.h"
#include "AppKitWindows/WindowImage.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/PlatformTools.h"
#include "Foundation/RequiredOutput.h"
#include "HostApp/ContentModel.h"
#include "HostApp/GuideModel.h"
#include "HostApp/UserSettings.h"
#include "HostAppViews/HostAppViews.h"
#include "Logger/Logger.h"
#include "MainRunLoop/MainRunLoop.h"
#include "MainRunLoop/QtMessages.h"
#ifdef TARVIX_HOST_APP_TEST_HOOKS
#include "HostAppTestHooks.h"
#endif

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <optional>

namespace tarvix {
namespace {

std::shared_ptr<ApplicationAnnouncement> announcement;

// Kept out of the coroutine below: g++ 12 mishandles lambdas that capture coroutine locals.
AnnouncementHandlers windowHandlers(QPointer<QMainWindow> window) {
  AnnouncementHandlers handlers;
  handlers.executor = MainExecutor::shared();
  handlers.activate = [window] {
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
  };
  handlers.terminate = [] { QApplication::quit(); };
  return handlers;
}

Task<void> announce(AnnouncementHandlers handlers) {
  try {
    auto workspace = NSWorkspace::shared();
    announcement =
        co_await workspace->announceCurrentProcess(ApplicationDescription::currentProcess(), handlers);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // Without a session bus the app still works; only other programs cannot see it.
    Logger::service().error(std::string("Announcing the host app failed: ") + error.what());
  }
}

class WindowRender;
Task<void> noteStatusChecked(std::shared_ptr<ServiceStateChecker> checker, WindowRender* render);

// The window rendered once into a PNG (--render-window), when the start-up action and the download
// have ended and a status check has answered since.
class WindowRender {
 public:
  explicit WindowRender(std::filesystem::path file) : file_(std::move(file)) {}
  bool startUpDone = false;
  bool statusChecked = false;

  void watch(QMainWindow& window, std::shared_ptr<AgentLoadingModel> loading,
             std::shared_ptr<ServiceStateChecker> checker) {
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [this, &window, timer, loading, checker] {
      const bool settled = loading->agentReady.get() || loading->loadProgress.get() == kAgentRetryText;
      if (!startUpDone || !settled) return;
      // The lights show what a check found only once one has answered; the start-up's own may have
      // asked before the service was loaded.
      if (!checkAsked_) {
        checkAsked_ = true;
        spawn<void>(MainExecutor::shared(), noteStatusChecked(checker, this));
        return;
      }
      if (!statusChecked) return;
      timer->stop();
      render(window);
    });
    timer->start(100);
  }

 private:
  void render(QMainWindow& window) {
    if (!writeWindowImage(window, file_)) {
      printRequiredLine("Tarvix_for_Xcode: cannot write " + file_.string(), OutputStream::standardError);
    }
  }
  std::filesystem::path file_;
  bool checkAsked_ = false;
};

// The check publishes on the main executor; the render follows on a later turn of the timer.
Task<void> noteStatusChecked(std::shared_ptr<ServiceStateChecker> checker, WindowRender* render) {
  Task<void> checking = checker->check();
  co_await std::move(checking);
  render->statusChecked = true;
}

Task<void> noteStartUpDone(TaskHandle<void> startUp, WindowRender* render) {
  try {
    co_await startUp;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // The start-up action reports its own failures; the window is rendered as it then looks.
  }
  render->startUpDone = true;
}

}  // namespace

// The app object: the platform is fixed before any scene or view exists.
class TarvixForXcodeApp {
 public:
  TarvixForXcodeApp() {
    AppConfig::setPlatform(AppConfig::PlatformType::saas);
    Logger::service().info("App platform: saas");
  }
};

}  // namespace tarvix

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  Logger::installAsLogSink();
  forwardQtMessagesToLog();
  // The shell probes (sw_vers, xcodebuild, networksetup) find the platform's tools as a Mac's find
  // /usr/bin.
  placePlatformToolsOnPath();
  QApplication application(argc, argv);
  std::optional<WindowRender> render;
  const auto arguments = QApplication::arguments();
  if (arguments.size() == 3 && arguments[1] == "--render-window" && !arguments[2].isEmpty()) {
    render.emplace(arguments[2].toStdString());
  } else if (arguments.size() != 1) {
    printRequiredLine("usage: Tarvix_for_Xcode [--render-window <file.png>]", OutputStream::standardError);
    return 2;
  }
  driveMainExecutorFromQt();
  TarvixForXcodeApp app;

  auto checker = std::make_shared<ServiceStateChecker>();
  auto content = std::make_shared<ContentModel>(checker, std::make_shared<AgentLoadingModel>());
  auto guide = GuideModel::make(checker);
  auto settings = std::make_shared<GeneralSettingsModel>();

  QMainWindow window;
  window.setWindowTitle("Tarvix for Xcode");
  auto* view = new ContentView(content, guide, settings);
  view->setOnAppear([&render] {
    auto startUp = runStartUpAction();
    if (render && !render->startUpDone) {
      spawn<void>(MainExecutor::shared(), noteStartUpDone(startUp, &*render));
    }
#ifdef TARVIX_HOST_APP_TEST_HOOKS
    testhooks::reportWhenDone(std::move(startUp));
#endif
  });
  window.setCentralWidget(view);
#ifdef TARVIX_HOST_APP_TEST_HOOKS
  testhooks::install(window, content, guide);
#endif
  spawn<void>(MainExecutor::shared(), announce(windowHandlers(QPointer<QMainWindow>(&window))));
  if (render) render->watch(window, content->loading, checker);
  window.show();

  QApplication::exec();
  announcement.reset();
  Logger::flush();
  return 0;
}
