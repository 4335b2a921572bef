// The widget controller's windows in the programs: frameless Qt panel windows holding the floating
// widget, the suggestion panel and the toast panel over the controller's models. The chat window is
// the chat panel's view.
#pragma once

#include "ChatPanelViews/ChatWindowView.h"
#include "SuggestionWidget/SuggestionWidgetController.h"

namespace tarvix {

class QtWidgetWindowFactory final : public widget::WidgetWindowFactory {
 public:
  std::shared_ptr<Window> makeWindow(widget::WidgetWindowRole role, const WindowOptions& options,
                                     widget::WidgetWindowsController& controller) override;
  /// Where the chat window's page comes from; without it the chat panel shows no page.
  ChatWindowView::Page chatPage;
};

}  // namespace tarvix
