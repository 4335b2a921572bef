// SystemSettings, the stand-in for System Settings: the handler of "x-apple.systempreferences:"
// addresses, which the workspace's URL opening starts from the platform's tools folder.
//
//   SystemSettings [<x-apple.systempreferences: address>]
//
// It shows the Accessibility pane or the Extensions pane (SettingsPeer/SettingsWindow.h), for the
// application bundles that lie beside the tools folder. When another instance runs on the session bus,
// it hands that one the address and ends. QT_QPA_PLATFORM=offscreen runs it without a display.
#include "AppKit/NSWorkspace.h"
#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/PlatformTools.h"
#include "MainRunLoop/MainRunLoop.h"
#include "SettingsPeer/SettingsControl.h"
#include "SettingsPeer/SettingsWindow.h"

#include <QApplication>

#include <csignal>
#include <iostream>

namespace tarvix::settings {
namespace {

constexpr char kBundleIdentifier[] = "com.apple.systempreferences";

// What the process keeps on the bus until it ends.
struct BusPresence {
  std::shared_ptr<bus::Connection> connection;
  Subscription control;
  std::shared_ptr<ApplicationAnnouncement> announcement;
};

template <class T>
T waitOnOwnThread(Task<T> task) {
  return spawn(makeDedicatedThread("settings-bus"), std::move(task)).wait();
}

Task<std::shared_ptr<ApplicationAnnouncement>> announce() {
  auto description = ApplicationDescription::currentProcess();
  description.bundleIdentifier = kBundleIdentifier;
  description.localizedName = "System Settings";
  description.active = true;
  auto workspace = NSWorkspace::shared();
  auto announcement = co_await workspace->announceCurrentProcess(std::move(description));
  co_return announcement;
}

}  // namespace
}  // namespace tarvix::settings

int main(int argc, char** argv) {
  using namespace tarvix;
  using namespace tarvix::settings;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 2) {
    std::cerr << "usage: SystemSettings [<x-apple.systempreferences: address>]\n";
    return 2;
  }
  const std::string address = argc == 2 ? argv[1] : "";
  const auto pane = paneForAddress(address);
  if (!address.empty() && !pane) std::cerr << "SystemSettings: no pane for " << address << "\n";

  QApplication application(argc, argv);
  driveMainExecutorFromQt();

  BusPresence presence;
  try {
    presence.connection = bus::Connection::session();
    const auto claimed = waitOnOwnThread(presence.connection->requestName(control::name));
    if (claimed != bus::NameRequestResult::primaryOwner && claimed != bus::NameRequestResult::alreadyOwner) {
      waitOnOwnThread(openInRunningInstance(presence.connection, address));
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "SystemSettings: running without the session bus: " << error.what() << "\n";
    presence.connection.reset();
  }

  SettingsWindow window(platformToolsDirectory().parent_path());
  if (pane) window.showPane(*pane);
  if (presence.connection) {
    presence.control = exportControl(*presence.connection, &window);
    try {
      presence.announcement = waitOnOwnThread(announce());
    } catch (const std::exception& error) {
      std::cerr << "SystemSettings: not announced among the running applications: " << error.what() << "\n";
    }
  }
  window.show();
  const int status = QApplication::exec();
  presence.control = {};
  presence.announcement.reset();
  return status;
}
