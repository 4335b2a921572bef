// Observers kept in one list under one lock: a post hands the notification to every matching
// observer's executor while holding it, so two posts reach every observer in the same order.
#include "NotificationCenter/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarvix {
namespace detail {

// Must be held by a shared_ptr, since add calls weak_from_this. A token keeps only a weak
// reference, so it may outlive the list.
class ObserverList : public std::enable_shared_from_this<ObserverList> {
 public:
  using Handler = std::function<void(const Notification&)>;

  // An observer without an executor is a sink run under the lock (a stream's send, which never blocks).
  struct Observer {
    std::uint64_t id;
    std::optional<std::string> name;
    ExecutorRef executor;
    // Shared with the queued deliveries, so a handler stays valid even if its observer is erased
    // before they run.
    std::shared_ptr<const Handler> handler;
    // One flag shared by the entry, its queued deliveries and its token.
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> onEnd;
  };

  ~ObserverList() {
    // No lock is needed: the last owner is gone, so a token dropped from here on fails to lock its
    // weak reference and leaves the vector alone.
    for (auto& observer : observers_) {
      if (observer.onEnd) observer.onEnd();
    }
  }

  Subscription add(std::optional<std::string> name, ExecutorRef executor, Handler handler,
                   std::function<void()> onEnd = {}) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = nextId_++;
      observers_.push_back(Observer{id, std::move(name), std::move(executor),
                                    std::make_shared<const Handler>(std::move(handler)), alive,
                                    std::move(onEnd)});
    }
    return Subscription([weak = weak_from_this(), id, alive] {
      // Cleared before the removal, so that deliveries already queued for this observer do nothing
      // when their turn comes. A handler that is past its check still runs to its end.
      alive->store(false);
      if (auto list = weak.lock()) list->remove(id);
    });
  }

  void post(const Notification& notification) {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      // An observer without a name matches everything; one named "a" is skipped when "b" is
      // posted.
      if (observer.name && *observer.name != notification.name) continue;
      if (!observer.executor) {
        (*observer.handler)(notification);
        continue;
      }
      // The task captures its own copy of the notification, because it may run after the caller's
      // has gone.
      observer.executor->post([handler = observer.handler, alive = observer.alive, notification] {
        if (alive->load()) (*handler)(notification);
      });
    }
  }

 private:
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [id](const Observer& observer) { return observer.id == id; });
  }

  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<Observer> observers_;
};

}  // namespace detail

NotificationCenter::NotificationCenter() : observers_(std::make_shared<detail::ObserverList>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // The object is deliberately left on the heap: no static destructor runs for it, so code that
  // runs during program exit can still post.
  static auto* center = new NotificationCenter();
  return *center;
}

void NotificationCenter::post(Notification notification) {
  observers_->post(notification);
}

void NotificationCenter::post(std::string name, std::any object, UserInfo userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

Subscription NotificationCenter::addObserver(std::optional<std::string> name, ExecutorRef executor,
                                             std::function<void(const Notification&)> handler) {
  return observers_->add(std::move(name), std::move(executor), std::move(handler));
}

ChannelReceiver<Notification> NotificationCenter::notifications(std::optional<std::string> name) {
  auto [sender, receiver] = makeChannel<Notification>();
  // The termination callback below owns this holder and thereby the token, which keeps the
  // observation going until the receiver ends. It is filled before the callback is set, so the
  // callback finds a token to reset.
  auto subscription = std::make_shared<Subscription>();
  *subscription = observers_->add(
      std::move(name), nullptr,
      [sender = sender](const Notification& notification) { sender.send(notification); },
      [sender = sender] { sender.finish(); });
  sender.setOnTermination([subscription](ChannelTermination) { subscription->reset(); });
  // The move is required: a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

}  // namespace tarvix
