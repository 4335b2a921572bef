// `SuggestionPanelView`: the suggestion panel window's root view. It shows the card of the view
// model's suggestion hanging from the window's top (its natural height, at most 400 points, the
// window's width), at full opacity while the panel is displayed, in frame and has content, else
// transparent and letting hits through; the content is kept while hidden. While the setting
// "FeatureFlag-AnimationBCrashSuggestion" is on (read at every render) a change of the display or
// out-of-frame flag fades over 0.2 s (ease in and out); otherwise the panel shows and hides at once.
// It re-renders on every change of the view model, delivered on the main executor.
#pragma once

#include "Observation/Observation.h"
#include "SuggestionWidget/SuggestionPanelViewModel.h"

#include <QWidget>

#include <memory>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace tarvix {

class CodeBlockSuggestionPanel;

class SuggestionPanelView final : public QWidget {
 public:
  static constexpr int maximumHeight = 400;
  static constexpr int fadeMilliseconds = 200;

  explicit SuggestionPanelView(std::shared_ptr<SuggestionPanelViewModel> viewModel,
                               QWidget* parent = nullptr);

  void refresh();

  const std::shared_ptr<SuggestionPanelViewModel>& viewModel() const { return viewModel_; }
  CodeBlockSuggestionPanel* card() const { return card_; }
  /// The opacity the panel shows at, or is fading to.
  double targetOpacity() const { return targetOpacity_; }
  /// Whether the last change of opacity was animated.
  bool lastChangeAnimated() const { return lastChangeAnimated_; }
  bool takesHits() const { return !testAttribute(Qt::WA_TransparentForMouseEvents); }

 private:
  std::shared_ptr<SuggestionPanelViewModel> viewModel_;
  QWidget* stack_;
  CodeBlockSuggestionPanel* card_ = nullptr;
  QGraphicsOpacityEffect* opacity_;
  QPropertyAnimation* fade_;
  double targetOpacity_ = 0;
  bool lastChangeAnimated_ = false;
  bool lastDisplayed_ = false;
  bool lastOutOfFrame_ = false;
  Subscription subscription_;
};

}  // namespace tarvix
