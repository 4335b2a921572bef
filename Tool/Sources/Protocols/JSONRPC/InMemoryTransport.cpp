/*
 * Joins two byte transports within one process. A write takes the lock both ends share and hands
 * the bytes to the peer, which posts them to its own executor, or holds them until start() gives
 * it a receiver. The ends must be connected to each other before use, since a write without a peer
 * returns false.
 */
#include "JSONRPC/InMemoryTransport.h"

#include "Concurrency/Concurrency.h"

#include <deque>
#include <mutex>
#include <string>

namespace tarvix::jsonrpc {
namespace {

class InMemoryEnd;

// The state both ends share: one lock, so that a close is seen by both at once.
struct Link {
  std::mutex mutex;
  bool open = true;
};

class InMemoryEnd final : public ByteTransport, public std::enable_shared_from_this<InMemoryEnd> {
 public:
  explicit InMemoryEnd(std::shared_ptr<Link> link) : link_(std::move(link)), executor_(makeStrand()) {}

  void connect(const std::shared_ptr<InMemoryEnd>& peer) { peer_ = peer; }

  void start(Receiver receiver) override {
    std::lock_guard lock(link_->mutex);
    receiver_ = std::make_shared<Receiver>(std::move(receiver));
    // The lock is held throughout, so early bytes are posted ahead of any later write, and a close
    // that came before the start is posted after them.
    for (auto& bytes : early_) post(std::move(bytes));
    early_.clear();
    if (closedBeforeStart_) postClose();
  }

  // Delivered at once: nothing ever waits to be withdrawn.
  bool write(std::string bytes, const std::shared_ptr<WriteWithdrawal>&) override {
    auto peer = peer_.lock();
    std::lock_guard lock(link_->mutex);
    if (!link_->open || !peer) return false;
    peer->deliverLocked(std::move(bytes));
    return true;
  }

  void close() override {
    auto peer = peer_.lock();
    {
      std::lock_guard lock(link_->mutex);
      // A second close, from either end, stops here, so each end posts onClose at most once.
      if (!link_->open) return;
      link_->open = false;
      closeLocked();
      if (peer) peer->closeLocked();
    }
  }

  bool isOpen() const override {
    std::lock_guard lock(link_->mutex);
    return link_->open;
  }

 private:
  void deliverLocked(std::string bytes) {
    if (!receiver_) {
      early_.push_back(std::move(bytes));
      return;
    }
    post(std::move(bytes));
  }

  void closeLocked() {
    if (!receiver_) {
      closedBeforeStart_ = true;
      return;
    }
    postClose();
  }

  void post(std::string bytes) {
    // The task holds the receiver and not this end, so bytes already posted are still delivered if
    // the end is destroyed first.
    executor_->post([receiver = receiver_, bytes = std::move(bytes)] {
      if (receiver->onData) receiver->onData(bytes);
    });
  }

  void postClose() {
    executor_->post([receiver = receiver_] {
      if (receiver->onClose) receiver->onClose();
    });
  }

  std::shared_ptr<Link> link_;
  ExecutorRef executor_;
  // Weak, because two ends owning each other would never be freed.
  std::weak_ptr<InMemoryEnd> peer_;
  std::shared_ptr<Receiver> receiver_;
  std::deque<std::string> early_;
  bool closedBeforeStart_ = false;
};

}  // namespace

std::pair<std::shared_ptr<ByteTransport>, std::shared_ptr<ByteTransport>> makeInMemoryTransportPair() {
  auto link = std::make_shared<Link>();
  auto first = std::make_shared<InMemoryEnd>(link);
  auto second = std::make_shared<InMemoryEnd>(link);
  first->connect(second);
  second->connect(first);
  return {first, second};
}

}  // namespace tarvix::jsonrpc
