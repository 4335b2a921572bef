// The protocol's two bindings to the bus: the service's exported object and the client's proxy.
#include "XPCShared/XPCServiceProtocol.h"

#include "XPC/XPCServiceInterface.h"

#include <map>
#include <tuple>

namespace tarvix {

namespace members = xpc_service_members;

namespace {

// MARK: Service side

// The arguments are the message's own: what they carry is moved on to the service, not copied.
using Handler = std::function<void(XPCServiceProtocol&, bus::Arguments&&, const bus::MethodReply&)>;

// Turns a bus reply into the callback the service is given. The lambda holds its own copy of the
// reply, so the service may answer long after the handler that received the message has returned.
XPCEditorReply editorReply(bus::MethodReply reply) {
  return [reply](std::optional<XPCData> updatedContent, std::optional<NSError> error) {
    // Both values are packed even when empty, because the proxy's editorRequest unpacks exactly
    // two: content first, then error. An answer of "nothing to change" is thus two empty
    // optionals, not an empty message.
    reply.send(bus::pack(std::move(updatedContent), toWire(error)));
  };
}

// Packs a single optional, the one value that the proxy's errorRequest reads back; an empty one
// still travels as a value and reports success.
XPCErrorReply errorReply(bus::MethodReply reply) {
  return [reply](std::optional<NSError> error) { reply.send(bus::pack(toWire(error))); };
}

// Sends a reply without values, which the client reads with `send<>`; its arrival is the whole
// message.
XPCEmptyReply emptyReply(bus::MethodReply reply) {
  return [reply] { reply.send({}); };
}

// The method is a template argument, so each editor request gets its own handler without capturing
// anything. Only methods that take exactly the content and an editor reply fit; the other requests
// spell out their own lambdas in the table.
template <void (XPCServiceProtocol::*method)(XPCData, XPCEditorReply)>
Handler editorRequest() {
  return [](XPCServiceProtocol& service, bus::Arguments&& arguments, const bus::MethodReply& reply) {
    // The unpacked tuple is a local, non-const value, so its bytes can be moved on to the service.
    // A failed unpack is not caught here; the handler relies on the signature check made before
    // handleMessage.
    auto [editorContent] = bus::unpack<XPCData>(std::move(arguments));
    (service.*method)(std::move(editorContent), editorReply(reply));
  };
}

// Maps each bus member name to the code that unpacks its arguments, calls the service and packs
// the answer. A request added to the protocol needs an entry here as well as a proxy override that
// packs and reads the same types in the same order; without the entry, callers get the
// unknown-method error.
const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built on the first call, with initialisation that is thread-safe in C++, and constant from
  // then on, so all exporters can read the one table without a lock.
  static const std::map<std::string, Handler, std::less<>> table = {
      {members::getSuggestedCode, editorRequest<&XPCServiceProtocol::getSuggestedCodeWithEditorContent>()},
      {members::getNextSuggestedCode,
       editorRequest<&XPCServiceProtocol::getNextSuggestedCodeWithEditorContent>()},
      {members::getPreviousSuggestedCode,
       editorRequest<&XPCServiceProtocol::getPreviousSuggestedCodeWithEditorContent>()},
      {members::getSuggestionAcceptedCode,
       editorRequest<&XPCServiceProtocol::getSuggestionAcceptedCodeWithEditorContent>()},
      {members::getSuggestionRejectedCode,
       editorRequest<&XPCServiceProtocol::getSuggestionRejectedCodeWithEditorContent>()},
      {members::getRealtimeSuggestedCode,
       editorRequest<&XPCServiceProtocol::getRealtimeSuggestedCodeWithEditorContent>()},
      {members::chatWithSelection, editorRequest<&XPCServiceProtocol::chatWithSelectionWithEditorContent>()},
      {members::promptToCode, editorRequest<&XPCServiceProtocol::promptToCodeWithEditorContent>()},
      {members::customCommand,
       [](XPCServiceProtocol& service, bus::Arguments&& arguments, const bus::MethodReply& reply) {
         // The id comes before the content, as the proxy's customCommandWithId packs them.
         auto [id, editorContent] = bus::unpack<std::string, XPCData>(std::move(arguments));
         service.customCommandWithId(std::move(id), std::move(editorContent), editorReply(reply));
       }},
      {members::toggleRealtimeSuggestion,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         // The request carries no arguments, so the parameter stays unnamed and nothing is
         // unpacked.
         service.toggleRealtimeSuggestionWithReply(errorReply(reply));
       }},
      {members::prefetchRealtimeSuggestions,
       [](XPCServiceProtocol& service, bus::Arguments&& arguments, const bus::MethodReply& reply) {
         auto [editorContent] = bus::unpack<XPCData>(std::move(arguments));
         // The content is moved into the call and the answer has no values, so a failure to
         // prefetch cannot be told to the client through this reply.
         service.prefetchRealtimeSuggestionsWithEditorContent(std::move(editorContent), emptyReply(reply));
       }},
      {members::getXPCServiceVersion,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         // Version goes before build. Both are strings, so swapping them here or in the proxy
         // would still compile and unpack, and only the meaning would be wrong.
         service.getXPCServiceVersionWithReply([reply](std::string version, std::string build) {
           reply.send(bus::pack(std::move(version), std::move(build)));
         });
       }},
      {members::getXPCServiceAccessibilityPermission,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         // The status crosses the bus as a plain 64-bit integer, the same type the proxy names as
         // its result; changing the width on one side alone would break the unpacking.
         service.getXPCServiceAccessibilityPermissionWithReply(
             [reply](std::int64_t status) { reply.send(bus::pack(status)); });
       }},
      {members::getXPCServiceExtensionPermission,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         service.getXPCServiceExtensionPermissionWithReply(
             [reply](std::int64_t status) { reply.send(bus::pack(status)); });
       }},
      {members::updaterGetAuto,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         service.updaterGetAutoWithReply([reply](bool autoUpdate) { reply.send(bus::pack(autoUpdate)); });
       }},
      {members::updaterSetAuto,
       [](XPCServiceProtocol& service, bus::Arguments&& arguments, const bus::MethodReply& reply) {
         auto [autoUpdate] = bus::unpack<bool>(std::move(arguments));
         // The reply confirms that the service has finished with the call, but does not repeat the
         // value that was set.
         service.updaterSetAutoWithAutoUpdate(autoUpdate, emptyReply(reply));
       }},
      {members::updaterCheck,
       [](XPCServiceProtocol& service, bus::Arguments&&, const bus::MethodReply& reply) {
         service.updaterCheckWithReply(errorReply(reply));
       }},
  };
  return table;
}

// Joins one service object to the bus: it looks up the member name in the shared table and lets
// that handler do the rest. It keeps no state per message, so several requests can be awaiting
// their replies at once.
class XPCServiceExporter final : public XPCExportedObject {
 public:
  explicit XPCServiceExporter(std::shared_ptr<XPCServiceProtocol> service) : service_(std::move(service)) {}

  // The bus has checked the arguments against the member's signature before they get here.
  void handleMessage(const XPCIncomingConnection&, const std::string& member, bus::Arguments arguments,
                     bus::MethodReply reply) override {
    // The lookup is an exact, case-sensitive match on the member name.
    auto handler = handlers().find(member);
    if (handler == handlers().end()) {
      // An unknown name is answered with an error rather than dropped, so the caller is not left
      // waiting.
      reply.fail(bus::errors::unknownMethod, "XPCServiceProtocol has no method " + member + ".");
      return;
    }
    // The handler gets the reply by reference, but what it hands to the service captures a copy,
    // so `reply` may go out of scope as soon as this call returns.
    handler->second(*service_, std::move(arguments), reply);
  }

 private:
  // Shared ownership keeps the service alive as long as the exporter. It must not be null, since
  // handleMessage dereferences it without a check.
  std::shared_ptr<XPCServiceProtocol> service_;
};

// MARK: Client side

class XPCServiceProxy final : public XPCServiceProtocol {
 public:
  XPCServiceProxy(std::shared_ptr<XPCConnection> connection, std::function<void(const NSError&)> errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  // This and the editor overrides below differ only in the member name; each packs its arguments
  // in the order in which the matching table entry unpacks them.
  void getSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getSuggestedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getNextSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getNextSuggestedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getPreviousSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getPreviousSuggestedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getSuggestionAcceptedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getSuggestionAcceptedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getSuggestionRejectedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getSuggestionRejectedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getRealtimeSuggestedCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::getRealtimeSuggestedCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void chatWithSelectionWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::chatWithSelection, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void promptToCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::promptToCode, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void customCommandWithId(std::string id, XPCData editorContent, XPCEditorReply reply) override {
    editorRequest(members::customCommand, bus::pack(std::move(id), std::move(editorContent)),
                  std::move(reply));
  }
  void toggleRealtimeSuggestionWithReply(XPCErrorReply reply) override {
    errorRequest(members::toggleRealtimeSuggestion, std::move(reply));
  }
  void prefetchRealtimeSuggestionsWithEditorContent(XPCData editorContent, XPCEmptyReply reply) override {
    // With no result types, the unpacked tuple is empty and the reply is called without arguments.
    send<>(members::prefetchRealtimeSuggestions, bus::pack(std::move(editorContent)), std::move(reply));
  }
  void getXPCServiceVersionWithReply(std::function<void(std::string, std::string)> reply) override {
    // The result types are named because only the reply's own type can be deduced; they must match
    // what the service packs, here version and then build.
    send<std::string, std::string>(members::getXPCServiceVersion, {}, std::move(reply));
  }
  void getXPCServiceAccessibilityPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    send<std::int64_t>(members::getXPCServiceAccessibilityPermission, {}, std::move(reply));
  }
  void getXPCServiceExtensionPermissionWithReply(std::function<void(std::int64_t)> reply) override {
    send<std::int64_t>(members::getXPCServiceExtensionPermission, {}, std::move(reply));
  }
  void updaterGetAutoWithReply(std::function<void(bool)> reply) override {
    send<bool>(members::updaterGetAuto, {}, std::move(reply));
  }
  void updaterSetAutoWithAutoUpdate(bool autoUpdate, XPCEmptyReply reply) override {
    send<>(members::updaterSetAuto, bus::pack(autoUpdate), std::move(reply));
  }
  void updaterCheckWithReply(XPCErrorReply reply) override {
    errorRequest(members::updaterCheck, std::move(reply));
  }

 private:
  // Sends the message; its reply values, read as `Results`, become the reply's arguments.
  template <class... Results, class Reply>
  void send(const char* member, bus::Arguments arguments, Reply reply) {
    // The handler and the service name are copied into locals so that the callbacks capture no
    // `this`: the proxy may be destroyed while a reply is still on its way.
    auto onError = errorHandler_;
    auto serviceName = connection_->serviceName();
    connection_->sendMessage(
        member, std::move(arguments),
        [reply = std::move(reply), onError, serviceName](bus::Arguments results) mutable {
          // Declared outside the try block so that the reply runs after it. A BusError thrown by
          // the caller's own reply is then not mistaken for an unreadable message.
          std::optional<std::tuple<Results...>> values;
          try {
            values = bus::unpack<Results...>(std::move(results));
          } catch (const bus::BusError& error) {
            // Results that do not fit the expected types go to the error handler, and the early
            // return keeps the reply from being called as well.
            onError(xpcConnectionError(NSXPCConnectionReplyInvalid, serviceName, error.what()));
            return;
          }
          // Spreads the tuple over the reply's parameters: for two strings "1.2" and "34" this
          // calls reply("1.2", "34").
          std::apply(reply, std::move(*values));
        },
        onError);
  }

  // Adapts an editor reply to the wire types. An error the service itself reports arrives here as
  // a value and goes to the reply; the error handler hears only of failed connections and
  // unreadable answers.
  void editorRequest(const char* member, bus::Arguments arguments, XPCEditorReply reply) {
    send<std::optional<XPCData>, std::optional<NSErrorWire>>(
        member, std::move(arguments),
        [reply = std::move(reply)](std::optional<XPCData> data, std::optional<NSErrorWire> error) {
          reply(std::move(data), fromWire(std::move(error)));
        });
  }

  // Used by the requests that send no arguments and get back one optional error.
  void errorRequest(const char* member, XPCErrorReply reply) {
    send<std::optional<NSErrorWire>>(
        member, {},
        [reply = std::move(reply)](std::optional<NSErrorWire> error) { reply(fromWire(std::move(error))); });
  }

  // Shared, so the connection lives at least as long as the proxy that sends over it.
  std::shared_ptr<XPCConnection> connection_;
  std::function<void(const NSError&)> errorHandler_;
};

}  // namespace

// Each call makes a new exporter, but exporters made from the same pointer serve the same object.
std::shared_ptr<XPCExportedObject> exportXPCService(std::shared_ptr<XPCServiceProtocol> service) {
  return std::make_shared<XPCServiceExporter>(std::move(service));
}

std::shared_ptr<XPCServiceProtocol> remoteXPCService(std::shared_ptr<XPCConnection> connection,
                                                     std::function<void(const NSError& error)> errorHandler) {
  return std::make_shared<XPCServiceProxy>(std::move(connection), std::move(errorHandler));
}

}  // namespace tarvix
