// The osascript runner and the installed runner.
#include "AppleScript/AppleScript.h"

#include "Foundation/PlatformTools.h"
#include "Foundation/Process.h"

namespace tarvix {

namespace {

// One mutex guards both the path override and the runner slot. It is not recursive, so code
// holding it must not call the public functions below.
std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::filesystem::path>& pathOverride() {
  static std::optional<std::filesystem::path> path;
  return path;
}

std::shared_ptr<AppleScriptRunner>& runnerSlot() {
  static std::shared_ptr<AppleScriptRunner> runner;
  return runner;
}

}  // namespace

std::string OsascriptRunner::run(const std::string& source) {
  ProcessResult result;
  try {
    // osascriptPath() releases the mutex before the process starts, so a long script does not
    // block other threads that read or change the settings. The source is a single argument and
    // needs no shell quoting.
    result = Process::run({.executable = osascriptPath(), .arguments = {"-e", source}});
  } catch (const ProcessLaunchError& error) {
    throw AppleScriptError(std::string("Cannot run osascript: ") + error.what());
  }
  if (!result.termination.succeeded()) {
    const auto said = result.standardError.empty() ? std::string("no message") : result.standardError;
    // Status 1 with nothing on standard error reads "osascript failed (1): no message".
    throw AppleScriptError("osascript failed (" + std::to_string(result.termination.status) + "): " + said);
  }
  return result.standardOutput;
}

std::shared_ptr<AppleScriptRunner> installedAppleScriptRunner() {
  std::lock_guard lock(settingsMutex());
  auto& runner = runnerSlot();
  // An empty slot, at first use or after null was installed, is filled here.
  if (!runner) runner = std::make_shared<OsascriptRunner>();
  return runner;
}

void installAppleScriptRunner(std::shared_ptr<AppleScriptRunner> runner) {
  std::lock_guard lock(settingsMutex());
  runnerSlot() = std::move(runner);
}

ScopedAppleScriptRunner::ScopedAppleScriptRunner(std::shared_ptr<AppleScriptRunner> runner)
    : previous_(installedAppleScriptRunner()) {
  installAppleScriptRunner(std::move(runner));
}

ScopedAppleScriptRunner::~ScopedAppleScriptRunner() {
  installAppleScriptRunner(std::move(previous_));
}

std::filesystem::path osascriptPath() {
  std::lock_guard lock(settingsMutex());
  if (pathOverride()) return *pathOverride();
  return platformTool("osascript");
}

void setOsascriptPath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(settingsMutex());
  pathOverride() = std::move(path);
}

}  // namespace tarvix
