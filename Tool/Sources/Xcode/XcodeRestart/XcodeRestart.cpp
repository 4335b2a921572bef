// The Extensions pane's URL, and the restart: quit, wait for the termination on the clock, reopen.
#include "XcodeRestart/XcodeRestart.h"

#include "AppKit/NSWorkspace.h"
#include "AppleScript/AppleScript.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Bundle.h"

#include <algorithm>
#include <mutex>

namespace tarvix {

namespace {

// A restart has two halves: restartXcode() picks the running Xcode and the location to reopen,
// subscribes to terminations and sends the quit script, then a coroutine on the main executor
// waits for that same instance to end and opens the location. The Extensions pane needs no such
// wait: its URL is built, checked character by character and handed to the shared workspace. The
// only mutable state kept between calls is the path override, which is read and written under its
// mutex.
constexpr char kXcodeBundleIdentifier[] = "com.apple.dt.Xcode";
constexpr char kQuitXcodeScript[] = "tell application \"Xcode\" to quit";

std::mutex& pathMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is handed out without locking, so a caller holds pathMutex() for as long as it
// uses it. An empty optional means the default path applies.
std::optional<std::filesystem::path>& pathOverride() {
  static std::optional<std::filesystem::path> path;
  return path;
}

// What a URL may hold without percent-encoding: unreserved, reserved and '%'.
bool isValidURLText(const std::string& text) {
  // Characters are judged one at a time: "a=b" passes, while "a b" fails on its space and "é"
  // fails on its first byte, because bytes outside ASCII are not in the list.
  constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(c) != std::string_view::npos;
  });
}

std::shared_ptr<RunningApplication> firstRunningXcode(const NSWorkspace& workspace) {
  for (const auto& application : workspace.runningApplications()) {
    if (application->bundleIdentifier() == kXcodeBundleIdentifier) return application;
  }
  return nullptr;
}

Task<void> waitForTermination(std::shared_ptr<RunningApplication> xcode,
                              ChannelReceiver<Notification> terminations) {
  // The notifications cover every application, so one arriving says only that something ended, and
  // the loop asks this Xcode again. An Xcode that is already gone ends the loop without waiting.
  while (!xcode->isTerminated()) {
    auto notification = co_await terminations.next();
    if (!notification) co_return;  // the workspace went away: nobody can tell any more
  }
}

// Runs on the main executor. `terminations` was subscribed before the quit request, so that a quick
// quit is not missed.
Task<void> reopenOnceTerminated(std::shared_ptr<NSWorkspace> workspace,
                                std::shared_ptr<RunningApplication> xcode, std::string location,
                                ChannelReceiver<Notification> terminations) {
  // A null `xcode` means none was running at the start, so the location is opened at once.
  if (xcode) {
    bool quit = false;
    auto waiting = withTimeout(kXcodeQuitTimeout, waitForTermination(xcode, std::move(terminations)));
    try {
      co_await std::move(waiting);
      // A normal return does not prove a quit, since the wait also ends when the channel closes,
      // so the state is read again. A timeout jumps past this line and leaves `quit` false.
      quit = xcode->isTerminated();
    } catch (const OperationTimeoutError&) {
    }
    if (!quit) co_return;
  }
  (void)workspace->open(location);
}

}  // namespace

std::string extensionsPreferencesURL(const std::optional<std::string>& extensionPointIdentifier) {
  std::string url = "x-apple.systempreferences:com.apple.ExtensionsPreferences";
  if (extensionPointIdentifier) url += "?extensionPointIdentifier=" + *extensionPointIdentifier;
  return url;
}

void openExtensionsPreferences(const std::optional<std::string>& extensionPointIdentifier) {
  const auto url = extensionsPreferencesURL(extensionPointIdentifier);
  if (!isValidURLText(url)) return;
  (void)NSWorkspace::shared()->open(url);
}

void openXcodeExtensionsPreferences() {
  openExtensionsPreferences(std::string(kXcodeSourceEditorExtensionPoint));
}

void restartXcode() {
  auto workspace = NSWorkspace::shared();
  auto xcode = firstRunningXcode(*workspace);
  std::optional<std::string> location;
  if (xcode) location = xcode->bundleURL();
  if (!location) {
    const auto installed = xcodeApplicationPath();
    std::error_code error;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (std::filesystem::exists(installed, error)) location = fileURL(installed, true);
  }
  if (!location) return;

  auto terminations = workspace->notificationCenter().notifications(
      std::string(NSWorkspace::didTerminateApplicationNotification));
  try {
    installedAppleScriptRunner()->run(kQuitXcodeScript);
  } catch (const AppleScriptError&) {
    // A quit that fails leaves Xcode running; the wait below then gives up.
  }
  // The coroutine owns its copy of the location and shares ownership of the workspace and Xcode,
  // so it can outlive this call.
  spawn(MainExecutor::shared(), reopenOnceTerminated(workspace, xcode, *location, std::move(terminations)));
}

std::filesystem::path xcodeApplicationPath() {
  std::lock_guard lock(pathMutex());
  return pathOverride().value_or("/Applications/Xcode.app");
}

void setXcodeApplicationPath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(pathMutex());
  pathOverride() = std::move(path);
}

}  // namespace tarvix
