// The stand-in's scripting entry, for tests and the demo: one command per line, run in order, each
// answered on `output`. Positions are zero-based lines and UTF-16 columns, as XcodeKit's.
//
//   open <path>                  open a file (its workspace is the .xcodeproj beside or above it)
//   type <text>                  type at the caret; \n, \t and \\ stand for a line break, a tab, a backslash
//   caret <line> <column>        move the caret
//   select <line> <column> <line> <column>
//   run <title>                  run the extension's command and wait: "run <title>: completed" or
//                                "run <title>: error: <description>"
//   press <title>                press the command's menu item through Accessibility; returns at once
//   key <key>                    press a key through the event taps: "Tab", "Option-Tab", "Escape",
//                                "Control-Command-Y", "Option-down", "Option-up"; answers
//                                "key <key>: passed" or "key <key>: swallowed"
//   completions show|hide        show or remove Xcode's completion panel
//   scroll <fraction>            scroll the editor, from 0 (top) to 1 (bottom)
//   focus editor|window          move the focus to the source editor or away from it, to the window
//   frame <x> <y> <width> <height>  move and resize the window (screen points, origin top left)
//   dump                         ">>> buffer", the text, "<<< buffer", "selection l:c-l:c"
//   save [<path>]                write the file
//   screenshot <path>            save the window as an image
//   screen <path> [<folder>]     save the whole screen as an image (ScreenPicture.h); offscreen, with
//                                the other programs' windows rendered into the folder above the window
//   sleep <milliseconds>         let the program run for a while
//   echo <text>                  answer the text
//   quit                         stop reading
//
// Blank lines and lines starting with "#" are skipped. A line that cannot be carried out answers
// "error: <why>" and the script goes on; the result is 1 when any line failed, else 0.
#pragma once

#include "Concurrency/Concurrency.h"
#include "XcodePeer/XcodeSession.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix::xcode {

using ScriptOutput = std::function<void(const std::string& line)>;

/// Runs the lines as they arrive until `quit` or the end of `lines`.
Task<int> runScript(std::shared_ptr<XcodeSession> session, ChannelReceiver<std::string> lines,
                    ScriptOutput output);

/// "\n", "\t" and "\\" turned into what they stand for.
std::string unescapeScriptText(std::string_view text);

}  // namespace tarvix::xcode
