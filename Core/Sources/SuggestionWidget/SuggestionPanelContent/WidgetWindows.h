// The widget controller's windows in the programs: frameless Qt panel windows holding the floating
// widget, the suggestion panel and the toast panel over the controller's models. The chat window is
// an empty panel window until the chat panel brings its own view.
#pragma once

#include "SuggestionWidget/SuggestionWidgetController.h"

namespace tarvix {

class QtWidgetWindowFactory final : public widget::WidgetWindowFactory {
 public:
  std::shared_ptr<Window> makeWindow(widget::WidgetWindowRole role, const WindowOptions& options,
                                     widget::SuggestionWidgetController& controller) override;
};

}  // namespace tarvix
