// osascript, the stand-in: `osascript -e <line> [-e <line> ...]` runs the lines as one script, as
// osascript does, when it is one of the few forms the system writes (SystemEventsScripts.h). Other
// scripts fail with osascript's error line on standard error and status 1. The session bus (or the
// one DBUS_SESSION_BUS_ADDRESS names) is where it finds the running applications and their
// Accessibility trees.
#include "Accessibility/AXBusBackend.h"
#include "AppKit/NSWorkspace.h"
#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"
#include "SystemEventsScripts/SystemEventsScripts.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr const char* kUsage = "usage: osascript -e statement [-e statement ...]\n";

int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Runs the parsed script against the running applications; the exit status.
int runScript(const tarvix::osascript::Script& script, const std::string& source) {
  using namespace tarvix;
  try {
    auto connection = bus::Connection::session();
    installAXBackend(AXBusBackend::make(connection));
    auto workspace = spawn(makeDedicatedThread("workspace"), BusWorkspace::open(connection)).wait();
    const auto output = osascript::run(script, *workspace);
    if (!output.empty()) std::printf("%s\n", output.c_str());
    return 0;
  } catch (const osascript::ScriptError& error) {
    return fail(error.report(source.size()));
  } catch (const std::exception& error) {
    return fail("osascript: " + std::string(error.what()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);

  std::string source;
  bool any = false;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "-e") != 0 || index + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 1;
    }
    if (any) source += '\n';
    source += argv[++index];
    any = true;
  }
  if (!any) {
    std::fputs(kUsage, stderr);
    return 1;
  }

  osascript::Script script;
  try {
    script = osascript::parse(source);
  } catch (const osascript::ScriptError& error) {
    return fail(error.report(source.size()));
  }

  const int status = runScript(script, source);
  // The workspace cancelled its tasks as it went; they end on the pool before the program does,
  // which would otherwise drop their queued ends with their frames.
  drainExecutors();
  return status;
}
