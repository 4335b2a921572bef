// The process's one log sink.
#include "Foundation/LogSink.h"

#include <atomic>

namespace tarvix {
namespace {

// Constant-initialised, so a line logged during static initialisation finds it in a defined state.
constinit std::atomic<LogSink> installedSink{nullptr};

}  // namespace

void setLogSink(LogSink sink) {
  installedSink.store(sink, std::memory_order_release);
}

void logToSink(LogLevel level, std::string_view category, std::string_view message) {
  if (const LogSink sink = installedSink.load(std::memory_order_acquire)) sink(level, category, message);
}

}  // namespace tarvix
