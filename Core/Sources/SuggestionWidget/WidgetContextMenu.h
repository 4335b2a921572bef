// `WidgetContextMenu`: the rows of the floating widget's menu. As the right-click menu it offers the
// suggestion commands, opening the chat, the user's custom commands and three switches; inside the
// popover bubble only the custom commands. Every custom command is a row of its own, in the order of
// the setting, and passes that very command, even when two share a name. The settings are read
// afresh each time the rows are asked for, so a toggle here is what every reader sees next. The
// widget view draws the rows (WidgetView.h). Main executor only.
#pragma once

#include "ChatPanel/ChatPanelInterfaces.h"
#include "Preferences/CustomCommand.h"
#include "SuggestionWidget/WidgetViewModel.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix {

struct WidgetMenuRow {
  enum class Kind { button, divider, toggle };
  Kind kind = Kind::divider;
  /// The system symbol's name; empty for none. A toggle shows it after its text.
  std::string image;
  std::string label;
  std::function<void()> action;
};

/// The widget view's actions, handed down to its menu.
struct WidgetActions {
  std::function<void()> onOpenChatClicked;
  std::function<void()> onTriggerSuggestionClicked;
  std::function<void()> onAcceptSuggestionClicked;
  std::function<void(const CustomCommand&)> onCustomCommandClicked;
  std::function<void()> onClick;
};

class WidgetContextMenu {
 public:
  WidgetContextMenu(std::shared_ptr<WidgetViewModel> widgetViewModel,
                    std::shared_ptr<ChatWindowViewModel> chatWindowViewModel, bool isRightContextMenu,
                    WidgetActions actions);

  std::vector<WidgetMenuRow> rows() const;

 private:
  std::vector<WidgetMenuRow> commandRows() const;

  std::shared_ptr<WidgetViewModel> widgetViewModel_;
  std::shared_ptr<ChatWindowViewModel> chatWindowViewModel_;
  bool isRightContextMenu_;
  WidgetActions actions_;
};

}  // namespace tarvix
