// The one logging facility of our programs. Code logs through a category logger:
//
//   Logger::service().info("started");
//   Logger("com.orvan.tarvix", "Widget").error(error);
//
// Nothing at all is written unless the shared setting "TarvixVerboseLog" is on; it is read at every
// call, so switching it takes effect at the next line in every process. Lines go to rolling files in
// <home>/.tarvixforxcode/<bundle identifier>/ (or .../log for a process without one), each line the
// creation time ("yyyy'-'MM'-'dd'--'HH'-'mm'-'ss'-'SSS'", the user's locale and time zone), two
// spaces, the category, ": ", the message and a newline. Debug and info lines are written
// asynchronously; an error line is written before the call returns. The account's access key never
// reaches a file: every key the process has held (the current one and any it replaced), as itself or
// JSON-escaped, is written masked wherever a line holds it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "Foundation/LogSink.h"

namespace tarvix {

class Logger {
 public:
  /// The first logger made in a process sets up the file logger.
  Logger(std::string subsystem, std::string category);

  /// The shared loggers, subsystem "com.orvan.tarvix".
  static const Logger& service();        // "Service"
  static const Logger& ui();             // "UI"
  static const Logger& client();         // "Client"
  static const Logger& updateChecker();  // "UpdateChecker"
  static const Logger& tarvix();         // "Tarvix"
  static const Logger& langchain();      // "LangChain"
  static const Logger& taskweave();      // "Taskweave"

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  /// The error's description (`what()`), at error level.
  void error(const std::exception& error) const { log(LogLevel::error, error.what()); }

  void log(LogLevel level, std::string_view message) const;

  /// Makes this logger take the platform layers' lines (Foundation/LogSink.h), each under its layer's
  /// category and the shared subsystem. A program's main calls it before the platform layers run.
  static void installAsLogSink();

  /// Waits until every line handed over so far is written.
  static void flush();
  /// Flushes and forgets the file logger, so that the next line reads HOME and the main bundle
  /// again (tests give each case its own HOME).
  static void resetForTesting();

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tarvix
