/*
 * Holds the suggestion panel's observable state and derives from it whether the panel shows.
 */
#include "SuggestionWidget/SuggestionPanelViewModel.h"

namespace tarvix {

// willChange_ is declared before the values, so it is already constructed when they receive its
// address.
SuggestionPanelViewModel::SuggestionPanelViewModel(std::optional<Content> content, bool isPanelDisplayed,
                                                   ColorScheme colorScheme)
    : content_(std::move(content), &willChange_),
      isPanelDisplayed_(isPanelDisplayed, &willChange_),
      isOutOfFrame_(false, &willChange_),
      colorScheme_(colorScheme, &willChange_),
      firstLineIndent_(0, &willChange_),
      lineHeight_(initialLineHeight, &willChange_) {}

bool SuggestionPanelViewModel::isShowing() const {
  return isPanelDisplayed_.get() && !isOutOfFrame_.get() && content_.get().has_value();
}

}  // namespace tarvix
