// The scripts the osascript stand-in understands, exactly in the forms the system writes them:
//
//   tell application "System Events"                                  bring a process to the front
//       set frontmost of the first process whose unix id is <pid> to true
//   end tell
//
//   tell application "System Events"                                  click a menu item, unless one
//       set theprocs to every process whose unix id is <pid>            of the process's menus is open
//       repeat with proc in theprocs
//           tell proc
//               repeat with theMenu in menus of menu bar 1
//                   set theValue to value of attribute "AXVisibleChildren" of theMenu
//                   if theValue is not {} then
//                       return
//                   end if
//               end repeat
//               click menu item "C" of menu 1 of menu item "B" of menu bar item "A" of menu bar 1
//           end tell
//       end repeat
//   end tell
//
//   tell application "Xcode" to quit                                  ask an application to quit
//
// Indentation and runs of blanks between words do not matter; anything else is a syntax error.
// Processes are the running applications of the workspace layer; menus are read and pressed
// through the Accessibility layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix {

class NSWorkspace;

namespace osascript {

struct BringToFront {
  pid_t pid = 0;
  friend bool operator==(const BringToFront&, const BringToFront&) = default;
};

struct ClickMenuItem {
  pid_t pid = 0;
  /// The menu-bar title first, the item to press last.
  std::vector<std::string> path;
  friend bool operator==(const ClickMenuItem&, const ClickMenuItem&) = default;
};

struct QuitApplication {
  std::string name;
  friend bool operator==(const QuitApplication&, const QuitApplication&) = default;
};

using Script = std::variant<BringToFront, ClickMenuItem, QuitApplication>;

/// A script that could not be understood (a syntax error) or that failed as it ran (an execution
/// error), with osascript's error number.
class ScriptError : public std::runtime_error {
 public:
  enum class Kind { syntax, execution };
  ScriptError(Kind kind, std::string message, int number);
  Kind kind() const { return kind_; }
  int number() const { return number_; }
  /// What osascript writes to standard error: "0:<length>: execution error: <message> (<number>)".
  std::string report(std::size_t sourceLength) const;

 private:
  Kind kind_;
  int number_;
};

/// Throws ScriptError (syntax) for anything but the forms above.
Script parse(std::string_view source);

/// Carries the script out; answers what osascript prints (nothing, for these). Throws ScriptError
/// (execution) when a process, menu or item cannot be found, or the application refuses.
std::string run(const Script& script, NSWorkspace& workspace);

}  // namespace osascript
}  // namespace tarvix
