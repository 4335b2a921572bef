// The activations: a task on the main executor per call.
#include "AppActivator/AppActivator.h"

#include "AppKit/NSWorkspace.h"
#include "Concurrency/Concurrency.h"
#include "XcodeInspector/XcodeInspector.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

namespace tarvix {

namespace {

Clock::Duration delayDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw std::invalid_argument("An activation delay must be a finite, non-negative number of seconds.");
  }
  return Clock::Duration(static_cast<Clock::Duration::rep>(seconds * 1'000'000'000.0));
}

/// Sleeps for `delay`; false when the task was cancelled meanwhile.
Task<bool> waited(Clock::Duration delay) {
  auto sleep = sleepFor(delay);  // named: g++ 12 mishandles temporary awaiters inside try blocks
  try {
    co_await sleep;
  } catch (const CancellationError&) {
    co_return false;
  }
  co_return true;
}

bool platformActivatesThisApp() {
  try {
    return NSWorkspace::shared()->activateApplication(getpid());
  } catch (const std::exception&) {
    return false;  // no workspace to ask: the script has to do it
  }
}

Task<void> bringThisAppToFront(Clock::Duration delay) {
  const bool elapsed = co_await waited(delay);
  if (!elapsed) co_return;
  if (platformActivatesThisApp()) co_return;
  auto run = runAppleScript(frontmostProcessScript(getpid()));
  try {
    (void)co_await std::move(run);
  } catch (const std::exception&) {
    // Nothing to tell anyone: the front simply stays where it is.
  }
}

Task<void> giveFrontBack(std::shared_ptr<AppInstanceInspector> remembered, Clock::Duration delay) {
  if (!remembered) co_return;
  const bool elapsed = co_await waited(delay);
  if (!elapsed) co_return;
  (void)remembered->activate();
}

// The application is read when the task starts, before the delay, so that the one remembered then
// is the one activated even if another comes to the front meanwhile.
Task<void> reactivatePrevious(Clock::Duration delay) {
  auto remembered =
      co_await XcodeInspector::shared()->safe().read(&XcodeInspector::previousActiveApplication);
  co_await giveFrontBack(std::move(remembered), delay);
}

Task<void> reactivateLatestXcode(Clock::Duration delay) {
  auto remembered = co_await XcodeInspector::shared()->safe().read(&XcodeInspector::latestActiveXcode);
  co_await giveFrontBack(std::move(remembered), delay);
}

}  // namespace

std::string frontmostProcessScript(pid_t pid) {
  return "tell application \"System Events\"\n"
         "    set frontmost of the first process whose unix id is " +
         std::to_string(pid) +
         " to true\n"
         "end tell";
}

void activateThisApp(double delay) {
  spawn(MainExecutor::shared(), bringThisAppToFront(delayDuration(delay)));
}

void activatePreviousActiveApp(double delay) {
  spawn(MainExecutor::shared(), reactivatePrevious(delayDuration(delay)));
}

void activatePreviousActiveXcode(double delay) {
  spawn(MainExecutor::shared(), reactivateLatestXcode(delayDuration(delay)));
}

void installAppActivator() {
  installAppActivating(std::make_shared<AppActivator>());
}

}  // namespace tarvix
