// The machine probes' shape: a shell command line whose answer is the first line it prints.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

/// The first non-empty line of `output` ("\n"-separated); empty when there is none.
std::string firstNonEmptyLine(std::string_view output);

/// Runs `command` through "/bin/sh -c" and returns the first non-empty line of its output. Throws
/// Terminal::ShellError when it exits with a non-zero status or prints something that is not UTF-8.
std::string shellFirstLine(const std::string& command);

}  // namespace tarvix
