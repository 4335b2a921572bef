// `WidgetView`: the floating widget, a circle at the editor's left edge beside the caret line. A
// faint white disc (brighter while hovered) under a dark track ring, and an accent ring whose phase
// tells the state: it pulses while a request runs, and settles as a thin ring while a suggestion or
// a chat is present, or collapses to nothing. A click opens the chat; hovering asks for a suggestion
// while the setting "HoverWidgetViewTriggerSuggestionToggle" is on and Xcode is frontmost; the right
// button opens the widget's menu; the popover bubble lists the custom commands while the model says
// so. The pulse animates only while "FeatureFlag-AnimationCCrashSuggestion" is on. Main thread only.
#pragma once

#include "ChatPanel/ChatPanelInterfaces.h"
#include "Observation/Observation.h"
#include "SuggestionWidget/SuggestionPanelViewModel.h"
#include "SuggestionWidget/WidgetContextMenu.h"
#include "SuggestionWidget/WidgetViewModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QVariantAnimation;

namespace tarvix {

class WidgetView final : public QWidget {
 public:
  WidgetView(std::shared_ptr<WidgetViewModel> viewModel,
             std::shared_ptr<SuggestionPanelViewModel> panelViewModel,
             std::shared_ptr<ChatWindowViewModel> chatWindowViewModel, WidgetActions actions,
             std::function<bool()> isXcodeFrontmost, QWidget* parent = nullptr);
  ~WidgetView() override;

  bool isHovering() const { return isHovering_; }
  /// 0 or 1: the ring's phase, the target of its animation.
  double processingProgress() const { return processingProgress_; }
  /// The ring's opacity: 1 with a suggestion, else 1 while processing, else 0.
  double indicatorOpacity() const;
  /// What the pointer entering or leaving does.
  void setHovering(bool hovering);
  /// The right-click menu as it would open now.
  QMenu* makeContextMenu();
  /// The bubble while it is shown, else null.
  QWidget* popover() const { return popover_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void stateDidChange();
  void updatePhase();
  void updatePopover();
  std::optional<std::string> panelContentKey() const;

  std::shared_ptr<WidgetViewModel> viewModel_;
  std::shared_ptr<SuggestionPanelViewModel> panelViewModel_;
  std::shared_ptr<ChatWindowViewModel> chatWindowViewModel_;
  WidgetActions actions_;
  std::function<bool()> isXcodeFrontmost_;
  bool isHovering_ = false;
  double processingProgress_ = 0;
  double drawnProgress_ = 0;
  QVariantAnimation* pulse_;
  QWidget* popover_ = nullptr;
  // What the phase last saw, to notice changes.
  bool lastProcessing_ = false;
  std::optional<std::string> lastContentKey_;
  std::string lastChatId_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace tarvix
