// The extension's side of the protocol (XcodeKitProtocol.h): what an extension program's main runs.
//
//   int main() { return runSourceEditorExtension(std::make_shared<MyExtension>(), makeMyCommand); }
//
// It calls `extensionDidFinishLaunching` once, then reads frames from `input` on the calling thread
// until the editor closes it: it answers each request for the menu with `commandDefinitions()` read
// anew, and runs each invocation by making the command of the definition whose identifier it names
// and calling its `perform`. The completion handler may be called from any thread; each call writes
// one "completed" answer, with the buffer as it is then, under a lock.
#pragma once

#include "XcodeKit/SourceEditorCommand.h"

#include <memory>

namespace tarvix {

/// Returns 0 when `input` ended, 2 when the editor broke the protocol (said on standard error).
int runSourceEditorExtension(std::shared_ptr<XCSourceEditorExtension> extension,
                             XCSourceEditorCommandFactory makeCommand, int input = 0, int output = 1);

}  // namespace tarvix
