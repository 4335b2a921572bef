// The client of the background service, for the host app and the extension: every method of
// `XPCServiceProtocol` as a task over the process's one connection.
//
//   auto service = getService();                       // throws RunningInPreview inside Xcode previews
//   auto version = co_await service.getXPCServiceVersion();
//   auto updated = co_await service.getSuggestedCode(editorContent);
//
// A call has no time limit and no retry. It ends with the reply's value; with the connection's
// failure, Foundation's XPC error as it came (NSError in NSCocoaErrorDomain); with the reply's error,
// as the service sent it, except that code -100 in any domain becomes a CancellationError; or, when the
// waiting task is cancelled, at once with a CancellationError (the request may still run in the
// service, and a later reply is ignored). Calls may run in parallel from any task.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Status/PermissionStatus.h"
#include "XPC/NSError.h"
#include "XPCClient/XPCService.h"
#include "XPCShared/EditorContent.h"
#include "XPCShared/XPCServiceProtocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvix {

/// Thrown by `getService()` inside Xcode's previews, where there is no service to talk to.
class RunningInPreview : public std::runtime_error {
 public:
  RunningInPreview() : std::runtime_error("The XPC service is not available while running in previews.") {}
};

/// The answering end of one call: the reply handlers hold it, and the first answer settles the call.
template <class T>
class AutoFinishContinuation {
 public:
  explicit AutoFinishContinuation(std::shared_ptr<Promise<T>> promise) : promise_(std::move(promise)) {}

  template <class U = T>
  requires(!std::is_void_v<U>) void deliver(U value) const { promise_->setValue(std::move(value)); }
  template <class U = T>
  requires std::is_void_v<U>
  void deliver() const { promise_->setValue(); }
  /// Ends the call with `error`, a reply error with code -100 becoming a CancellationError.
  void fail(const NSError& error) const {
    if (error.code() == -100) {
      finish(std::make_exception_ptr(CancellationError()));
    } else {
      finish(std::make_exception_ptr(error));
    }
  }
  /// Ends the call with `error` as it is.
  void finish(std::exception_ptr error) const { promise_->setException(std::move(error)); }

 private:
  std::shared_ptr<Promise<T>> promise_;
};

struct XPCServiceVersion {
  std::string version;
  std::string build;
};

class AsyncXPCService {
 public:
  explicit AsyncXPCService(std::shared_ptr<XPCService> service) : service_(std::move(service)) {}

  const std::shared_ptr<XPCService>& service() const { return service_; }
  std::shared_ptr<XPCConnection> connection() const { return service_->connection(); }

  Task<XPCServiceVersion> getXPCServiceVersion() const;
  /// A raw value that names no case is passed on as it is.
  Task<ObservedAXStatus> getXPCServiceAccessibilityPermission() const;
  Task<ExtensionPermissionStatus> getXPCServiceExtensionPermission() const;
  Task<bool> getUpdaterAuto() const;
  /// Always none: the reply carries nothing.
  Task<std::optional<NSError>> setUpdaterAuto(bool autoUpdate) const;
  /// The reply's error, none when it is nil.
  Task<std::optional<NSError>> doUpdaterCheck() const;

  Task<std::optional<UpdatedContent>> getSuggestedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> getNextSuggestedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> getPreviousSuggestedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> getSuggestionAcceptedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> getSuggestionRejectedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> getRealtimeSuggestedCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> chatWithSelection(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> promptToCode(const EditorContent& editorContent) const;
  Task<std::optional<UpdatedContent>> customCommand(const std::string& id,
                                                    const EditorContent& editorContent) const;
  Task<void> toggleRealtimeSuggestion() const;
  /// Returns once the reply came; every failure, the connection's included, is dropped.
  Task<void> prefetchRealtimeSuggestions(const EditorContent& editorContent) const;

 private:
  std::shared_ptr<XPCService> service_;
};

/// The client over the process-wide connection holder. Throws RunningInPreview when the environment
/// holds XCODE_RUNNING_FOR_PREVIEWS="1"; touches no connection.
AsyncXPCService getService();

}  // namespace tarvix
