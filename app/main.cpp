// The host app Tarvix_for_Xcode, and its composition root: the main executor on Qt's event loop, the
// platform fixed to saas before any window exists, the process announced among the running
// applications, and one main window whose content runs the start-up action each time it is shown.
#include "AppConfig/AppConfig.h"
#include "AppKit/Workspace.h"
#include "Concurrency/Concurrency.h"
#include "HostApp/ContentModel.h"
#include "HostApp/GuideModel.h"
#include "HostApp/UserSettings.h"
#include "HostAppViews/HostAppViews.h"
#include "Logger/Logger.h"
#ifdef TARVIX_HOST_APP_TEST_HOOKS
#include "HostAppTestHooks.h"
#endif

#include <QApplication>
#include <QMainWindow>
#include <QPointer>

#include <csignal>
#include <iostream>

namespace tarvix {
namespace {

// Runs the main executor's work from Qt's event loop each time work is queued.
void driveMainExecutorFromQt() {
  auto main = MainExecutor::shared();
  main->bindToCurrentThread();
  main->setWakeUp([] {
    QMetaObject::invokeMethod(
        qApp, [] { MainExecutor::shared()->runPending(); }, Qt::QueuedConnection);
  });
}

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
    auto workspace = Workspace::shared();
    announcement =
        co_await workspace->announceCurrentProcess(ApplicationDescription::currentProcess(), handlers);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    // Without a session bus the app still works; only other programs cannot see it.
    Logger::service().error(std::string("Announcing the host app failed: ") + error.what());
  }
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
  QApplication application(argc, argv);
  driveMainExecutorFromQt();
  TarvixForXcodeApp app;

  auto checker = std::make_shared<ServiceStateChecker>();
  auto content = std::make_shared<ContentModel>(checker, std::make_shared<AgentLoadingModel>());
  auto guide = GuideModel::make(checker);
  auto settings = std::make_shared<GeneralSettingsModel>();

  QMainWindow window;
  window.setWindowTitle("Tarvix for Xcode");
  auto* view = new ContentView(content, guide, settings);
  view->setOnAppear([] {
    auto startUp = runStartUpAction();
#ifdef TARVIX_HOST_APP_TEST_HOOKS
    testhooks::reportWhenDone(std::move(startUp));
#endif
  });
  window.setCentralWidget(view);
#ifdef TARVIX_HOST_APP_TEST_HOOKS
  testhooks::install(window, content, guide);
#endif
  spawn<void>(MainExecutor::shared(), announce(windowHandlers(QPointer<QMainWindow>(&window))));
  window.show();

  QApplication::exec();
  announcement.reset();
  Logger::flush();
  return 0;
}
