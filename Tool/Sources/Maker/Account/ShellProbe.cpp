/*
 * Runs a shell command and cuts the first line with any characters out of its output.
 */
#include "Account/ShellProbe.h"

#include "Terminal/Terminal.h"

namespace tarvix {

std::string firstNonEmptyLine(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    // Without another newline, find gives npos and the size takes over: "\nab" moves start from 0
    // to 1, then yields "ab".
    const std::size_t end = std::min(output.find('\n', start), output.size());
    if (end > start) return std::string(output.substr(start, end - start));
    start = end + 1;
  }
  return {};
}

std::string shellFirstLine(const std::string& command) {
  return firstNonEmptyLine(Terminal().runCommandSync(command));
}

}  // namespace tarvix
