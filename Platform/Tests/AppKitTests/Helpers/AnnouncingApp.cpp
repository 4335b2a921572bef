// A second application for the workspace tests: announces itself on the session bus, comes to the
// front, and runs until it is asked to quit or the bus goes away.
//
//   AnnouncingApp [--bundle-identifier <id>] [--name <localized name>]
//
// Started from inside an application bundle (…/Name.app/Contents/MacOS/Name) it gives that bundle as
// its bundle URL.
#include "AppKit/NSWorkspace.h"
#include "Bus/Bus.h"

#include <csignal>
#include <filesystem>
#include <iostream>

using namespace tarvix;

namespace {

std::optional<std::string> bundleURLOf(const std::filesystem::path& executable) {
  auto macOS = executable.parent_path();
  auto contents = macOS.parent_path();
  auto bundle = contents.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
    return std::nullopt;
  }
  return "file://" + bundle.string() + "/";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  MainExecutor::shared()->bindToCurrentThread();
  ApplicationDescription description = ApplicationDescription::currentProcess();
  description.bundleIdentifier = "com.orvan.tarvix.test.Announcer";
  description.localizedName = "Announcer";
  description.bundleURL = bundleURLOf(std::filesystem::absolute(argv[0]));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--bundle-identifier") {
      description.bundleIdentifier = argv[i + 1];
    } else if (option == "--name") {
      description.localizedName = argv[i + 1];
    } else {
      std::cerr << "AnnouncingApp: unknown option " << option << "\n";
      return 2;
    }
  }

  try {
    auto connection = bus::Connection::openSession();
    auto workspace = runOnMainUntilDone(BusWorkspace::open(connection));
    bool quit = false;
    AnnouncementHandlers handlers{MainExecutor::shared(), {}, [&quit] { quit = true; }};
    auto announcement = runOnMainUntilDone(workspace->announceCurrentProcess(description, handlers));
    announcement->activate();

    auto onClose = connection->onClose(MainExecutor::shared(), [&quit] { quit = true; });
    while (!quit) MainExecutor::shared()->runUntil([&quit] { return quit; }, std::chrono::hours(1));
    announcement.reset();
    workspace.reset();
    connection->close();
    drainExecutors();  // the workspace's tasks end on the pool; let them before the process does
  } catch (const std::exception& error) {
    std::cerr << "AnnouncingApp: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
