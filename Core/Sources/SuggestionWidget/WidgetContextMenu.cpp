/*
 * Builds the menu as plain rows of data whose actions run later, when a row is chosen. For the
 * right-click menu the fixed buttons come first, then the custom commands between two dividers,
 * then the switches; otherwise the custom commands are the whole answer. The actions capture what
 * they need by value, so a row stays usable after the menu object that made it is gone.
 */
#include "SuggestionWidget/WidgetContextMenu.h"

#include "Concurrency/ExecutorCheck.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {

namespace {

using Kind = WidgetMenuRow::Kind;

// The image is a snapshot from when the row is built, but the action reads the setting again. A
// row drawn as checked whose setting was turned off elsewhere in the meantime therefore turns it
// on.
template <class K>
WidgetMenuRow toggleRow(std::string label, PreferenceKeyPath<K> member) {
  const bool on = value(*sharedUserDefaults(), member);
  return {Kind::toggle, on ? "checkmark.square.fill" : "square", std::move(label), [member] {
            auto defaults = sharedUserDefaults();
            set(*defaults, !value(*defaults, member), member);
          }};
}

WidgetMenuRow divider() {
  return {Kind::divider, "", "", {}};
}

}  // namespace

WidgetContextMenu::WidgetContextMenu(std::shared_ptr<WidgetViewModel> widgetViewModel,
                                     std::shared_ptr<ChatWindowViewModel> chatWindowViewModel,
                                     bool isRightContextMenu, WidgetActions actions)
    : widgetViewModel_(std::move(widgetViewModel)),
      chatWindowViewModel_(std::move(chatWindowViewModel)),
      isRightContextMenu_(isRightContextMenu),
      actions_(std::move(actions)) {}

std::vector<WidgetMenuRow> WidgetContextMenu::commandRows() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  std::vector<WidgetMenuRow> rows;
  for (const auto& command : value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::customCommands)) {
    rows.push_back({Kind::button, "", command.name,
                    [command, onClicked = actions_.onCustomCommandClicked, model = widgetViewModel_] {
                      // Without a callback the row still closes the popover.
                      if (onClicked) onClicked(command);
                      model->isPopoverPresented().set(false);
                    }});
  }
  return rows;
}

std::vector<WidgetMenuRow> WidgetContextMenu::rows() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!isRightContextMenu_) return commandRows();
  std::vector<WidgetMenuRow> rows{
      {Kind::button, "wand.and.rays", "获取推荐", actions_.onTriggerSuggestionClicked},
      {Kind::button, "checkmark.square", "采纳推荐", actions_.onAcceptSuggestionClicked},
      {Kind::button, "bubble.left", "打开聊天", actions_.onOpenChatClicked},
  };
  if (value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::reactivateObservationsToXcodeButtonShow)) {
    rows.push_back({Kind::button, "arrow.clockwise", "重置Xcode监听",
                    [] { XcodeInspector::shared()->restartObservingActiveXcode(); }});
  }
  rows.push_back(divider());
  for (auto& row : commandRows()) rows.push_back(std::move(row));
  // With no custom commands this divider directly follows the first one.
  rows.push_back(divider());
  rows.push_back(toggleRow("开启实时推荐", &UserDefaultPreferenceKeys::realtimeSuggestionToggle));
  rows.push_back(
      toggleRow("触摸悬浮球触发推荐", &UserDefaultPreferenceKeys::hoverWidgetViewTriggerSuggestionToggle));
  rows.push_back(toggleRow("开启悬浮球气泡", &UserDefaultPreferenceKeys::enableWidgetMenuPopover));
  return rows;
}

}  // namespace tarvix
