// The extension's side of the editor exchange: the service's `EditorContent` built from an
// invocation's buffer, the time limit of the Accept command, and the service's `UpdatedContent`
// written back into the buffer.
#pragma once

#include "Concurrency/Concurrency.h"
#include "XPCShared/EditorContent.h"
#include "XcodeKit/SourceEditorCommand.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace tarvix::extension {

/// The Accept command's time limit ran out.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& errorDescription = "Task timed out before completion")
      : std::runtime_error(errorDescription) {}
  std::string errorDescription() const { return what(); }
};

/// The buffer holds text that is not UTF-8: sending it would change the user's text.
class UnencodableBufferError : public std::runtime_error {
 public:
  UnencodableBufferError()
      : std::runtime_error("The editor's text is not valid UTF-8, so Tarvix cannot send it to the service.") {
  }
};

/// The service's edit does not fit the buffer: applying it would delete or misplace the user's text.
class EditOutsideBufferError : public std::runtime_error {
 public:
  explicit EditOutsideBufferError(const std::string& detail)
      : std::runtime_error("Tarvix did not apply the suggestion: " + detail) {}
};

/// The buffer read now, field by field; the caret is the end of the last selection, (0, 0) without one.
EditorContent editorContent(const XCSourceEditorCommandInvocation& invocation);
/// Throws UnencodableBufferError when a text of `content` is not UTF-8.
void requireEncodable(const EditorContent& content);

/// Runs `operation` under a limit of `seconds` on Clock::current(): ends normally when the operation
/// finished first, with TimeoutError when the limit passed first (the operation is then cancelled),
/// or with the operation's error. It returns only once both the operation and the timer have ended.
Task<void> taskWithTimeout(double seconds, Task<void> operation);

class InvocationCompletion;

/// Accept's outer job: runs `operation` under the limit; when that ends with an error and the
/// operation has not completed the invocation, completes it with no error for a cancellation, or
/// with the error as the editor shows it (an NSError as it is, any other with its text).
Task<void> completeWithinLimit(double seconds, Task<void> operation,
                               std::shared_ptr<InvocationCompletion> completion);

/// Throws EditOutsideBufferError when a modification reaches outside the lines as the edits before it
/// leave them, or the new selection lies outside the lines the edits leave.
void checkUpdatedContent(const XCSourceTextBuffer& buffer, const UpdatedContent& updated);
/// With a new selection: the modifications applied and that selection alone. Without one: the
/// modifications applied and the selections kept where they were.
void applyUpdatedContent(XCSourceEditorCommandInvocation& invocation, const UpdatedContent& updated);

/// An invocation's completion handler, called once whoever finishes first: the operation that applied
/// the answer, or the job that reports the time limit or a failure.
class InvocationCompletion {
 public:
  explicit InvocationCompletion(XCSourceEditorCompletionHandler handler) : handler_(std::move(handler)) {}
  /// True for the first caller only, who must then call `complete`.
  bool claim() { return !claimed_.exchange(true); }
  void complete(std::optional<NSError> error) { handler_(std::move(error)); }

 private:
  std::atomic<bool> claimed_{false};
  XCSourceEditorCompletionHandler handler_;
};

}  // namespace tarvix::extension
