/*
 * Logs and prints one message, then ends the process; the log is flushed explicitly because
 * std::_Exit runs no destructors or exit handlers.
 */
#include "Service/MissingPart.h"

#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"

#include <errno.h>

#include <cstdlib>
#include <string>

namespace tarvix {

void exitForMissingPart(std::string_view part) {
  const std::string message =
      std::string(program_invocation_short_name) + ": " + std::string(part) + " was not installed.";
  Logger::service().error(message);
  Logger::flush();
  printRequiredLine(message, OutputStream::standardError);
  std::_Exit(1);
}

}  // namespace tarvix
