// Pressing the extension's commands in Xcode's Editor menu: the lookup of the extension's submenu,
// the press through Accessibility, and the System Events script that osascript runs instead.
#include "XcodeInspector/AppInstanceInspector.h"

#include "AXExtension/AXExtension.h"
#include "AppKit/RunningApplication.h"
#include "AppleScript/AppleScript.h"
#include "Foundation/Bundle.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {

namespace {

// The lookup and osascript block; they never run on the main executor or on the shared pool.
const ExecutorRef& blockingExecutor() {
  // Made at the first call and then shared by all inspectors, so lookups and scripts wait for one
  // another on this one thread.
  static const ExecutorRef executor = makeDedicatedThread("AppInstanceInspector");
  return executor;
}

// The separator goes only between titles: no titles give an empty string, and a single title comes
// back as it is.
std::string joined(const std::vector<std::string>& titles, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < titles.size(); ++index) {
    if (index > 0) text += separator;
    text += titles[index];
  }
  return text;
}

// An AppleScript string literal: a quote or backslash inside a title must not end the literal.
std::string appleScriptString(std::string_view title) {
  // The title Say "Hi" becomes "Say \"Hi\"", with the outer quotes part of the result.
  std::string literal = "\"";
  for (const char c : title) {
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
  return literal;
}

// Logs before it throws, so the failure is on record even when a caller swallows the error. The
// checks in trigger throw directly and do not pass through here.
[[noreturn]] void fail(const std::string& sourcePath, const std::string& reason) {
  Logger::service().error("Trigger menu item " + sourcePath + " failed: " + reason);
  throw AppInstanceInspector::CantRunCommand(sourcePath, reason);
}

// Walks from the menu bar to the Editor menu to the extension's item, and a step that finds
// nothing ends as notFound. An item whose "AXEnabled" cannot be read counts as disabled. The name
// is taken by value because the task may run after the caller's string is gone.
Task<AppInstanceInspector::ExtensionMenuItemState> lookUp(pid_t pid, std::string extensionName) {
  using State = AppInstanceInspector::ExtensionMenuItemState;
  const auto menuBar = ax::menuBar(AXUIElementCreateApplication(pid));
  if (!menuBar) co_return State::notFound;
  const auto editor = ax::child(*menuBar, {.title = "Editor"});
  if (!editor) co_return State::notFound;
  const auto item = ax::child(*editor, {.title = extensionName, .role = "AXMenuItem"});
  if (!item) co_return State::notFound;
  co_return ax::readValue<bool>(*item, "AXEnabled").value_or(false) ? State::enabled : State::disabled;
}

// The runner's call is synchronous and holds its thread until the script ends, hence the wrapping
// in a task that runAppleScript can place on the blocking thread.
Task<std::string> runScript(std::string source) {
  co_return installedAppleScriptRunner()->run(source);
}

}  // namespace

// The base class is initialised first and copies the path into the message before path_ moves it
// away. The message is the text for the user and leaves out the reason, which is kept apart in
// reason_.
AppInstanceInspector::CantRunCommand::CantRunCommand(std::string path, std::string reason)
    : std::runtime_error("不能执行" + path + ": 请在 Tarvix for Xcode 引导页添加 Xcode 扩展，重启 Xcode"),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

Task<std::string> runAppleScript(std::string source) {
  co_return co_await runOn(blockingExecutor(), runScript(std::move(source)));
}

// The task holds a shared pointer to the inspector, so the inspector outlives every suspension on
// the way. This needs an inspector that a shared_ptr already owns.
Task<void> AppInstanceInspector::triggerExtensionCommand(std::string command, bool activateApp) {
  return trigger(shared_from_this(), std::move(command), activateApp);
}

Task<void> AppInstanceInspector::trigger(std::shared_ptr<AppInstanceInspector> self, std::string command,
                                         bool activateApp) {
  // The submenu in Xcode carries this name, so without it there is no title to look for and the
  // error path has to leave it out.
  const auto extensionName = Bundle::main()->string("EXTENSION_BUNDLE_NAME");
  if (!extensionName) {
    throw CantRunCommand("Editor/" + command, "The main bundle has no EXTENSION_BUNDLE_NAME.");
  }
  // This joined form is for error messages only; the press gets the titles as a list, so a slash
  // inside a title does no harm.
  const std::string path = "Editor/" + *extensionName + "/" + command;
  // The lookup comes before the press so that a missing or disabled extension is reported as such,
  // rather than as a failed click.
  const auto state = co_await self->extensionMenuItemState(*extensionName);
  // Callers tell these two apart by their wording.
  if (state == ExtensionMenuItemState::notFound)
    throw CantRunCommand(path, "No bundle found for " + *extensionName + ".");
  if (state == ExtensionMenuItemState::disabled)
    throw CantRunCommand(path, *extensionName + " is found but disabled.");
  // The command may be moved only here, since the error path above still had to copy it.
  std::vector<std::string> titles{"Editor", *extensionName, std::move(command)};
  co_await self->triggerMenuItem(std::move(titles), activateApp);
}

Task<AppInstanceInspector::ExtensionMenuItemState> AppInstanceInspector::extensionMenuItemState(
    std::string extensionName) {
  // The process identifier is copied before the task starts, so the lookup does not depend on the
  // inspector staying alive.
  return lookUpOffMain(processIdentifier_, std::move(extensionName));
}

Task<void> AppInstanceInspector::triggerMenuItem(std::vector<std::string> path, bool activateApp) {
  return pressOnMain(shared_from_this(), std::move(path), activateApp);
}

Task<AppInstanceInspector::ExtensionMenuItemState> AppInstanceInspector::lookUpOffMain(
    pid_t pid, std::string extensionName) {
  co_return co_await runOn(blockingExecutor(), lookUp(pid, std::move(extensionName)));
}

Task<void> AppInstanceInspector::pressOnMain(std::shared_ptr<AppInstanceInspector> self,
                                             std::vector<std::string> path, bool activateApp) {
  co_await runOn(MainExecutor::shared(), press(std::move(self), std::move(path), activateApp));
}

Task<void> AppInstanceInspector::press(std::shared_ptr<AppInstanceInspector> self,
                                       std::vector<std::string> path, bool activateApp) {
  const auto sourcePath = joined(path, "/");
  // A press needs at least a menu bar item and one item below it.
  if (path.size() < 2) throw CantRunCommand(sourcePath, "Path too short.");
  // Without activateApp the application is only asked whether it is active and is not brought
  // forward. An inactive Xcode is logged but does not stop the press.
  const bool active =
      activateApp ? self->runningApplication_->activate() : self->runningApplication_->isActive();
  if (!active) Logger::service().error("Trigger menu item " + sourcePath + ": Xcode not activated.");
  // Gives other work on the main executor a turn between the activation and the press.
  co_await yieldNow();

  // The setting picks one way of pressing. A failed Accessibility press throws from here and does
  // not go on to the script.
  if (value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::triggerActionWithAccessibilityAPI)) {
    self->pressThroughAccessibility(path, sourcePath);
    co_return;
  }
  const auto script = appleScriptMenuScript(self->processIdentifier_, path);
  std::optional<std::string> failure;
  try {
    (void)co_await runAppleScript(script);
  } catch (const CancellationError&) {
    // Cancellation passes through unchanged and unlogged, so a cancelled caller is not told that
    // the command failed.
    throw;
  } catch (const std::exception& error) {
    // osascript that could not run, or that failed (a missing item, a rejected script), pressed nothing.
    failure = error.what();
  }
  // Script failures leave as the same error type as Accessibility failures, so callers handle both
  // ways of pressing alike.
  if (failure) fail(sourcePath, *failure);
}

// Goes down one title at a time from the menu bar and presses the last one. It returns only after
// a successful press; every other way out throws through fail.
void AppInstanceInspector::pressThroughAccessibility(const std::vector<std::string>& path,
                                                     const std::string& sourcePath) const {
  auto current = ax::menuBar(AXUIElementCreateApplication(processIdentifier_));
  if (!current) fail(sourcePath, "Menu not found.");
  for (std::size_t index = 0; index < path.size(); ++index) {
    const auto& title = path[index];
    if (index + 1 == path.size()) {
      // The last title is first sought as a menu item. If that finds nothing, the search by title
      // alone below tells a missing title from one that names another kind of element.
      if (auto item = ax::child(*current, {.title = title, .role = "AXMenuItem"})) {
        const auto result = item->performAction("AXPress");
        if (result != AXError::success) fail(sourcePath, make_error_code(result).message());
        return;
      }
    }
    auto next = ax::child(*current, {.title = title});
    if (!next) fail(sourcePath, title + " is not found.");
    current = next;
  }
  // The last title named something other than a menu item: nothing was pressed, which the caller
  // must learn so that it can fall back.
  fail(sourcePath, path.back() + " is not a menu item.");
}

std::string AppInstanceInspector::appleScriptMenuClause(const std::vector<std::string>& path) {
  if (path.empty()) return {};
  if (path.size() == 1) return "click menu bar item " + appleScriptString(path.front()) + " of menu bar 1";
  std::vector<std::string> parts{"click menu item " + appleScriptString(path.back())};
  // AppleScript names an element from the inside out, so the middle titles are added last to
  // first. The returns above guarantee two titles or more, so the unsigned start cannot wrap; with
  // exactly two it is 0 and the loop adds nothing.
  for (std::size_t index = path.size() - 2; index >= 1; --index) {
    parts.push_back("menu 1 of menu item " + appleScriptString(path[index]));
  }
  parts.push_back("menu bar item " + appleScriptString(path.front()));
  parts.push_back("menu bar 1");
  return joined(parts, " of ");
}

// The process is chosen by its identifier, not its name, so several running Xcodes stay apart.
// When a menu already shows visible children, the script returns before the click. That return is
// no error, so press then ends normally too, as it does when no process matches.
std::string AppInstanceInspector::appleScriptMenuScript(pid_t pid, const std::vector<std::string>& path) {
  return "tell application \"System Events\"\n"
         "    set theprocs to every process whose unix id is     " +
         std::to_string(pid) +
         "\n"
         "    repeat with proc in theprocs\n"
         "        tell proc\n"
         "            repeat with theMenu in menus of menu bar 1\n"
         "                set theValue to value of attribute \"AXVisibleChildren\" of theMenu\n"
         "                if theValue is not {} then\n"
         "                    return\n"
         "                end if\n"
         "            end repeat\n"
         "            " +
         appleScriptMenuClause(path) +
         "\n"
         "        end tell\n"
         "    end repeat\n"
         "end tell";
}

}  // namespace tarvix
