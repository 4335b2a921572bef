// TarvixService, the background service: the composition root. It installs the platform pieces and
// creates the shared instances in this order: the platform type, the application and its main loop
// (Qt's event loop drives the main executor), `Service.shared` and its start, the announcement among
// the running applications, and then the XPC listener on the Mach service name
// "<BUNDLE_IDENTIFIER_BASE>.xpcservice" with `Service::XPCRequestHandler` exported to every connection of the
// user. SIGTERM, SIGINT and a quit request from the workspace await `prepareForExit()` before the
// process exits with status 0.
//
// It starts by bus activation once the host app's launch agent is loaded, and also when started by hand.
// Every part is installed here: one left out ends the program at once, naming it (Service/MissingPart.h).
#include "Accessibility/AXBusBackend.h"
#include "AppConfig/AppConfig.h"
#include "AppKit/NSWorkspace.h"
#include "AppKit/Pasteboard.h"
#include "AppKitWindows/QtPasteboard.h"
#include "ChatPanel/LiveChatPanelService.h"
#include "ChatPanelSnapshot.h"
#include "Concurrency/Concurrency.h"
#include "EventTap/BusEventTaps.h"
#include "EventTap/QtKeyEvents/QtKeyEvents.h"
#include "Foundation/Bundle.h"
#include "Foundation/PlatformTools.h"
#include "Foundation/RequiredOutput.h"
#include "GlobalShortcutManager/ChatPanelShortcutManager.h"
#include "KeyBindingManager/EventTapKeyBindingManager.h"
#include "Logger/Logger.h"
#include "MainRunLoop/MainRunLoop.h"
#include "MainRunLoop/QtMessages.h"
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"
#include "RealtimeSuggestions/RealtimeSuggestionWiring.h"
#include "ScheduledCleaner/IdleWorkspaceCleaner.h"
#include "Service/Service.h"
#include "Service/ServiceComponents.h"
#include "Service/WidgetGUIController.h"
#include "Service/WindowBaseCommandHandler.h"
#include "Service/XPCRequestHandler.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetWindows.h"
#include "WebKit/QtWebView.h"
#include "XPC/XPC.h"
#include "XcodeThemeController/XcodeThemeSynchronizer.h"

#include <QApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tarvix {
namespace {

// Signals the process ends on, read from a descriptor on the main loop instead of a handler: blocked in
// every thread (the mask is inherited by threads made later) so that only the descriptor sees them.
int blockTerminationSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  return ::signalfd(-1, &terminating, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The widget's trigger button asks at the editor the real-time controller follows.
std::atomic<bool> exiting{false};

Task<void> exitAfterPreparing() {
  auto preparing = Service::shared()->prepareForExit();
  co_await std::move(preparing);
  Logger::flush();
  // Not through the event loop: a modal box (an updater alert) may hold a nested one.
  std::_Exit(0);
}

void quit() {
  if (exiting.exchange(true)) return;
  spawn(MainExecutor::shared(), exitAfterPreparing());
}

Task<void> listen(std::shared_ptr<XPCListener> listener) {
  try {
    co_await listener->resume();
  } catch (const std::exception& error) {
    Logger::service().error(std::string("XPC listener: ") + error.what());
    printRequiredLine(std::string("TarvixService: ") + error.what(), OutputStream::standardError);
    Logger::flush();
    std::_Exit(1);
  }
}

Task<void> routeOwnKeyEvents(std::shared_ptr<BusEventTaps> taps) {
  try {
    Task<void> starting = taps->startRouting();
    co_await std::move(starting);
  } catch (const std::exception& error) {
    Logger::service().error(std::string("Key events of the service's windows: ") + error.what());
  }
}

Task<std::shared_ptr<ApplicationAnnouncement>> announce() {
  auto description = ApplicationDescription::currentProcess();
  if (auto bundle = Bundle::main()) {
    description.bundleIdentifier = bundle->bundleIdentifier();
    description.bundleURL = bundle->bundleURL();
    description.localizedName = bundle->string("CFBundleDisplayName");
  }
  AnnouncementHandlers handlers{
      .executor = MainExecutor::shared(), .activate = {}, .terminate = [] { quit(); }};
  auto announcing =
      NSWorkspace::shared()->announceCurrentProcess(std::move(description), std::move(handlers));
  auto announcement = co_await std::move(announcing);
  co_return announcement;
}

// The listener opens only once the announcement has ended, so that a caller whose request started
// the service finds it among the running applications, as an application launched on a Mac is
// listed from its start. Without an announcement (no workspace on the bus) it opens all the same.
Task<void> listenAfterAnnouncing(TaskHandle<std::shared_ptr<ApplicationAnnouncement>> announcing,
                                 std::shared_ptr<XPCListener> listener) {
  try {
    auto announcement = co_await announcing;
    (void)announcement;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // Logged where the announcement is collected at exit.
  }
  co_await listen(std::move(listener));
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  using namespace tarvix;
  const int terminating = blockTerminationSignals();
  const int snapshots = blockChatPanelSnapshotSignal();
  Logger::installAsLogSink();
  forwardQtMessagesToLog();
  AppConfig::setPlatform(AppConfig::PlatformType::saas);
  // The shell probes (sw_vers, xcodebuild) find the platform's tools as a Mac's find /usr/bin.
  placePlatformToolsOnPath();
  // Without a display (a headless session, a bus that started us without one) the windows are drawn
  // offscreen rather than the program ending at start.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Offscreen, the chat page renders in software.
  if (std::string_view(std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "") == "offscreen")
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);

  // The chat page's web views share their GL contexts with the windows.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  driveMainExecutorFromQt();
  QSocketNotifier terminationNotifier(terminating, QSocketNotifier::Read);
  QObject::connect(&terminationNotifier, &QSocketNotifier::activated, [terminating] {
    signalfd_siginfo info{};
    while (::read(terminating, &info, sizeof info) == sizeof info) {
    }
    quit();
  });
  installChatPanelSnapshots(snapshots);

  // Xcode's tree is read from its publication on the session bus (without a bus the listener below
  // reports the failure); every editor command reaches the real command handler.
  try {
    installAXBackend(AXBusBackend::make(bus::Connection::session()));
    // The Tab and Esc tap and the chat shortcut tap the key events that Xcode routes over the bus;
    // the service's own windows route theirs through the same taps, so that the chat shortcut also
    // works while the chat panel has the focus.
    auto taps = BusEventTaps::make(bus::Connection::session());
    installEventTapSystem(taps);
    spawn(sharedPool(), routeOwnKeyEvents(taps));
  } catch (const bus::BusError& error) {
    Logger::service().error(std::string("Accessibility: ") + error.what());
  }
  ApplicationKeyRouting ownKeyEvents;
  setSuggestionCommandHandlerFactory(WindowBaseCommandHandler::factory());
  // The chat's pasteboard is the desktop's clipboard.
  Pasteboard::setGeneral(std::make_shared<QtPasteboard>());
  // The project index analyzer behind the neighbour snippets, made before any request looks one up.
  Analyzer::shared();

  // The service's long-lived parts.
  ServiceComponents components;
  components.makeXcodeThemeController = [] { return theme::XcodeThemeSynchronizer::make(); };
  components.makeScheduledCleaner = [] { return service::IdleWorkspaceCleaner::make(); };
  // Suggestions while typing, and Tab and Esc's accept and dismiss in Xcode's focused editor.
  const auto realtime = service::RealtimeSuggestionWiring::install(components);
  components.makeGUIController = [realtime] {
    const auto& editorActions = realtime.editorActions();
    auto environment = widget::SuggestionWidgetEnvironment::defaults();
    auto windows = std::make_shared<QtWidgetWindowFactory>();
    windows->chatPage = {std::make_shared<QtWebViewFactory>(),
                         [](const WebView& view) { return static_cast<const QtWebView&>(view).widget(); }};
    environment.windows = std::move(windows);
    environment.chat = liveChatBackEnd();
    auto actions = GUIControllerActions::defaults();
    actions.acceptSuggestionInActiveEditor = [editorActions] {
      return editorActions->acceptSuggestionInActiveEditor();
    };
    actions.triggerSuggestions = [realtime] { return realtime.triggerAtFollowedEditor(); };
    actions.runCustomCommand = [editorActions](CustomCommand command) {
      return editorActions->runCustomCommand(std::move(command));
    };
    return WidgetGUIController::make(widget::WidgetWindowsController::make(std::move(environment)),
                                     std::move(actions));
  };
  components.makeKeyBindingManager =
      [](KeyBindingManager::Callbacks callbacks) -> std::shared_ptr<KeyBindingManager> {
    return std::make_shared<service::EventTapKeyBindingManager>(std::move(callbacks));
  };
  components.makeGlobalShortcutManager =
      [](std::shared_ptr<GraphicalUserInterfaceController> gui) -> std::shared_ptr<GlobalShortcutManager> {
    return std::make_shared<service::ChatPanelShortcutManager>(std::move(gui));
  };
  Service::setShared(Service::make(std::move(components)));
  auto service = Service::shared();
  service->start();

  const auto bundle = Bundle::main();
  const auto base = bundle ? bundle->string("BUNDLE_IDENTIFIER_BASE") : std::nullopt;
  if (!base) {
    printRequiredLine("TarvixService: the bundle has no BUNDLE_IDENTIFIER_BASE.",
                      OutputStream::standardError);
    return 1;
  }
  const auto listenerQueue = makeStrand();
  auto listener =
      XPCListener::forMachService(xpcServiceName(*base), xpcServiceInterface(*base), listenerQueue);
  listener->setShouldAcceptNewConnection([](XPCIncomingConnection& connection) {
    connection.setExportedObject(exportXPCService(std::make_shared<Service::XPCRequestHandler>()));
    return true;
  });

  std::shared_ptr<ApplicationAnnouncement> announcement;
  auto announcing = spawn(MainExecutor::shared(), announce());
  spawn(listenerQueue, listenAfterAnnouncing(announcing, listener));

  const int status = application.exec();
  try {
    if (announcing.isDone()) announcement = announcing.wait();
  } catch (const std::exception& error) {
    Logger::service().error(std::string("Announcement: ") + error.what());
  }
  Logger::flush();
  // The parts and the loop threads stay as they are: leave without running their destructors.
  std::_Exit(status);
}
