// `Store<State, Action>`: holds a panel's state and turns actions into state changes and effects.
//
//   auto store = Store<Toast::State, Toast::Action>::make(Toast::State(), Toast());
//   store->send(Toast::Action::start());
//   auto token = store->observableState().subscribe(MainExecutor::shared(), render);
//
// Actions are reduced one at a time on the main executor: `send` from the main thread reduces at once
// (an action sent while another is being reduced waits for it), from any other thread it is posted
// there. After each action that changed the state (or each action, for a State without ==) the new
// state is published. Each running part of an effect gets a task of its own, off the main executor;
// the store cancels every effect still running when it goes away.
#pragma once

#include "ComposableStore/Effect.h"
#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"

#include <deque>
#include <exception>
#include <unordered_map>

namespace tarvix {

namespace detail {
/// Nobody awaits an effect: its failure is written to standard error rather than lost.
void reportEffectFailure(const std::exception_ptr& failure);
}  // namespace detail

template <class State, class Action>
class Store final : public std::enable_shared_from_this<Store<State, Action>> {
 public:
  using Reducer = std::function<Effect<Action>(State&, const Action&)>;

  /// Effects hold the store weakly, so stores live in shared pointers.
  static std::shared_ptr<Store> make(State initialState, Reducer reducer) {
    return std::shared_ptr<Store>(new Store(std::move(initialState), std::move(reducer)));
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void send(Action action) {
    auto main = MainExecutor::shared();
    if (!main->isCurrent()) {
      main->post([weak = this->weak_from_this(), action = std::move(action)]() mutable {
        if (auto store = weak.lock()) store->send(std::move(action));
      });
      return;
    }
    queue_.push_back(std::move(action));
    if (reducing_) return;
    reducing_ = true;
    struct Reducing {
      bool& flag;
      ~Reducing() { flag = false; }  // a throwing reducer must not block every later action
    } reducing{reducing_};
    while (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      reduce(next);
    }
  }

  /// The latest state, from any thread.
  State state() const { return state_.get(); }
  /// The state and its changes, for views and tests.
  Published<State>& observableState() { return state_; }

 private:
  using Item = typename Effect<Action>::Item;

  Store(State initialState, Reducer reducer)
      : state_(std::move(initialState)), reducer_(std::move(reducer)) {}

  void reduce(const Action& action) {
    State next = state_.get();
    auto effect = reducer_(next, action);
    publish(std::move(next));
    for (const auto& item : effect.items()) start(item);
  }

  void publish(State next) {
    if constexpr (std::equality_comparable<State>) {
      if (next == state_.get()) return;
    }
    state_.set(std::move(next));
  }

  void start(const Item& item) {
    if (item.kind == Item::Kind::cancel || item.cancelInFlight) cancelInFlight(*item.id);
    if (item.kind == Item::Kind::cancel) return;
    Send<Action> send([weak = this->weak_from_this()](Action action) {
      if (auto store = weak.lock()) store->send(std::move(action));
    });
    // A serial executor of its own: the effect's task never runs on the main executor, and a wake-up
    // that comes while it is still suspending waits for it.
    auto handle = effects_.spawn(makeStrand(), runEffect(item.operation, std::move(send)));
    if (!item.id) return;
    auto& running = inFlight_[*item.id];
    std::erase_if(running, [](const TaskHandle<void>& task) { return task.isDone(); });
    running.push_back(std::move(handle));
  }

  void cancelInFlight(const EffectID& id) {
    auto found = inFlight_.find(id);
    if (found == inFlight_.end()) return;
    for (auto& task : found->second) task.cancel();
    inFlight_.erase(found);
  }

  static Task<void> runEffect(typename Effect<Action>::Operation operation, Send<Action> send) {
    std::exception_ptr failure;
    try {
      auto running = operation(std::move(send));
      co_await std::move(running);
    } catch (const CancellationError&) {
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) detail::reportEffectFailure(failure);
  }

  Published<State> state_;
  Reducer reducer_;
  std::deque<Action> queue_;
  bool reducing_ = false;
  std::unordered_map<EffectID, std::vector<TaskHandle<void>>> inFlight_;
  TaskSet effects_;
};

}  // namespace tarvix
