// The extension's principal object: the six commands of its menu, and at launch one version request
// to the service, one second later, which starts the service through bus activation if it is not
// running. The answer and any failure are dropped.
#pragma once

#include "TarvixExtension/Commands.h"
#include "XcodeKit/SourceEditorCommand.h"

namespace tarvix::extension {

class SourceEditorExtension final : public XCSourceEditorExtension {
 public:
  explicit SourceEditorExtension(CommandEnvironment environment = {})
      : environment_(std::move(environment)) {}

  void extensionDidFinishLaunching() override;
  /// Get, Accept, Reject, Next, Previous and Chat, in that order; prompt-to-code is not listed.
  std::vector<XCSourceEditorCommandDefinition> commandDefinitions() override;

 private:
  CommandEnvironment environment_;
};

}  // namespace tarvix::extension
