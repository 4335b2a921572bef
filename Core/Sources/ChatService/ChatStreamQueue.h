// The reply in flight and its queue of streamed pieces: `currentStreamChatId` and the pieces that
// the agent's and the engine's callbacks queue, under one mutex (the chat service's only lock). The
// callbacks run on the agent's and the engine's threads; they only check the id and append. The
// stream worker awaits the next piece instead of polling, and is woken when the reply may have
// ended (an end, a stop, `shutdown()`, the service's end) so that it checks again.
//
// The mutex is held for the check and the array operation only, never across an await.
#pragma once

#include "Concurrency/Concurrency.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix {

/// One streamed piece of a reply: `task` applies it on ChatServiceActor.
struct ChatStreamTask {
  std::function<Task<void>()> task;
  /// No producer sets it and the worker never runs it.
  std::function<Task<void>()> endBlock;
};

class ChatStreamQueue {
 public:
  std::string currentStreamChatId() const;
  /// A new reply: its id and an empty queue, in one step.
  void beginReply(std::string id);
  /// The reply ended: the id becomes "" (queued pieces go after the one that ended it).
  void endReply();
  /// A stop: the id becomes "" and the queue empty.
  void reset();
  /// Queues the piece when a reply is current and `requestId`, when given, names it; returns
  /// whether it was queued.
  bool appendIfCurrent(ChatStreamTask task, const std::optional<std::string>& requestId = std::nullopt);
  /// Empties the queue when no reply is current (after the piece that ended it).
  void dropIfEnded();
  std::size_t count() const;
  /// Makes the worker's wait end without a piece, so that it checks whether to go on.
  void wake();

  struct NextAwaiter {
    ChatStreamQueue* queue;
    std::optional<ChatStreamTask> piece;
    std::shared_ptr<detail::Waiter> waiter;

    bool await_ready() const noexcept { return false; }
    template <detail::TaskAwarePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      auto pending = detail::Waiter::make(handle, handle.promise().context->executor);
      if (!queue->takeOrWait(piece, pending)) return false;
      waiter = pending;
      pending->arm();  // from here on the frame may already be resumed elsewhere
      return true;
    }
    std::optional<ChatStreamTask> await_resume() {
      if (!piece && waiter) queue->takeAfterWake(piece);
      return std::move(piece);
    }
  };
  /// The next piece, or none when woken. One worker awaits at a time.
  NextAwaiter next() { return {this, std::nullopt, nullptr}; }

 private:
  // Takes a piece or a pending wake (returns false), else registers `waiter` (returns true).
  bool takeOrWait(std::optional<ChatStreamTask>& piece, const std::shared_ptr<detail::Waiter>& waiter);
  void takeAfterWake(std::optional<ChatStreamTask>& piece);

  mutable std::mutex mutex_;
  std::string currentStreamChatId_;
  std::deque<ChatStreamTask> tasks_;
  std::shared_ptr<detail::Waiter> waiter_;
  bool woken_ = false;
};

}  // namespace tarvix
