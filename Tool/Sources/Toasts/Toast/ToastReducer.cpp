// The `Toast` reducer and its mirroring effect.
#include "Toast/ToastReducer.h"

#include "Toast/ToastDependencies.h"

namespace tarvix {
namespace {

// Every list the controller publishes, its current one first, becomes an `updateMessages`.
Task<void> mirrorMessages(std::shared_ptr<ToastController> controller, Send<Toast::Action> send) {
  auto lists = controller->messagesPublisher().values();
  while (auto list = co_await lists.next()) {
    // The check comes after the wait, so a list that arrives once the effect has been cancelled is
    // dropped instead of being sent.
    bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    co_await send(Toast::Action::updateMessages(std::move(*list)));
  }
}

}  // namespace

Toast::Toast(const DependencyValues& values) : toastController(tarvix::toastController(values)) {}

Effect<Toast::Action> Toast::operator()(State& state, const Action& action) const {
  using Result = Effect<Action>;
  return std::visit(
      [&](const auto& payload) -> Result {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, Action::UpdateMessages>) {
          // Replaces the whole list; nothing is merged with the messages already held.
          state.messages = payload.messages;
        } else if constexpr (std::is_same_v<Payload, Action::RaiseToast>) {
          toastController->toast(payload.content, payload.level, payload.namespace_);
        } else if constexpr (std::is_same_v<Payload, Action::RaisePersistentToast>) {
          toastController->toastPersistent(payload.title, payload.content, payload.level, payload.namespace_,
                                           payload.button);
        } else {
          // This branch takes every alternative not named above, which now means just `Start`; a
          // new action without a branch of its own would start the mirroring. The flag is set
          // before the effect is returned, so a second `Start` stops here.
          if (state.isObservingToastController) return Result::none();
          state.isObservingToastController = true;
          // The lambda captures a shared pointer to the controller and not `this`, so the effect
          // does not depend on the reducer's lifetime.
          return Result::run([controller = toastController](Send<Action> send) {
                   return mirrorMessages(controller, std::move(send));
                 })
              .cancellable(CancelID{}, true);
        }
        return Result::none();
      },
      action.value);
}

}  // namespace tarvix
