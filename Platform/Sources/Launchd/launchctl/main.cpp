// launchctl: loads and unloads per-user launch agents on the session bus.
//
//   launchctl load <plist>     registers the agent's service for bus activation
//   launchctl unload <plist>   removes the registration and stops the running instance
//
// Failures are written to standard output: the host app shows that text to the user when the
// exit status is not zero.
#include "Foundation/RequiredOutput.h"
#include "Launchd/Launchd.h"

#include <csignal>
#include <cstring>
#include <string>

namespace {

int usage() {
  tarvix::printRequiredLine("usage: launchctl load <plist>\n       launchctl unload <plist>");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) return usage();
  const std::string command = argv[1];
  try {
    if (command == "load") {
      tarvix::launchd::load(argv[2]);
    } else if (command == "unload") {
      tarvix::launchd::unload(argv[2]);
    } else {
      return usage();
    }
  } catch (const std::exception& error) {
    tarvix::printRequiredLine(error.what());
    return 1;
  }
  return 0;
}
