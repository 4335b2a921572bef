/*
 * Serves the XPC calls of the editor extension: simple settings are answered on the spot, the rest
 * by spawned coroutines. Editor methods hand a body to `replyWithUpdatedContent`, which spawns
 * `requestJob` and a separate cancelling job. Bodies come in two kinds: some await the handler, so
 * its content or its error becomes the reply; others spawn the handler's work and yield nothing,
 * so the reply is empty and a later failure of that work cannot reach it. The coroutines take
 * handler, content and reply by value, because the method that spawned them may have returned
 * before they run.
 */
#include "Service/XPCRequestHandler.h"

#include "Accessibility/AXTrust.h"
#include "Foundation/Bundle.h"
#include "JSONCoding/JSONCoding.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "Service/NSErrorMapping.h"
#include "Status/Status.h"
#include "UpdateChecker/UpdateChecker.h"
#include "Workspace/ServiceActor.h"

namespace tarvix {

namespace {

using Handler = std::shared_ptr<SuggestionCommandHandler>;
using Operation = std::function<Task<void>(SuggestionCommandHandler&, EditorContent)>;

// This has to be a macro: `__LINE__` then expands in the method that uses it, so the log names the
// request that failed. A helper function would give its own line for every request.
#define TARVIX_HERE (std::string(__FILE__) + ":" + std::to_string(__LINE__))

// Used both beside every editor request and by the toggle. It finishes when the controller's own
// cancelling task has finished, so a caller that awaits it goes on after the cancelling, not
// merely after asking for it.
Task<void> cancelInFlightWork() {
  auto cancelling = Service::shared()->realtimeSuggestionController()->cancelInFlightWork();
  co_await std::move(cancelling);
}

// A handler operation that runs in a task of its own; it reports its own failures.
Task<void> runOperation(Handler handler, Operation operation, EditorContent editor) {
  // The reply has been given independently of this task, so the log is where a failure shows up.
  // `handler` lives in this coroutine's frame, which keeps the object behind `*handler` alive
  // until the operation ends.
  try {
    co_await operation(*handler, std::move(editor));
  } catch (const std::exception& error) {
    Logger::service().error(error);
  }
}

// Gives bodies with nothing to answer the same task type as those that yield content. `requestJob`
// turns the empty optional into a reply with neither data nor error.
Task<std::optional<UpdatedContent>> noContent() {
  co_return std::nullopt;
}

/// A body that starts `operation` on ServiceActor and answers nothing at once.
Service::XPCRequestHandler::Body startOnServiceActor(Operation operation) {
  // The body is a `std::function` whose closure is not mutable, so `operation` is copied into the
  // task rather than moved out, and the closure stays usable. The spawned task and the returned
  // empty one are independent: the request can be answered while the operation is still running.
  return [operation](Handler handler, EditorContent editor) {
    spawn(ServiceActor::executor(), runOperation(std::move(handler), operation, std::move(editor)));
    return noContent();
  };
}

// Decodes, runs the body and replies. An exception from decoding, from making the handler, from a
// cancellation check or from the body's task leads to the error reply at the end, so malformed
// data is answered with an error and no handler is made for it.
Task<void> requestJob(XPCData data, XPCEditorReply reply, Service::XPCRequestHandler::Body body,
                      std::string location) {
  std::exception_ptr failure;
  try {
    auto editor =
        decodeEditorContent(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    data = XPCData();  // the request's bytes are not needed once decoded
    auto handler = suggestionCommandHandlerFactory()();
    // Checked before `body` is called, since for the bodies that only start work the call itself
    // already spawns the operation.
    co_await checkCancellation();
    // `body` is called here, in this job; the task it returns is what `runOn` takes to
    // ServiceActor. Awaiting it brings back the content or rethrows the handler's exception.
    auto running = runOn(ServiceActor::executor(), body(std::move(handler), std::move(editor)));
    const auto content = co_await std::move(running);
    if (content) {
      // The body may have run for a while, so cancellation is checked again before content is
      // encoded and sent. An empty result goes out without this check.
      co_await checkCancellation();
      const std::string encoded = encodeJSON(*content);
      reply(XPCData(encoded.begin(), encoded.end()), std::nullopt);
    } else {
      reply(std::nullopt, std::nullopt);
    }
    // Leaves before the failure part below, which would otherwise reply a second time.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only with `failure` set. The same mapped error supplies the logged description and the
  // reply, so the log and the caller tell the same story.
  const auto error = nsErrorFrom(failure);
  Logger::service().error(location + " " + error.localizedDescription());
  reply(std::nullopt, error);
}

// `accessibility` picks which of the two status values is read. Either enum is sent as its
// underlying number, since the reply takes a plain 64-bit integer; the caller has to map it back.
Task<void> replyWithStatus(std::function<void(std::int64_t)> reply, bool accessibility) {
  std::int64_t raw = 0;
  if (accessibility) {
    const auto status = co_await Status::shared()->getAXStatus();
    raw = static_cast<std::int64_t>(status);
  } else {
    const auto status = co_await Status::shared()->getExtensionStatus();
    raw = static_cast<std::int64_t>(status);
  }
  reply(raw);
}

// Work in flight is cancelled first, whichever way the switch goes. The setting is read after that
// wait, and nothing suspends between reading and writing it, so the value written is the opposite
// of a fresh one: a stored true becomes false, and the next toggle makes it true again.
Task<void> toggleRealtimeSuggestion(XPCErrorReply reply) {
  co_await cancelInFlightWork();
  auto& defaults = *sharedUserDefaults();
  const bool enabled = value(defaults, &UserDefaultPreferenceKeys::realtimeSuggestionToggle);
  set(defaults, !enabled, &UserDefaultPreferenceKeys::realtimeSuggestionToggle);
  reply(std::nullopt);
}

// For bodies whose reply depends on the handler. The member pointer still dispatches virtually, so
// the concrete handler's override runs. Nothing is caught here: an exception passes on to
// `requestJob`, which answers it, unlike in `runOperation`.
Task<std::optional<UpdatedContent>> awaitOperation(
    Handler handler, EditorContent editor,
    Task<std::optional<UpdatedContent>> (SuggestionCommandHandler::*operation)(EditorContent)) {
  auto running = ((*handler).*operation)(std::move(editor));
  auto content = co_await std::move(running);
  co_return content;
}

// Fits an operation that yields content to the `Task<void>` that `Operation` demands. The content
// is dropped, but the await still lets an exception through to `runOperation`.
Task<void> discardContent(Task<std::optional<UpdatedContent>> running) {
  co_await std::move(running);
}

// Passes empty content in place of the request's own. The request's data is still decoded in
// `requestJob`, so data that cannot be decoded gives an error and no chat.
Task<void> runChatWithSelection(Handler handler) {
  co_await handler->chatWithSelection(emptyEditorContent());
}

}  // namespace

void Service::XPCRequestHandler::replyWithUpdatedContent(XPCData editorContent, XPCEditorReply reply,
                                                         Body body, std::string location) {
  // The two jobs have no order between them and neither waits for the other, so the reply is not
  // held up by the cancelling.
  spawn(sharedPool(),
        requestJob(std::move(editorContent), std::move(reply), std::move(body), std::move(location)));
  spawn(sharedPool(), cancelInFlightWork());
}

// MARK: Status and settings

void Service::XPCRequestHandler::getXPCServiceVersionWithReply(
    std::function<void(std::string, std::string)> reply) {
  // Each value falls back on its own: with no bundle both are "N/A", and with only
  // `CFBundleVersion` missing the version is real and the build is "N/A".
  const auto bundle = Bundle::main();
  const auto read = [&bundle](std::string_view key) {
    auto text = bundle ? bundle->string(key) : std::nullopt;
    return text.value_or("N/A");
  };
  reply(read("CFBundleShortVersionString"), read("CFBundleVersion"));
}

void Service::XPCRequestHandler::getXPCServiceAccessibilityPermissionWithReply(
    std::function<void(std::int64_t)> reply) {
  spawn(sharedPool(), replyWithStatus(std::move(reply), true));
}

void Service::XPCRequestHandler::getXPCServiceExtensionPermissionWithReply(
    std::function<void(std::int64_t)> reply) {
  spawn(sharedPool(), replyWithStatus(std::move(reply), false));
}

void Service::XPCRequestHandler::updaterGetAutoWithReply(std::function<void(bool)> reply) {
  reply(UpdateChecker::shared()->automaticallyChecksForUpdates());
}

// The setting is handed to the checker before the reply, so the reply tells the caller that the
// change has been passed on.
void Service::XPCRequestHandler::updaterSetAutoWithAutoUpdate(bool autoUpdate, XPCEmptyReply reply) {
  UpdateChecker::shared()->setAutomaticallyChecksForUpdates(autoUpdate);
  reply();
}

void Service::XPCRequestHandler::updaterCheckWithReply(XPCErrorReply reply) {
  UpdateChecker::shared()->checkForUpdates();
  reply(std::nullopt);
}

// The permission check comes before anything is touched: without it the caller gets an error, the
// setting keeps its value and no work is cancelled.
void Service::XPCRequestHandler::toggleRealtimeSuggestionWithReply(XPCErrorReply reply) {
  if (!AXIsProcessTrusted()) {
    // The platform's own bridging of an error value: its type names the domain, code 0.
    const NoAccessToAccessibilityAPIError error;
    reply(NSError("Service.NoAccessToAccessibilityAPIError", 0, error.what()));
    return;
  }
  spawn(ServiceActor::executor(), toggleRealtimeSuggestion(std::move(reply)));
}

// MARK: Editor requests

void Service::XPCRequestHandler::getSuggestedCodeWithEditorContent(XPCData editorContent,
                                                                   XPCEditorReply reply) {
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([](SuggestionCommandHandler& h, EditorContent e) {
                            return h.presentSuggestions(std::move(e));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::getNextSuggestedCodeWithEditorContent(XPCData editorContent,
                                                                       XPCEditorReply reply) {
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([](SuggestionCommandHandler& h, EditorContent e) {
                            return h.presentNextSuggestion(std::move(e));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::getPreviousSuggestedCodeWithEditorContent(XPCData editorContent,
                                                                           XPCEditorReply reply) {
  // The previous suggestion's content goes back in this reply, so the body awaits the handler
  // instead of starting it and returning.
  replyWithUpdatedContent(
      std::move(editorContent), std::move(reply),
      [](Handler h, EditorContent e) {
        return awaitOperation(std::move(h), std::move(e),
                              &SuggestionCommandHandler::presentPreviousSuggestion);
      },
      TARVIX_HERE);
}

void Service::XPCRequestHandler::getSuggestionAcceptedCodeWithEditorContent(XPCData editorContent,
                                                                            XPCEditorReply reply) {
  // Awaited because the accepted text travels in the reply. When the handler yields nothing, the
  // caller gets neither data nor error and has no content to apply.
  replyWithUpdatedContent(
      std::move(editorContent), std::move(reply),
      [](Handler h, EditorContent e) {
        return awaitOperation(std::move(h), std::move(e), &SuggestionCommandHandler::acceptSuggestion);
      },
      TARVIX_HERE);
}

void Service::XPCRequestHandler::getSuggestionRejectedCodeWithEditorContent(XPCData editorContent,
                                                                            XPCEditorReply reply) {
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([](SuggestionCommandHandler& h, EditorContent e) {
                            return h.rejectSuggestion(std::move(e));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::getRealtimeSuggestedCodeWithEditorContent(XPCData editorContent,
                                                                           XPCEditorReply reply) {
  // The handler yields content here too, but the request has been answered separately, so that
  // content is discarded.
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([](SuggestionCommandHandler& h, EditorContent e) {
                            return discardContent(h.presentRealtimeSuggestions(std::move(e)));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::chatWithSelectionWithEditorContent(XPCData editorContent,
                                                                    XPCEditorReply reply) {
  // Started on the main executor, not on ServiceActor like the other start-only requests.
  replyWithUpdatedContent(
      std::move(editorContent), std::move(reply),
      [](Handler h, EditorContent) {
        spawn(MainExecutor::shared(), runChatWithSelection(std::move(h)));
        return noContent();
      },
      TARVIX_HERE);
}

void Service::XPCRequestHandler::promptToCodeWithEditorContent(XPCData editorContent, XPCEditorReply reply) {
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([](SuggestionCommandHandler& h, EditorContent e) {
                            return h.promptToCode(std::move(e));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::customCommandWithId(std::string id, XPCData editorContent,
                                                     XPCEditorReply reply) {
  // `id` is captured by copy, because the operation can run after this method has returned.
  replyWithUpdatedContent(std::move(editorContent), std::move(reply),
                          startOnServiceActor([id](SuggestionCommandHandler& h, EditorContent e) {
                            return h.customCommand(id, std::move(e));
                          }),
                          TARVIX_HERE);
}

void Service::XPCRequestHandler::prefetchRealtimeSuggestionsWithEditorContent(XPCData editorContent,
                                                                              XPCEmptyReply reply) {
  // The caller waits for nothing: it is answered first, and failures are only logged.
  reply();
  // `requestJob` still replies once by itself, so it gets a callback that ignores its arguments;
  // passing on the real `reply` would answer the caller twice.
  replyWithUpdatedContent(
      std::move(editorContent), [](std::optional<XPCData>, std::optional<NSError>) {},
      startOnServiceActor(
          [](SuggestionCommandHandler& h, EditorContent e) { return h.presentSuggestions(std::move(e)); }),
      TARVIX_HERE);
}

}  // namespace tarvix
