// The stand-in Xcode: an editor window on a file, the "Editor" menu with the source-editor
// extension's commands (the extension runs as its own process through the XcodeKit host), its
// Accessibility tree, and its announcement among the running applications as "com.apple.dt.Xcode".
//
//   Xcode [--extension <Tarvix.appex>] [--script <file> | --script -] [<file to open>]
//
// With a script (see XcodePeer/XcodeScript.h) it carries out the lines and exits with the script's
// result; without one it stays open for a person until the window is closed. QT_QPA_PLATFORM=offscreen
// runs it without a display.
#include "AppKit/Workspace.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"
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

// The one place that owns the tree: the Accessibility bus backend publishes it from here once it
// exists. Until then it is the process's in-process backend, which the scripts' presses go through.
void publishAccessibilityTree(const std::shared_ptr<AXElementTree>& tree) {
  installAXBackend(tree);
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
  auto workspace = Workspace::shared();
  auto announcing = workspace->announceCurrentProcess(std::move(description), std::move(handlers));
  auto announcement = co_await std::move(announcing);
  announcement->activate();
  co_return announcement;
}

Task<void> start(std::shared_ptr<XcodeSession> session, Options options,
                 std::shared_ptr<std::shared_ptr<ApplicationAnnouncement>> announcement) {
  try {
    auto announcing = announce(session);
    *announcement = co_await std::move(announcing);
  } catch (const std::exception& error) {
    std::cerr << "Xcode: not announced among the running applications: " << error.what() << "\n";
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
  auto main = MainExecutor::shared();
  main->bindToCurrentThread();
  main->setWakeUp([] {
    QMetaObject::invokeMethod(
        qApp, [] { MainExecutor::shared()->runPending(); }, Qt::QueuedConnection);
  });

  auto tree = AXElementTree::make();
  publishAccessibilityTree(tree);
  auto session = std::make_shared<XcodeSession>(tree, ::getpid());
  session->window().show();
  // Kept to the end of the process: the name goes with the bus connection when the process ends, as
  // it would after a crash, so that no release of it is still on its way at exit.
  static const auto* const announcement = new std::shared_ptr<std::shared_ptr<ApplicationAnnouncement>>(
      std::make_shared<std::shared_ptr<ApplicationAnnouncement>>());
  spawn(main, start(session, *options, *announcement));
  const int result = app.exec();
  session->close();
  main->runPending();
  return result;
}
