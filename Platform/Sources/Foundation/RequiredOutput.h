// The lines a program must print, apart from its log: a command-line tool's answer and usage text,
// the lines the system writes to standard output by design, the message of a program that stops at
// start, and the lines scripts and tests read from a program. Every other diagnostic goes to the log
// (Logger/Logger.h, or Foundation/LogSink.h below the Tool layer). This is the one place our code
// writes to a console stream, so a grep for console writes finds nothing else.
#pragma once

#include <string_view>

namespace tarvix {

enum class OutputStream { standardOutput, standardError };

/// Writes `line` and a line feed to `stream` in one piece, then flushes the stream, so that lines
/// from several threads never interleave and a reader sees each line as soon as it is written.
void printRequiredLine(std::string_view line, OutputStream stream = OutputStream::standardOutput);

}  // namespace tarvix
