// axtrust grant|revoke <bundle-identifier>: changes the current user's Accessibility grant list.
#include "Accessibility/AXTrust.h"
#include "Foundation/RequiredOutput.h"

#include <exception>
#include <string>
#include <string_view>

namespace {

// Exit status for a command line the tool cannot use, as opposed to 1 for a change that failed.
constexpr int kUsageError = 64;

// The tool's usage and failures go to standard error.
void printError(const std::string& line) {
  tarvix::printRequiredLine(line, tarvix::OutputStream::standardError);
}

int usage() {
  printError("usage: axtrust grant|revoke <bundle-identifier>");
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's name counts too, so "axtrust grant com.example.app" gives an argc of 3.
  if (argc != 3) return usage();
  const std::string_view command = argv[1];
  const std::string_view identifier = argv[2];
  // Rejecting other commands here lets the else branch below stand for "revoke" alone.
  if (command != "grant" && command != "revoke") return usage();
  if (!tarvix::AXTrustList::isValidBundleIdentifier(identifier)) {
    printError("axtrust: not a bundle identifier: \"" + std::string(identifier) + "\"");
    return kUsageError;
  }
  // An exception from the list becomes one line on standard error and status 1.
  try {
    if (command == "grant") {
      tarvix::AXTrustList::grant(identifier);
    } else {
      tarvix::AXTrustList::revoke(identifier);
    }
  } catch (const std::exception& error) {
    printError(std::string("axtrust: ") + error.what());
    return 1;
  }
  return 0;
}
