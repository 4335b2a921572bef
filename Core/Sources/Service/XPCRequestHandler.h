// `Service::XPCRequestHandler`: the service's side of XPCServiceProtocol, exported on every accepted
// connection. Every method returns at once and replies from a task of its own.
//
// Editor requests share one path: a job decodes the EditorContent, makes a command handler, runs the
// request's body on ServiceActor and encodes the UpdatedContent it yields; a second job cancels the
// real-time suggestion work in flight. A failure is logged (the calling method's file and line, then
// its description) and answered with `nsErrorFrom`. Most bodies only start their handler operation and
// answer nothing at once, so the extension's commands return to Xcode without waiting.
//
// It holds no state: any number may exist.
#pragma once

#include "Service/Service.h"
#include "Service/SuggestionCommandHandler.h"
#include "XPCShared/XPCServiceProtocol.h"

#include <stdexcept>

namespace tarvix {

class NoAccessToAccessibilityAPIError : public std::runtime_error {
 public:
  NoAccessToAccessibilityAPIError()
      : std::runtime_error(
            "Accessibility API permission is not granted. Please enable in System Settings.app.") {}
};

class XPCRequestNotHandledError : public std::runtime_error {
 public:
  XPCRequestNotHandledError() : std::runtime_error("The request was not handled by the XPC server.") {}
};

class Service::XPCRequestHandler final : public XPCServiceProtocol {
 public:
  /// A request's body, run on ServiceActor with a fresh handler and the decoded content.
  using Body = std::function<Task<std::optional<UpdatedContent>>(std::shared_ptr<SuggestionCommandHandler>,
                                                                 EditorContent)>;

  void getXPCServiceVersionWithReply(
      std::function<void(std::string version, std::string build)> reply) override;
  void getXPCServiceAccessibilityPermissionWithReply(std::function<void(std::int64_t status)> reply) override;
  void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t status)> reply) override;
  void updaterGetAutoWithReply(std::function<void(bool autoUpdate)> reply) override;
  void updaterSetAutoWithAutoUpdate(bool autoUpdate, XPCEmptyReply reply) override;
  /// Replies with no error once the check has started.
  void updaterCheckWithReply(XPCErrorReply reply) override;
  void getSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void getNextSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void getPreviousSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void getSuggestionRejectedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void getSuggestionAcceptedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void getRealtimeSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void prefetchRealtimeSuggestionsWithEditorContent(XPCData editorContent, XPCEmptyReply reply) override;
  void chatWithSelectionWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void promptToCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override;
  void customCommandWithId(std::string id, XPCData editorContent, XPCEditorReply reply) override;
  void toggleRealtimeSuggestionWithReply(XPCErrorReply reply) override;

  /// The common path of the editor requests; `location` ("file:line") names the calling method.
  static void replyWithUpdatedContent(XPCData editorContent, XPCEditorReply reply, Body body,
                                      std::string location);
};

}  // namespace tarvix
