// A second process for the logger tests. Run from inside a bundle tree, it logs under that bundle's
// identifier.
//
//   LoggerTestHelper turn-on-verbose-log <message>   logs <message>, turns "TarvixVerboseLog" on,
//                                                    logs <message> again
#include <iostream>
#include <string>

#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

int main(int argc, char** argv) {
  using namespace tarvix;
  if (argc != 3 || std::string(argv[1]) != "turn-on-verbose-log") {
    std::cerr << "usage: LoggerTestHelper turn-on-verbose-log <message>\n";
    return 64;
  }
  Logger::service().error(std::string("before: ") + argv[2]);
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  Logger::service().info(std::string("after: ") + argv[2]);
  return 0;
}
