// What a source-editor extension is made of (XCSourceEditorExtension, XCSourceEditorCommand): its
// principal object with the command definitions the editor puts in its menu, the commands, and each
// invocation with the buffer it carries and the completion handler that hands the buffer back.
//
// The extension's runtime (SourceEditorExtensionRuntime.h) calls the entry points on its reading
// thread; a command returns without blocking and completes later from any thread. Each call of a
// completion handler sends the invocation's buffer as it is at that moment back to the editor, so a
// command calls it exactly once and touches the buffer only before that call.
#pragma once

#include "XPC/NSError.h"
#include "XcodeKit/SourceTextBuffer.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// The keys of one command definition.
inline constexpr char XCSourceEditorCommandClassNameKey[] = "XCSourceEditorCommandClassName";
inline constexpr char XCSourceEditorCommandIdentifierKey[] = "XCSourceEditorCommandIdentifier";
inline constexpr char XCSourceEditorCommandNameKey[] = "XCSourceEditorCommandName";

using XCSourceEditorCommandDefinition = std::map<std::string, std::string>;

class XCSourceEditorCommandInvocation {
 public:
  XCSourceEditorCommandInvocation(std::string commandIdentifier, XCSourceTextBuffer buffer)
      : commandIdentifier_(std::move(commandIdentifier)), buffer_(std::move(buffer)) {}

  const std::string& commandIdentifier() const { return commandIdentifier_; }
  XCSourceTextBuffer& buffer() { return buffer_; }
  const XCSourceTextBuffer& buffer() const { return buffer_; }

 private:
  std::string commandIdentifier_;
  XCSourceTextBuffer buffer_;
};

/// Ends an invocation: none for success, or the error the editor shows to the user.
using XCSourceEditorCompletionHandler = std::function<void(std::optional<NSError> error)>;

class XCSourceEditorCommand {
 public:
  virtual ~XCSourceEditorCommand() = default;
  virtual void perform(std::shared_ptr<XCSourceEditorCommandInvocation> invocation,
                       XCSourceEditorCompletionHandler completionHandler) = 0;
};

class XCSourceEditorExtension {
 public:
  virtual ~XCSourceEditorExtension() = default;
  /// Called once, when the editor has loaded the extension.
  virtual void extensionDidFinishLaunching() {}
  /// Read by the editor when it builds its menu.
  virtual std::vector<XCSourceEditorCommandDefinition> commandDefinitions() = 0;
};

/// Makes the command object of a definition's class name; null for a name the extension lacks.
using XCSourceEditorCommandFactory =
    std::function<std::shared_ptr<XCSourceEditorCommand>(const std::string& className)>;

}  // namespace tarvix
