// The way into the log for the platform layers. They sit below the logger (Tool/Sources/Logger), so
// they hand their lines to the process's log sink, which the logger takes over when a program installs
// it (Logger::installAsLogSink, from the program's main). The logger builds on these levels and keeps
// its own rules for every line: the verbose-log gate, the files, the masking of access keys. In a
// process without a sink the lines go nowhere, as every log line does while verbose logging is off.
//
// Safe from any thread; the sink is called on the caller's thread.
#pragma once

#include <string_view>

namespace tarvix {

enum class LogLevel { debug, info, error };

using LogSink = void (*)(LogLevel level, std::string_view category, std::string_view message);

/// Makes `sink` take every later line; nullptr removes it.
void setLogSink(LogSink sink);

/// Hands one line to the installed sink, if there is one.
void logToSink(LogLevel level, std::string_view category, std::string_view message);

}  // namespace tarvix
