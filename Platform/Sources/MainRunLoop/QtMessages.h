// Qt's own messages (its warnings about fonts, platform plugins, painting, ...) in the program's log.
#pragma once

namespace tarvix {

/// Hands every later Qt message to the log sink (Foundation/LogSink.h) under the category "Qt": debug
/// and info messages at their level, warnings, critical and fatal messages at error level. Qt's own
/// handler still gets each message after that, so what Qt printed before it still prints. Call it once,
/// from the program's main, after the logger took the log sink.
void forwardQtMessagesToLog();

}  // namespace tarvix
