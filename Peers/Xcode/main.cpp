// The stand-in Xcode: an editor window on a file, the "Editor" menu with the source-editor
// extension's commands (the extension runs as its own process through the XcodeKit host), its
// Accessibility tree, its key events routed through the event taps of other processes, and its
// announcement among the running applications as "com.apple.dt.Xcode".
//
//   Xcode [--extension <Tarvix.appex>] [--script <file> | --script -] [<file to open>]
//
// With a script (see XcodePeer/XcodeScript.h) it carries out the lines and exits with the script's
// result; without one it stays open for a person until the window is closed. QT_QPA_PLATFORM=offscreen
// runs it without a display.
#include "Accessibility/AXBusBackend.h"
#include "Accessibility/AXTreePublication.h"
#include "AppKit/NSWorkspace.h"
#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
#include "MainRunLoop/MainRunLoop.h"
#include "XcodePeer/KeyEventRouting.h"
#include "XcodePeer/XcodeScript.h"
#include "XcodePeer/XcodeSession.h"

#include <QApplication>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

namespace tarvix::xcode {
namespace {

struct Options {
  std::filesystem::path extension = TARVIX_EXTENSION_BUNDLE;
  std::optional<std::string> script;
  std::optional<std::filesystem::path> file;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool hasValue = index + 1 < argc;
    if (argument == "--extension" && hasValue) {
      options.extension = argv[++index];
    } else if (argument == "--script" && hasValue) {
      options.script = argv[++index];
    } else if (!argument.starts_with("--") && !options.file) {
      options.file = argument;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// What the process keeps on the bus until it ends: its announcement and its published tree. Both go
// with the bus connection when the process ends, as they would after a crash, so that no release of
// them is still on its way at exit.
struct BusPresence {
  std::shared_ptr<ApplicationAnnouncement> announcement;
  std::unique_ptr<AXTreePublication> tree;
};

// The one place that owns the tree: the process's own calls (the scripts' presses) read it in
// process, and every other process reads it from its publication on the session bus.
Task<void> publishAccessibilityTree(std::shared_ptr<AXElementTree> tree,
                                    std::shared_ptr<BusPresence> presence) {
  auto connection = bus::Connection::session();
  installAXBackend(AXBusBackend::make(connection, tree));
  auto publishing = publishAXTree(connection, tree, MainExecutor::shared());
  presence->tree = co_await std::move(publishing);
}

// The script's lines, read on a thread of their own so that the program runs while they come.
ChannelReceiver<std::string> scriptLines(const std::string& source) {
  auto [sender, receiver] = makeChannel<std::string>();
  std::thread([sender = std::move(sender), source]() mutable {
    std::ifstream file;
    if (source != "-") file.open(source);
    std::istream& input = source == "-" ? std::cin : file;
    if (source != "-" && !file) std::cerr << "Xcode: cannot read the script " << source << "\n";
    for (std::string line; std::getline(input, line);) sender.send(line);
    sender.finish();
  }).detach();
  return std::move(receiver);
}

Task<std::shared_ptr<ApplicationAnnouncement>> announce(std::shared_ptr<XcodeSession> session) {
  auto description = ApplicationDescription::currentProcess();
  description.bundleIdentifier = "com.apple.dt.Xcode";
  description.bundleURL = Bundle::main()->bundleURL();
  description.localizedName = "Xcode";
  description.active = true;
  std::weak_ptr<XcodeSession> weak = session;
  AnnouncementHandlers handlers{.executor = MainExecutor::shared(),
                                .activate =
                                    [weak] {
                                      if (auto strong = weak.lock()) strong->window().raise();
                                    },
                                .terminate = [] { QApplication::quit(); }};
  auto workspace = NSWorkspace::shared();
  auto announcing = workspace->announceCurrentProcess(std::move(description), std::move(handlers));
  auto announcement = co_await std::move(announcing);
  announcement->activate();
  co_return announcement;
}

Task<void> start(std::shared_ptr<XcodeSession> session, std::shared_ptr<AXElementTree> tree, Options options,
                 std::shared_ptr<BusPresence> presence) {
  try {
    auto announcing = announce(session);
    presence->announcement = co_await std::move(announcing);
  } catch (const std::exception& error) {
    std::cerr << "Xcode: not announced among the running applications: " << error.what() << "\n";
  }
  try {
    auto publishing = publishAccessibilityTree(tree, presence);
    co_await std::move(publishing);
  } catch (const std::exception& error) {
    std::cerr << "Xcode: the Accessibility tree is not published on the bus: " << error.what() << "\n";
  }
  try {
    auto routing = routeKeyEventsOverBus(bus::Connection::session());
    co_await std::move(routing);
  } catch (const std::exception& error) {
    std::cerr << "Xcode: key events reach the editor without the event taps: " << error.what() << "\n";
  }
  try {
    auto loading = session->loadExtension(options.extension);
    co_await std::move(loading);
  } catch (const std::exception& error) {
    std::cerr << "Xcode: " << error.what() << "\n";
  }
  if (options.file) {
    try {
      session->open(*options.file);
    } catch (const std::exception& error) {
      std::cerr << "Xcode: " << error.what() << "\n";
    }
  }
  if (!options.script) co_return;
  auto running = runScript(session, scriptLines(*options.script),
                           [](const std::string& line) { std::cout << line << std::endl; });
  const int result = co_await std::move(running);
  QApplication::exit(result);
}

}  // namespace
}  // namespace tarvix::xcode

int main(int argc, char** argv) {
  using namespace tarvix;
  using namespace tarvix::xcode;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: Xcode [--extension <bundle.appex>] [--script <file> | --script -] [<file>]\n";
    return 2;
  }
  driveMainExecutorFromQt();
  auto main = MainExecutor::shared();

  auto tree = AXElementTree::make();
  installAXBackend(tree);
  auto session = std::make_shared<XcodeSession>(tree, ::getpid());
  session->window().show();
  // Kept to the end of the process (see BusPresence).
  static const auto* const presence = new std::shared_ptr<BusPresence>(std::make_shared<BusPresence>());
  spawn(main, start(session, tree, *options, *presence));
  const int result = app.exec();
  session->close();
  main->runPending();
  return result;
}
