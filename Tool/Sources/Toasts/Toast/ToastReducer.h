// `Toast`: the reducer that carries the app-wide toast list into a panel's state and turns toast
// actions into calls of the controller. `start` begins mirroring the controller's list into
// `State::messages` (once: later `start`s do nothing); `toast` and `toastPersistent` raise toasts,
// which reach the state later, through the mirroring.
//
//   auto store = Store<Toast::State, Toast::Action>::make(Toast::State(), Toast());
//   store->send(Toast::Action::start());
#pragma once

#include "ComposableStore/ComposableStore.h"
#include "Dependencies/DependencyValues.h"
#include "Toast/ToastController.h"

#include <variant>

namespace tarvix {

struct Toast {
  using Message = ToastController::Message;

  struct State {
    explicit State(std::vector<Message> messages = {}) : messages(std::move(messages)) {}
    /// Set once `start` has begun the mirroring; never reset.
    bool isObservingToastController = false;
    /// The controller's list as last received, oldest first.
    std::vector<Message> messages;
    bool operator==(const State&) const = default;
  };

  struct Action {
    struct UpdateMessages {
      std::vector<Message> messages;
      bool operator==(const UpdateMessages&) const = default;
    };
    struct RaiseToast {
      std::string content;
      ToastLevel level;
      std::optional<std::string> namespace_;
      bool operator==(const RaiseToast&) const = default;
    };
    struct RaisePersistentToast {
      std::string title;
      std::string content;
      ToastLevel level;
      std::optional<std::string> namespace_;
      std::optional<ToastButton> button;
      bool operator==(const RaisePersistentToast&) const = default;
    };
    struct Start {
      bool operator==(const Start&) const = default;
    };

    static Action updateMessages(std::vector<Message> messages) {
      return {UpdateMessages{std::move(messages)}};
    }
    static Action toast(std::string content, ToastLevel level,
                        std::optional<std::string> namespace_ = std::nullopt) {
      return {RaiseToast{std::move(content), level, std::move(namespace_)}};
    }
    static Action toastPersistent(std::string title, std::string content, ToastLevel level,
                                  std::optional<std::string> namespace_ = std::nullopt,
                                  std::optional<ToastButton> button = std::nullopt) {
      return {RaisePersistentToast{std::move(title), std::move(content), level, std::move(namespace_),
                                   std::move(button)}};
    }
    static Action start() { return {Start{}}; }

    std::variant<UpdateMessages, RaiseToast, RaisePersistentToast, Start> value;
    bool operator==(const Action&) const = default;
  };

  /// The id of the mirroring effect.
  struct CancelID {
    bool operator==(const CancelID&) const = default;
  };

  /// Takes the controller from the dependency values `toastController`.
  explicit Toast(const DependencyValues& values = DependencyValues::current());

  Effect<Action> operator()(State& state, const Action& action) const;

  std::shared_ptr<ToastController> toastController;
};

}  // namespace tarvix
