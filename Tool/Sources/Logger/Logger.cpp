// The category loggers, the verbose-log gate, and the process's one file logger.
#include "Logger/Logger.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "Concurrency/Clock.h"
#include "Foundation/Bundle.h"
#include "Foundation/HomeDirectory.h"
#include "Logger/RollingFileLogger.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

constexpr const char* kSubsystem = "com.orvan.tarvix";
// Eight characters long whatever it replaces, so the length of the hidden value does not show in
// the file.
constexpr std::string_view kMask = "********";

// <home>/.tarvixforxcode/<bundle identifier>, from the plain file-system path of the home folder.
std::filesystem::path logFolder() {
  const auto identifier = Bundle::main()->bundleIdentifier().value_or("log");
  return homeDirectory() / ".tarvixforxcode" / identifier;
}

// Guards the one file logger with a mutex and hands out shared_ptr copies, so a caller can write
// or flush outside the lock even while another thread takes the logger away.
class FileLoggerHolder {
 public:
  static FileLoggerHolder& shared() {
    static auto* instance = new FileLoggerHolder;  // never destroyed: lines may come during exit
    return *instance;
  }

  std::shared_ptr<RollingFileLogger> get() {
    std::lock_guard lock(mutex_);
    // Also true after take() has emptied the holder; the folder is then worked out afresh for the
    // new logger.
    if (!logger_) {
      logger_ = std::make_shared<RollingFileLogger>(RollingFileLogger::Options{.folder = logFolder()});
      registerExitFlush();
    }
    return logger_;
  }

  // Unlike get(), this creates nothing: null means that there is no file logger at the moment.
  std::shared_ptr<RollingFileLogger> current() {
    std::lock_guard lock(mutex_);
    return logger_;
  }

  std::shared_ptr<RollingFileLogger> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(logger_, nullptr);
  }

 private:
  void registerExitFlush() {
    // Asynchronous lines still queued when the process ends are written first.
    static std::once_flag once;
    // The flag keeps a logger made after take() from registering a second handler. The handler
    // looks the logger up when it runs, so it flushes whichever one is current then.
    std::call_once(once, [] { std::atexit([] { Logger::flush(); }); });
  }

  std::mutex mutex_;
  std::shared_ptr<RollingFileLogger> logger_;
};

void maskAll(std::string& text, const std::string& secret) {
  // An empty secret would match at every position and the loop would not end.
  if (secret.empty()) return;
  // The search resumes behind the inserted mask: after a match at 5 it goes on from 13. A secret
  // made of asterisks would otherwise be found in its own mask for ever.
  for (auto found = text.find(secret); found != std::string::npos;
       found = text.find(secret, found + kMask.size())) {
    text.replace(found, secret.size(), kMask);
  }
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {
  FileLoggerHolder::shared().get();
}

const Logger& Logger::service() {
  static const Logger logger(kSubsystem, "Service");
  return logger;
}
const Logger& Logger::ui() {
  static const Logger logger(kSubsystem, "UI");
  return logger;
}
const Logger& Logger::client() {
  static const Logger logger(kSubsystem, "Client");
  return logger;
}
const Logger& Logger::updateChecker() {
  static const Logger logger(kSubsystem, "UpdateChecker");
  return logger;
}
const Logger& Logger::tarvix() {
  static const Logger logger(kSubsystem, "Tarvix");
  return logger;
}
const Logger& Logger::langchain() {
  static const Logger logger(kSubsystem, "LangChain");
  return logger;
}
const Logger& Logger::taskweave() {
  static const Logger logger(kSubsystem, "Taskweave");
  return logger;
}

void Logger::log(LogLevel level, std::string_view message) const {
  std::string text = category_ + ": " + std::string(message);
  const auto defaults = sharedUserDefaults();
  const UserDefaultPreferenceKeys keys;
  // The gate applies to every level, errors included.
  if (!value(*defaults, keys.tarvixVerboseLog())) return;
  // Masking comes before the hand-over, so the file logger is not given the access key in the
  // text.
  maskAll(text, value(*defaults, keys.license()));
  auto file = FileLoggerHolder::shared().get();
  file->write(std::move(text), Clock::current()->wallNow(), level == LogLevel::error);
}

void Logger::flush() {
  // Goes through current(), so a flush with nothing logged does not create a logger.
  if (auto file = FileLoggerHolder::shared().current()) file->flush();
}

void Logger::resetForTesting() {
  auto file = FileLoggerHolder::shared().take();
  if (file) file->flush();
}

}  // namespace tarvix
