// `ToastPanel`: the toast window's reducer. It embeds the shared `Toast` reducer (which mirrors the
// app-wide toast controller into `toast.messages`) and starts it on `start`. Nothing changes the
// colour scheme or the alignment: the panel keeps the values it was made with (light, stacked at the
// bottom).
//
//   auto store = Store<ToastPanel::State, ToastPanel::Action>::make(ToastPanel::State(), ToastPanel());
//   store->send(ToastPanel::Action::start());
#pragma once

#include "AppKitWindows/Appearance.h"
#include "ComposableStore/ComposableStore.h"
#include "Toast/ToastReducer.h"

#include <variant>

namespace tarvix {

struct ToastPanel {
  struct State {
    Toast::State toast;
    ColorScheme colorScheme = ColorScheme::light;
    /// False stacks the toasts at the window's bottom, true at its top.
    bool alignTopToAnchor = false;
    bool operator==(const State&) const = default;
  };

  struct Action {
    struct Start {
      bool operator==(const Start&) const = default;
    };
    static Action toast(Toast::Action action) { return {std::move(action)}; }
    static Action start() { return {Start{}}; }

    std::variant<Toast::Action, Start> value;
    bool operator==(const Action&) const = default;
  };

  using PanelStore = Store<State, Action>;

  /// Takes the toast controller from the dependency values.
  explicit ToastPanel(const DependencyValues& values = DependencyValues::current()) : toastReducer(values) {}

  Effect<Action> operator()(State& state, const Action& action) const;

  Toast toastReducer;
};

}  // namespace tarvix
