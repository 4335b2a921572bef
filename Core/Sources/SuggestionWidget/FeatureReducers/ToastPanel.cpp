// The toast panel's reducer: the toast reducer scoped to `toast`, then the panel's own start.
#include "SuggestionWidget/FeatureReducers/ToastPanel.h"

namespace tarvix {
namespace {

// Sends the embedded reducer its own start from the main executor; a cancelled effect sends nothing.
Task<void> startMirroring(Send<ToastPanel::Action> send) {
  auto action = ToastPanel::Action::toast(Toast::Action::start());
  co_await send(std::move(action));
}

}  // namespace

Effect<ToastPanel::Action> ToastPanel::operator()(State& state, const Action& action) const {
  if (const auto* toastAction = std::get_if<Toast::Action>(&action.value)) {
    return toastReducer(state.toast, *toastAction).map<Action>([](Toast::Action child) {
      return Action::toast(std::move(child));
    });
  }
  return Effect<Action>::run(&startMirroring);
}

}  // namespace tarvix
