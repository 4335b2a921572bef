// The category loggers, the verbose-log gate, and the process's one file logger.
#include "Logger/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "Concurrency/Clock.h"
#include "Foundation/Bundle.h"
#include "Foundation/HomeDirectory.h"
#include "Logger/RollingFileLogger.h"
#include "Preferences/UserDefaultsStore.h"

#include <nlohmann/json.hpp>

namespace tarvix {
namespace {

constexpr const char* kSubsystem = "com.orvan.tarvix";
constexpr std::string_view kMask = "********";

// <home>/.tarvixforxcode/<bundle identifier>, from the plain file-system path of the home folder.
std::filesystem::path logFolder() {
  const auto identifier = Bundle::main()->bundleIdentifier().value_or("log");
  return homeDirectory() / ".tarvixforxcode" / identifier;
}

class FileLoggerHolder {
 public:
  static FileLoggerHolder& shared() {
    static auto* instance = new FileLoggerHolder;  // never destroyed: lines may come during exit
    return *instance;
  }

  std::shared_ptr<RollingFileLogger> get() {
    std::lock_guard lock(mutex_);
    if (!logger_) {
      logger_ = std::make_shared<RollingFileLogger>(RollingFileLogger::Options{.folder = logFolder()});
      registerExitFlush();
    }
    return logger_;
  }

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
    std::call_once(once, [] { std::atexit([] { Logger::flush(); }); });
  }

  std::mutex mutex_;
  std::shared_ptr<RollingFileLogger> logger_;
};

void maskAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (auto found = text.find(secret); found != std::string::npos;
       found = text.find(secret, found + kMask.size())) {
    text.replace(found, secret.size(), kMask);
  }
}

// The inside of the JSON string that holds `text`, as the agent link writes it.
std::string jsonEscaped(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Every access key the process has held, as a line may carry it: as itself, and JSON-escaped (a
// message quoted in an error text). Longest first, so that no form is masked only in part.
void maskAccessKeys(std::string& text) {
  std::vector<std::string> forms;
  for (const auto& key : accessKeysHeld()) {
    std::string escaped = jsonEscaped(key);
    std::string slashEscaped;  // some encoders write "/" as "\/"
    for (const char c : escaped) slashEscaped += c == '/' ? std::string("\\/") : std::string(1, c);
    forms.push_back(key);
    forms.push_back(std::move(escaped));
    forms.push_back(std::move(slashEscaped));
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  for (const auto& form : forms) maskAll(text, form);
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
  if (!value(*defaults, keys.tarvixVerboseLog())) return;
  value(*defaults, keys.license());  // the current key joins those held, and is masked with them
  maskAccessKeys(text);
  auto file = FileLoggerHolder::shared().get();
  file->write(std::move(text), Clock::current()->wallNow(), level == LogLevel::error);
}

void Logger::installAsLogSink() {
  setLogSink([](LogLevel level, std::string_view category, std::string_view message) {
    Logger(kSubsystem, std::string(category)).log(level, message);
  });
}

void Logger::flush() {
  if (auto file = FileLoggerHolder::shared().current()) file->flush();
}

void Logger::resetForTesting() {
  auto file = FileLoggerHolder::shared().take();
  if (file) file->flush();
}

}  // namespace tarvix
