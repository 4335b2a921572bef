/*
 * Buffers the pieces of the current reply and hands them in order to a single parked reader. One
 * mutex guards the reply id, the pieces, the waiter and the wake flag. A reader calls takeOrWait
 * first, and takeAfterWake once its waiter has fired.
 */
#include "ChatService/ChatStreamQueue.h"

namespace tarvix {

std::string ChatStreamQueue::currentStreamChatId() const {
  std::lock_guard lock(mutex_);
  return currentStreamChatId_;
}

void ChatStreamQueue::beginReply(std::string id) {
  std::lock_guard lock(mutex_);
  currentStreamChatId_ = std::move(id);
  tasks_.clear();
}

// Pieces already queued stay readable; only reset drops them.
void ChatStreamQueue::endReply() {
  {
    std::lock_guard lock(mutex_);
    currentStreamChatId_.clear();
  }
  wake();
}

void ChatStreamQueue::reset() {
  {
    std::lock_guard lock(mutex_);
    currentStreamChatId_.clear();
    tasks_.clear();
  }
  wake();
}

bool ChatStreamQueue::appendIfCurrent(ChatStreamTask task, const std::optional<std::string>& requestId) {
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (currentStreamChatId_.empty()) return false;
    if (requestId && *requestId != currentStreamChatId_) return false;
    tasks_.push_back(std::move(task));
    waiter = std::exchange(waiter_, nullptr);
  }
  // Fired after the lock is released, since a resumed reader takes the same mutex.
  if (waiter) waiter->fire(false);
  return true;
}

void ChatStreamQueue::dropIfEnded() {
  std::lock_guard lock(mutex_);
  if (currentStreamChatId_.empty()) tasks_.clear();
}

std::size_t ChatStreamQueue::count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void ChatStreamQueue::wake() {
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::exchange(waiter_, nullptr);
    // With no reader parked, the wake is remembered so that the next takeOrWait returns instead of
    // waiting.
    if (!waiter) woken_ = true;
  }
  if (waiter) waiter->fire(false);
}

// True means the waiter was parked; false with no piece means a remembered wake was used up.
bool ChatStreamQueue::takeOrWait(std::optional<ChatStreamTask>& piece,
                                 const std::shared_ptr<detail::Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!tasks_.empty()) {
    piece = std::move(tasks_.front());
    tasks_.pop_front();
    return false;
  }
  if (std::exchange(woken_, false)) return false;
  waiter_ = waiter;
  return true;
}

void ChatStreamQueue::takeAfterWake(std::optional<ChatStreamTask>& piece) {
  std::lock_guard lock(mutex_);
  woken_ = false;
  if (tasks_.empty()) return;
  piece = std::move(tasks_.front());
  tasks_.pop_front();
}

}  // namespace tarvix
