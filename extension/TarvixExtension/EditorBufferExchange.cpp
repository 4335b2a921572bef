// Reading the invocation's buffer, the Accept command's time limit, and writing the answer back.
#include "TarvixExtension/EditorBufferExchange.h"

#include "Foundation/Text.h"
#include "XPCShared/XPCErrors.h"

namespace tarvix::extension {

namespace {

// Turns an invocation's buffer into the content for the service and the service's edit back into
// lines and selections, and races the operation between the two against a clock. taskWithTimeout
// starts the operation and a timer under one cancellation group; both report to one promise, and
// the outcome that arrives first decides. completeWithinLimit turns a failure into a completion
// unless the operation has already claimed it. checkUpdatedContent has to pass before
// applyUpdatedContent, which edits the buffer without checks of its own.
CursorPosition positionOf(const XCSourceTextPosition& position) {
  return {position.line, position.column};
}

XCSourceTextPosition positionOf(const CursorPosition& position) {
  return {position.line, position.character};
}

// The operation's outcome, reported to the group.
Task<void> runOperation(Task<void> operation, std::shared_ptr<Promise<void>> first) {
  try {
    co_await std::move(operation);
    first->setValue();
  } catch (...) {
    // The failure travels through the promise instead of ending this job with an exception, so the
    // waiting side learns of it at once and can cancel the timer.
    first->setException(std::current_exception());
  }
}

// Sleeps out the limit and then fails the group; a cancelled sleep ends quietly.
Task<void> runTimer(Clock::Duration limit, std::shared_ptr<Promise<void>> first) {
  auto pause = sleepFor(limit);
  try {
    co_await pause;
  } catch (const CancellationError&) {
    // Leaves the promise untouched: a timer cancelled because the operation finished must not
    // report a timeout.
    co_return;
  }
  first->setException(std::make_exception_ptr(TimeoutError()));
}

Task<void> endOf(TaskHandle<void> child) {
  auto ending = child.operator co_await();
  try {
    co_await ending;
  } catch (...) {
    // A child's own outcome already reached the group, or nobody asks for it.
  }
}

NSError errorForEditor(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NSError& failure) {
    return failure;
  } catch (...) {
    return xpcReplyError(std::current_exception());
  }
}

std::string rangeText(std::int64_t lower, std::int64_t upper) {
  return std::to_string(lower) + "..." + std::to_string(upper);
}

}  // namespace

EditorContent editorContent(const XCSourceEditorCommandInvocation& invocation) {
  const auto& buffer = invocation.buffer();
  EditorContent content{.content = buffer.completeBuffer(),
                        .lines = buffer.lines,
                        .uti = buffer.contentUTI,
                        .cursorPosition = CursorPosition::zero(),
                        .selections = {},
                        .tabSize = buffer.tabWidth,
                        .indentSize = buffer.indentationWidth,
                        .usesTabsForIndentation = buffer.usesTabsForIndentation};
  // Last in list order, not lowest in the text: with selections ending at (1, 6) and then (0, 3),
  // the caret is (0, 3).
  if (!buffer.selections.empty()) content.cursorPosition = positionOf(buffer.selections.back().end);
  for (const auto& range : buffer.selections) {
    content.selections.push_back({positionOf(range.start), positionOf(range.end)});
  }
  return content;
}

void requireEncodable(const EditorContent& content) {
  if (!text::isValidUTF8(content.content) || !text::isValidUTF8(content.uti)) throw UnencodableBufferError();
  // The lines travel as a field of their own, so each is checked too: a character split between
  // two lines would be valid in the joined text and broken in both lines.
  for (const auto& line : content.lines) {
    if (!text::isValidUTF8(line)) throw UnencodableBufferError();
  }
}

Task<void> taskWithTimeout(double seconds, Task<void> operation) {
  auto& context = co_await currentContext();
  // Whole nanoseconds, so 7.0 becomes 7,000,000,000. The cast needs a value that is not negative.
  const auto limit = std::chrono::nanoseconds(static_cast<std::uint64_t>(seconds * 1'000'000'000.0));
  auto first = std::make_shared<Promise<void>>();
  auto outcome = first->future();
  auto group = CancellationState::makeChild(context.token);
  auto running = spawn(sharedPool(), runOperation(std::move(operation), first), group);
  auto timer = spawn(sharedPool(), runTimer(limit, first), group);

  std::exception_ptr error;
  auto firstResult = outcome.operator co_await();
  try {
    co_await firstResult;
  } catch (...) {
    error = std::current_exception();  // a child's failure, or the caller's cancellation
  }
  // Needed on every path: after a success it wakes the timer, which would otherwise hold up the
  // wait below until the full limit, and after a timeout it asks the operation to stop.
  group->cancel();
  auto operationEnd = endOf(running);
  co_await std::move(operationEnd);
  auto timerEnd = endOf(timer);
  co_await std::move(timerEnd);
  if (error) std::rethrow_exception(error);
}

// Since taskWithTimeout returns only after the operation has ended, the claim below cannot overlap
// with a buffer write. A normal end completes nothing here, so an operation that succeeds must
// have completed the invocation itself.
Task<void> completeWithinLimit(double seconds, Task<void> operation,
                               std::shared_ptr<InvocationCompletion> completion) {
  auto limited = taskWithTimeout(seconds, std::move(operation));
  std::exception_ptr error;
  try {
    co_await std::move(limited);
  } catch (...) {
    error = std::current_exception();
  }
  // An operation that completed the invocation keeps its outcome, even when the limit passed too.
  if (!error || !completion->claim()) co_return;
  // A cancellation is no failure to show; the buffer is unchanged.
  completion->complete(isCancellation(error) ? std::nullopt : std::optional<NSError>(errorForEditor(error)));
}

void checkUpdatedContent(const XCSourceTextBuffer& buffer, const UpdatedContent& updated) {
  auto count = static_cast<std::int64_t>(buffer.lines.size());
  for (const auto& modification : updated.modifications) {
    if (const auto* deleted = std::get_if<Modification::Deleted>(&modification.value())) {
      // Both ends are inclusive. In a buffer of 3 lines, 50...60 fails because 60 >= 3, while
      // 1...2 passes and leaves 3 - (2 - 1 + 1) = 1 line for the next modification to be measured
      // against.
      if (deleted->lower < 0 || deleted->upper < deleted->lower || deleted->upper >= count) {
        throw EditOutsideBufferError("it deletes the lines " + rangeText(deleted->lower, deleted->upper) +
                                     " of a buffer of " + std::to_string(count) + " lines.");
      }
      count -= deleted->upper - deleted->lower + 1;
      continue;
    }
    const auto& inserted = std::get<Modification::Inserted>(modification.value());
    // An index equal to the count is allowed: it appends after the last line.
    if (inserted.index < 0 || inserted.index > count) {
      throw EditOutsideBufferError("it inserts at line " + std::to_string(inserted.index) +
                                   " of a buffer of " + std::to_string(count) + " lines.");
    }
    count += static_cast<std::int64_t>(inserted.lines.size());
  }
  if (!updated.newSelection) return;
  XCSourceTextBuffer result;
  // Tries the edit on a copy, because the new selection refers to the lines after the edit. This
  // comes after the loop, when every modification is known to fit.
  result.lines = applying(buffer.lines, updated.modifications);
  result.selections = {{positionOf(updated.newSelection->start), positionOf(updated.newSelection->end)}};
  if (auto problem = result.selectionProblem()) throw EditOutsideBufferError(*problem);
}

void applyUpdatedContent(XCSourceEditorCommandInvocation& invocation, const UpdatedContent& updated) {
  auto& buffer = invocation.buffer();
  if (updated.newSelection) {
    apply(buffer.lines, updated.modifications);
    buffer.selections = {{positionOf(updated.newSelection->start), positionOf(updated.newSelection->end)}};
    return;
  }
  // The selections stay where they were; the edit does not move them.
  auto kept = buffer.selections;
  buffer.selections.clear();
  apply(buffer.lines, updated.modifications);
  buffer.selections = std::move(kept);
}

}  // namespace tarvix::extension
