// `SuggestionPanelViewModel`: what the suggestion panel shows and whether it shows it. The widget
// controller creates one at start-up and is its only writer afterwards: the content and the display
// flag when it presents or clears a suggestion, the out-of-frame flag, the first-line indent and the
// line height on every placement update, the colour scheme when the appearance changes. Every value
// publishes its changes (after `objectWillChange`). Main thread only.
#pragma once

#include "AppKitWindows/Appearance.h"
#include "Observation/Observation.h"
#include "SuggestionWidget/SuggestionProvider.h"

#include <memory>
#include <optional>

namespace tarvix {

class SuggestionPanelViewModel {
 public:
  /// What the panel shows: for now always a suggestion.
  struct Content {
    static Content suggestion(std::shared_ptr<SuggestionProvider> provider) {
      return Content{std::move(provider)};
    }
    std::shared_ptr<SuggestionProvider> provider;
    /// The same provider.
    bool operator==(const Content&) const = default;
  };

  static constexpr double initialLineHeight = 17;

  SuggestionPanelViewModel(std::optional<Content> content, bool isPanelDisplayed, ColorScheme colorScheme);
  SuggestionPanelViewModel(const SuggestionPanelViewModel&) = delete;
  SuggestionPanelViewModel& operator=(const SuggestionPanelViewModel&) = delete;

  ObjectWillChange& objectWillChange() { return willChange_; }

  Published<std::optional<Content>>& content() { return content_; }
  Published<bool>& isPanelDisplayed() { return isPanelDisplayed_; }
  /// The caret line lies outside the editor's visible area: hidden, content kept.
  Published<bool>& isOutOfFrame() { return isOutOfFrame_; }
  Published<ColorScheme>& colorScheme() { return colorScheme_; }
  /// Points from the panel's leading edge (plus the card's inset) to the caret.
  Published<double>& firstLineIndent() { return firstLineIndent_; }
  Published<double>& lineHeight() { return lineHeight_; }

  /// Whether the panel is drawn at full opacity and takes hits: displayed, in frame and with content.
  bool isShowing() const;

 private:
  ObjectWillChange willChange_;
  Published<std::optional<Content>> content_;
  Published<bool> isPanelDisplayed_;
  Published<bool> isOutOfFrame_;
  Published<ColorScheme> colorScheme_;
  Published<double> firstLineIndent_;
  Published<double> lineHeight_;
};

}  // namespace tarvix
