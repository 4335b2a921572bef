// Running the few fixed AppleScripts the system uses (quit an application, bring a process to the
// front, click a menu item) through one runner interface.
//
// The installed runner is an `OsascriptRunner` unless something else was installed: it runs the
// osascript program of the platform's tools folder (a test may set another path) with the script as
// one argument (no shell). Tests install a runner of their own, or point the path at a stand-in program.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvix {

/// A script that could not be run, or that failed; the text is what osascript said.
class AppleScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AppleScriptRunner {
 public:
  virtual ~AppleScriptRunner() = default;
  /// Runs the script's whole source synchronously on the calling thread and returns what it printed.
  /// Throws AppleScriptError.
  virtual std::string run(const std::string& source) = 0;
};

/// Runs `osascriptPath()` with the arguments "-e" and the source.
class OsascriptRunner final : public AppleScriptRunner {
 public:
  std::string run(const std::string& source) override;
};

/// The process's runner.
std::shared_ptr<AppleScriptRunner> installedAppleScriptRunner();
/// Installs a runner; null goes back to an `OsascriptRunner`.
void installAppleScriptRunner(std::shared_ptr<AppleScriptRunner> runner);

/// Installs a runner for a scope (a test), putting the previous one back after.
class ScopedAppleScriptRunner {
 public:
  explicit ScopedAppleScriptRunner(std::shared_ptr<AppleScriptRunner> runner);
  ~ScopedAppleScriptRunner();
  ScopedAppleScriptRunner(const ScopedAppleScriptRunner&) = delete;
  ScopedAppleScriptRunner& operator=(const ScopedAppleScriptRunner&) = delete;

 private:
  std::shared_ptr<AppleScriptRunner> previous_;
};

/// The osascript program: the one in the platform's tools folder (Foundation/PlatformTools.h) unless
/// a test says otherwise.
std::filesystem::path osascriptPath();
/// Makes `osascriptPath()` return `path`; nullopt goes back to the tools folder's.
void setOsascriptPath(std::optional<std::filesystem::path> path);

}  // namespace tarvix
