// `XPCServiceProtocol`: the 17 requests that the extension and the host app send to the background
// service. Every method returns nothing and ends by calling its reply once; the method names are the
// selectors up to their first ":", which are also the member names on the bus: XPC/XPCServiceInterface.h
// lists them with their signatures, and `xpcServiceName(base)` and `xpcServiceInterface(base)` give the
// service's name and the interface for a bundle-identifier base.
//
// "editorContent" is the JSON of an `EditorContent`; the data of an editor reply the JSON of an
// `UpdatedContent`, or none when there is nothing to change. Reply errors follow XPCShared/XPCErrors.h.
//
// The service implements the protocol and exports it with `exportXPCService`:
//
//   listener->setShouldAcceptNewConnection([](XPCIncomingConnection& connection) {
//     connection.setExportedObject(exportXPCService(std::make_shared<MyService>()));
//     return true;
//   });
//
// A client calls it through `remoteXPCService(connection, errorHandler)`: each call ends in its reply,
// or, when the connection fails, in the error handler with Foundation's XPC error instead.
#pragma once

#include "Bus/Value.h"
#include "XPC/NSError.h"
#include "XPC/XPCConnection.h"
#include "XPC/XPCListener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

/// NSData: bytes, sent in one piece.
using XPCData = bus::Bytes;

using XPCEditorReply =
    std::function<void(std::optional<XPCData> updatedContent, std::optional<NSError> error)>;
using XPCErrorReply = std::function<void(std::optional<NSError> error)>;
using XPCEmptyReply = std::function<void()>;

class XPCServiceProtocol {
 public:
  virtual ~XPCServiceProtocol() = default;

  virtual void getSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void getNextSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void getPreviousSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void getSuggestionAcceptedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void getSuggestionRejectedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void getRealtimeSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void chatWithSelectionWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void promptToCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) = 0;
  virtual void customCommandWithId(std::string id, XPCData editorContent, XPCEditorReply reply) = 0;
  /// A nil error means done.
  virtual void toggleRealtimeSuggestionWithReply(XPCErrorReply reply) = 0;
  /// The reply only signals the end.
  virtual void prefetchRealtimeSuggestionsWithEditorContent(XPCData editorContent, XPCEmptyReply reply) = 0;
  /// The service bundle's short version and build number, each "N/A" when its Info.plist lacks it.
  virtual void getXPCServiceVersionWithReply(
      std::function<void(std::string version, std::string build)> reply) = 0;
  /// The raw value of `ObservedAXStatus`.
  virtual void getXPCServiceAccessibilityPermissionWithReply(
      std::function<void(std::int64_t status)> reply) = 0;
  /// The raw value of `ExtensionPermissionStatus`.
  virtual void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t status)> reply) = 0;
  virtual void updaterGetAutoWithReply(std::function<void(bool autoUpdate)> reply) = 0;
  /// The reply only signals the end.
  virtual void updaterSetAutoWithAutoUpdate(bool autoUpdate, XPCEmptyReply reply) = 0;
  virtual void updaterCheckWithReply(XPCErrorReply reply) = 0;
};

/// Serves `service` to an accepted connection: each message becomes the method's call, its reply the
/// message's reply.
std::shared_ptr<XPCExportedObject> exportXPCService(std::shared_ptr<XPCServiceProtocol> service);

/// A proxy that sends each call over `connection`; when the connection fails instead of replying,
/// `errorHandler` gets Foundation's XPC error and the reply is never called.
std::shared_ptr<XPCServiceProtocol> remoteXPCService(std::shared_ptr<XPCConnection> connection,
                                                     std::function<void(const NSError& error)> errorHandler);

}  // namespace tarvix
