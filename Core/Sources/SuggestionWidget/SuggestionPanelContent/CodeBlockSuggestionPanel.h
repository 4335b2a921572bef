// `CodeBlockSuggestionPanel`: the suggestion card, the panel's only content. It feeds the code block
// the provider's text (the text left of the caret, then the suggestion), the font and colours of the
// settings for its colour scheme, the placement's indent and line height and the expanded state, and
// insets it by 25 points on every side, so that with the panel's placement the first line lands on
// the caret line. It re-renders when the provider, the expanded switch or any of its eight settings
// changes (delivered on the main executor).
#pragma once

#include "AppKitWindows/Appearance.h"
#include "Observation/Observation.h"
#include "SuggestionWidget/SuggestionProvider.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace tarvix {

class AsyncCodeBlock;

class CodeBlockSuggestionPanel final : public QWidget {
 public:
  static constexpr int inset = 25;

  CodeBlockSuggestionPanel(std::shared_ptr<SuggestionProvider> suggestion, bool isPanelDisplayed,
                           double firstLineIndent, double lineHeight, ColorScheme colorScheme,
                           QWidget* parent = nullptr);

  /// The panel's values changed: render again with them.
  void set(bool isPanelDisplayed, double firstLineIndent, double lineHeight, ColorScheme colorScheme);
  void refresh();

  const std::shared_ptr<SuggestionProvider>& suggestion() const { return suggestion_; }
  AsyncCodeBlock* codeBlock() const { return block_; }

 private:
  std::shared_ptr<SuggestionProvider> suggestion_;
  bool isPanelDisplayed_;
  double firstLineIndent_;
  double lineHeight_;
  ColorScheme colorScheme_;
  AsyncCodeBlock* block_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace tarvix
