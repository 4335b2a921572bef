// `ToastPanelView`: the toast window's root view. It draws the toast panel store's mirrored messages
// with the shared `NotificationView`, in list order, 4 points apart, each at most 450 points wide and
// centred, stacked at the window's bottom (or top, with `alignTopToAnchor`), in the state's colour
// scheme whatever the system's. Closing a toast dismisses it on the toast controller; the view drops
// it when the mirrored list changes. Views of messages that stay are kept, so a dismissal elsewhere
// in the list leaves the others as they were. Re-renders on every published state, on the main
// executor.
#pragma once

#include "Observation/Observation.h"
#include "SuggestionWidget/FeatureReducers/ToastPanel.h"
#include "Toast/ToastController.h"

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvix {

class NotificationView;

class ToastPanelView final : public QWidget {
 public:
  static constexpr int spacing = 4;
  static constexpr int maximumMessageWidth = 450;

  /// The controller defaults to the dependency value `toastController`.
  explicit ToastPanelView(std::shared_ptr<ToastPanel::PanelStore> store,
                          std::shared_ptr<ToastController> toastController = nullptr,
                          QWidget* parent = nullptr);

  void refresh(const ToastPanel::State& state);
  /// The message views, top to bottom.
  std::vector<NotificationView*> messageViews() const;

 private:
  std::shared_ptr<ToastPanel::PanelStore> store_;
  std::shared_ptr<ToastController> toastController_;
  std::map<std::string, NotificationView*> views_;
  Subscription subscription_;
};

}  // namespace tarvix
