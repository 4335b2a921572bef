// `Effect<Action>`: the work a reducer asks for besides changing its state.
//
//   Effect<Action>::none()                                  nothing
//   Effect<Action>::run(operation)                          a task of its own: co_await operation(send)
//   Effect<Action>::run(operation).cancellable(id, true)    registered under `id`, cancelling what runs
//                                                           under it first
//   Effect<Action>::cancel(id)                              cancels what runs under `id`
//
// The operation is a plain function returning a task (coroutine lambdas capture nothing):
//
//   Effect<Action>::run([controller](Send<Action> send) { return mirror(controller, send); })
//
// `co_await send(action)` hands an action back to the store, on the main executor, and resumes once
// it has been reduced; after the effect was cancelled, or the store has gone, the action is dropped.
// `map` and `merge` let a parent reducer embed a child reducer's effects among its own.
#pragma once

#include "ComposableStore/EffectID.h"
#include "Concurrency/Concurrency.h"

#include <functional>
#include <optional>
#include <vector>

namespace tarvix {

template <class Action>
class Send {
 public:
  /// Runs on the main executor.
  using Receive = std::function<void(Action)>;

  explicit Send(Receive receive) : receive_(std::move(receive)) {}

  Task<void> operator()(Action action) const { return deliver(receive_, std::move(action)); }
  const Receive& receive() const { return receive_; }

 private:
  static Task<void> deliver(Receive receive, Action action) {
    co_await runOn(MainExecutor::shared(), receiveUnlessCancelled(std::move(receive), std::move(action)));
  }
  // Runs with the sending effect's token: a cancelled effect sends nothing more.
  static Task<void> receiveUnlessCancelled(Receive receive, Action action) {
    bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    receive(std::move(action));
  }

  Receive receive_;
};

template <class Action>
class Effect {
 public:
  using Operation = std::function<Task<void>(Send<Action>)>;

  struct Item {
    enum class Kind { run, cancel };
    Kind kind = Kind::run;
    Operation operation;
    std::optional<EffectID> id;
    bool cancelInFlight = false;
  };

  static Effect none() { return Effect(); }

  static Effect run(Operation operation) {
    Effect effect;
    effect.items_.push_back(Item{Item::Kind::run, std::move(operation), std::nullopt, false});
    return effect;
  }

  static Effect cancel(EffectID id) {
    Effect effect;
    effect.items_.push_back(Item{Item::Kind::cancel, nullptr, std::move(id), false});
    return effect;
  }

  static Effect merge(std::vector<Effect> effects) {
    Effect merged;
    for (auto& effect : effects) {
      for (auto& item : effect.items_) merged.items_.push_back(std::move(item));
    }
    return merged;
  }

  /// Registers the running parts under `id`; with `cancelInFlight`, starting them first cancels
  /// whatever runs under `id`.
  Effect cancellable(EffectID id, bool cancelInFlight = false) && {
    for (auto& item : items_) {
      if (item.kind != Item::Kind::run) continue;
      item.id = id;
      item.cancelInFlight = cancelInFlight;
    }
    return std::move(*this);
  }

  /// The same effect for a store whose actions embed these ones.
  template <class Parent>
  Effect<Parent> map(std::function<Parent(Action)> embed) && {
    std::vector<typename Effect<Parent>::Item> items;
    for (auto& item : items_) {
      typename Effect<Parent>::Operation operation;
      if (item.operation) {
        operation = [operation = std::move(item.operation), embed](Send<Parent> send) {
          return operation(
              Send<Action>([receive = send.receive(), embed](Action action) { receive(embed(action)); }));
        };
      }
      using ParentItem = typename Effect<Parent>::Item;
      items.push_back(
          ParentItem{item.kind == Item::Kind::run ? ParentItem::Kind::run : ParentItem::Kind::cancel,
                     std::move(operation), std::move(item.id), item.cancelInFlight});
    }
    return Effect<Parent>::fromItems(std::move(items));
  }

  bool isNone() const { return items_.empty(); }
  /// The parts, for the store that starts them.
  const std::vector<Item>& items() const { return items_; }

 private:
  template <class>
  friend class Effect;
  static Effect fromItems(std::vector<Item> items) {
    Effect effect;
    effect.items_ = std::move(items);
    return effect;
  }

  std::vector<Item> items_;
};

}  // namespace tarvix
