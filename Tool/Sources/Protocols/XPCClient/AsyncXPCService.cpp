// Each request: the method sent over the current connection through a proxy, its reply (or the
// connection's error) settling a one-shot promise that the calling task awaits.
#include "XPCClient/AsyncXPCService.h"

#include "JSONCoding/JSONCoding.h"
#include "Logger/Logger.h"
#include "Status/PermissionStatusNames.h"

#include <cstdlib>
#include <string_view>

namespace tarvix {

namespace {

// Turns the service protocol's reply-handler methods into tasks that callers can await. Every
// request ends up in performRequest, which lends the body a proxy and a continuation and then
// waits. The reply handler and the proxy's error handler share one promise, so whichever answers
// first decides the result. Editor commands add a layer: performEditorRequest encodes the snapshot
// before sending, and settleEditorReply turns the reply's data and error into a value or an
// exception.
template <class T>
using RequestBody = std::function<void(XPCServiceProtocol& proxy, AutoFinishContinuation<T> continuation)>;

// The request scheme: the connection is read once (which may rebuild it), the proxy's error handler
// ends the call with the connection's error unchanged, and the body sends the method with a reply
// that ends it. Nothing of the call outlives its answer but the connection.
template <class T>
Task<T> performRequest(std::shared_ptr<XPCService> service, RequestBody<T> body) {
  // The local pointer lives in the coroutine frame until the answer, so a rebuild of the holder by
  // another call does not destroy this connection object under the waiting request.
  auto connection = service->connection();
  // Set by the reply handler as its last step, on the connection's queue: the caller resumes next on
  // that thread rather than waking another.
  auto promise = std::make_shared<Promise<T>>(Resumption::asContinuation);
  // Taken before the next line moves the promise into the continuation and leaves this pointer
  // null.
  auto answer = promise->future();
  AutoFinishContinuation<T> continuation(std::move(promise));
  auto proxy = remoteXPCService(connection, [continuation](const NSError& error) {
    Logger::client().info("Connection Error: " + error.description());
    // Not fail, which would turn a connection error with code -100 into a CancellationError.
    continuation.finish(std::make_exception_ptr(error));
  });
  body(*proxy, continuation);
  if constexpr (std::is_void_v<T>) {
    co_await answer;
  } else {
    co_return co_await answer;
  }
}

using EditorResult = std::optional<UpdatedContent>;
using EditorSend =
    std::function<void(XPCServiceProtocol& proxy, XPCData editorContent, XPCEditorReply reply)>;

// The bytes are the JSON text alone, without a terminating null; settleEditorReply reads replies
// in the same form, taking the length from the data.
XPCData encode(const EditorContent& editorContent) {
  const std::string json = encodeJSON(editorContent);
  return XPCData(json.begin(), json.end());
}

void settleEditorReply(const AutoFinishContinuation<EditorResult>& continuation, std::optional<XPCData> data,
                       std::optional<NSError> error) {
  // The error wins when a reply holds both, and fail maps code -100 to a cancellation. A reply
  // with neither is a success: the caller gets an empty optional, not an exception.
  if (error) return continuation.fail(*error);
  if (!data) return continuation.deliver(EditorResult());
  try {
    const std::string_view json(reinterpret_cast<const char*>(data->data()), data->size());
    continuation.deliver(EditorResult(decodeJSON<UpdatedContent>(json)));
  } catch (...) {
    // This runs inside the reply handler, so an exception escaping from here would not reach the
    // awaiting task. finish hands the decoding error on with its own type.
    continuation.finish(std::current_exception());
  }
}

// editorContent is taken by value because a coroutine frame keeps its parameters but not what a
// reference points to; the public methods receive a reference that may end before the task does.
Task<EditorResult> performEditorRequest(std::shared_ptr<XPCService> service, EditorContent editorContent,
                                        EditorSend send) {
  auto data = encode(editorContent);
  // Called once: the encoded content moves on into the message instead of being copied.
  auto body = [data = std::move(data), send = std::move(send)](
                  XPCServiceProtocol& proxy, AutoFinishContinuation<EditorResult> continuation) mutable {
    send(proxy, std::move(data), [continuation](std::optional<XPCData> reply, std::optional<NSError> error) {
      settleEditorReply(continuation, std::move(reply), std::move(error));
    });
  };
  co_return co_await performRequest<EditorResult>(std::move(service), std::move(body));
}

// The method is a template argument, so the returned lambda captures nothing. It fits only methods
// taking exactly the data and the reply; customCommand also sends an id and supplies its own
// lambda.
template <void (XPCServiceProtocol::*method)(XPCData, XPCEditorReply)>
EditorSend editorMethod() {
  return [](XPCServiceProtocol& proxy, XPCData data, XPCEditorReply reply) {
    (proxy.*method)(std::move(data), std::move(reply));
  };
}

Task<void> dropFailures(Task<void> request) {
  // A CancellationError is swallowed too, so a cancelled wait returns normally and the caller has
  // to check for cancellation itself if it matters.
  try {
    co_await std::move(request);
  } catch (...) {
    // Prefetching is a hint: whatever went wrong, the caller goes on.
  }
}

}  // namespace

AsyncXPCService getService() {
  // getenv gives null for an unset variable, hence the test before the comparison. Only the exact
  // text 1 counts; a value such as true does not throw.
  const char* preview = std::getenv("XCODE_RUNNING_FOR_PREVIEWS");
  if (preview && std::string_view(preview) == "1") throw RunningInPreview();
  return AsyncXPCService(XPCService::shared());
}

// service_ is copied into the task and the lambda does not capture this, so the task stays valid
// when the client object is destroyed before the answer. The other requests follow the same rule.
Task<XPCServiceVersion> AsyncXPCService::getXPCServiceVersion() const {
  return performRequest<XPCServiceVersion>(service_, [](XPCServiceProtocol& proxy, auto continuation) {
    proxy.getXPCServiceVersionWithReply([continuation](std::string version, std::string build) {
      Logger::client().info("Service Version: " + version);
      continuation.deliver(XPCServiceVersion{std::move(version), std::move(build)});
    });
  });
}

Task<ObservedAXStatus> AsyncXPCService::getXPCServiceAccessibilityPermission() const {
  return performRequest<ObservedAXStatus>(service_, [](XPCServiceProtocol& proxy, auto continuation) {
    proxy.getXPCServiceAccessibilityPermissionWithReply([continuation](std::int64_t raw) {
      const auto status = static_cast<ObservedAXStatus>(raw);
      Logger::client().info("Service Permission: " + caseName(status));
      continuation.deliver(status);
    });
  });
}

Task<ExtensionPermissionStatus> AsyncXPCService::getXPCServiceExtensionPermission() const {
  return performRequest<ExtensionPermissionStatus>(
      service_, [](XPCServiceProtocol& proxy, auto continuation) {
        proxy.getXPCServiceExtensionPermissionWithReply([continuation](std::int64_t raw) {
          continuation.deliver(static_cast<ExtensionPermissionStatus>(raw));
        });
      });
}

Task<bool> AsyncXPCService::getUpdaterAuto() const {
  return performRequest<bool>(service_, [](XPCServiceProtocol& proxy, auto continuation) {
    proxy.updaterGetAutoWithReply([continuation](bool autoUpdate) { continuation.deliver(autoUpdate); });
  });
}

// The reply has no arguments, so its arrival alone means success and gives an empty optional. A
// connection failure is still thrown from the await, not placed in the optional.
Task<std::optional<NSError>> AsyncXPCService::setUpdaterAuto(bool autoUpdate) const {
  return performRequest<std::optional<NSError>>(
      service_, [autoUpdate](XPCServiceProtocol& proxy, auto continuation) {
        proxy.updaterSetAutoWithAutoUpdate(
            autoUpdate, [continuation] { continuation.deliver(std::optional<NSError>()); });
      });
}

// The reply's error is delivered as a value, not through fail, so even code -100 comes back as a
// plain NSError and nothing is thrown for it.
Task<std::optional<NSError>> AsyncXPCService::doUpdaterCheck() const {
  return performRequest<std::optional<NSError>>(service_, [](XPCServiceProtocol& proxy, auto continuation) {
    proxy.updaterCheckWithReply(
        [continuation](std::optional<NSError> error) { continuation.deliver(std::move(error)); });
  });
}

Task<EditorResult> AsyncXPCService::getSuggestedCode(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::getSuggestedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::getNextSuggestedCode(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::getNextSuggestedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::getPreviousSuggestedCode(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::getPreviousSuggestedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::getSuggestionAcceptedCode(const EditorContent& editorContent) const {
  return performEditorRequest(
      service_, editorContent,
      editorMethod<&XPCServiceProtocol::getSuggestionAcceptedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::getSuggestionRejectedCode(const EditorContent& editorContent) const {
  return performEditorRequest(
      service_, editorContent,
      editorMethod<&XPCServiceProtocol::getSuggestionRejectedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::getRealtimeSuggestedCode(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::getRealtimeSuggestedCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::chatWithSelection(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::chatWithSelectionWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::promptToCode(const EditorContent& editorContent) const {
  return performEditorRequest(service_, editorContent,
                              editorMethod<&XPCServiceProtocol::promptToCodeWithEditorContent>());
}

Task<EditorResult> AsyncXPCService::customCommand(const std::string& id,
                                                  const EditorContent& editorContent) const {
  // The lambda lives in the task, which can outlast the caller's string, so id is captured by
  // copy.
  return performEditorRequest(service_, editorContent,
                              [id](XPCServiceProtocol& proxy, XPCData data, XPCEditorReply reply) {
                                proxy.customCommandWithId(id, std::move(data), std::move(reply));
                              });
}

Task<void> AsyncXPCService::toggleRealtimeSuggestion() const {
  return performRequest<void>(service_, [](XPCServiceProtocol& proxy, auto continuation) {
    proxy.toggleRealtimeSuggestionWithReply([continuation](std::optional<NSError> error) {
      // Unlike in doUpdaterCheck, a reply error is thrown at the awaiting caller, as a
      // CancellationError when its code is -100.
      if (error) return continuation.fail(*error);
      continuation.deliver();
    });
  });
}

Task<void> AsyncXPCService::prefetchRealtimeSuggestions(const EditorContent& editorContent) const {
  // Encoded before the task is created, so the task owns its bytes and keeps no reference to
  // editorContent.
  auto data = encode(editorContent);
  return dropFailures(
      performRequest<void>(service_, [data = std::move(data)](XPCServiceProtocol& proxy, auto continuation) {
        proxy.prefetchRealtimeSuggestionsWithEditorContent(data, [continuation] { continuation.deliver(); });
      }));
}

}  // namespace tarvix
