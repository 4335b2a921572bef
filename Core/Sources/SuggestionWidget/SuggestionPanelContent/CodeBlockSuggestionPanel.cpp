/*
 * Gathers text, style and placement into one `Inputs` value and hands it to the code block. The
 * constructor, `set()` and the subscriptions all end in `refresh()`, which reads each source
 * afresh instead of using the delivered value. Notifications may therefore arrive in any order or
 * number, and the last one still leaves the card current. The provider must not be null, as both
 * the constructor and `refresh()` dereference it.
 */
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockSuggestionPanel.h"

#include "Concurrency/Concurrency.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/CardStyle.h"
#include "SuggestionWidget/CodeBlockModel.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"
#include "SuggestionWidget/SuggestionPanelContent/AsyncCodeBlock.h"

#include <QPointer>
#include <QVBoxLayout>

namespace tarvix {

CodeBlockSuggestionPanel::CodeBlockSuggestionPanel(std::shared_ptr<SuggestionProvider> suggestion,
                                                   bool isPanelDisplayed, double firstLineIndent,
                                                   double lineHeight, ColorScheme colorScheme,
                                                   QWidget* parent)
    : QWidget(parent),
      suggestion_(std::move(suggestion)),
      isPanelDisplayed_(isPanelDisplayed),
      firstLineIndent_(firstLineIndent),
      lineHeight_(lineHeight),
      colorScheme_(colorScheme),
      block_(new AsyncCodeBlock(this)) {
  setObjectName("CodeBlockSuggestionPanel");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(0);
  layout->addWidget(block_);

  auto main = MainExecutor::shared();
  // The callback ignores its argument, so one generic lambda serves signals with different payload
  // types. The `QPointer` turns null once the panel is destroyed, which makes a late delivery do
  // nothing.
  auto rerender = [self = QPointer<CodeBlockSuggestionPanel>(this)](const auto&) {
    if (self) self->refresh();
  };
  // Each subscription delivers the current value first; the first render happens below instead.
  auto skipFirst = [rerender](auto) {
    // The flag is on the heap because a non-mutable lambda cannot change its captures, and so that
    // copies of the callback share it. Each call of `skipFirst` makes a new flag; its argument is
    // unused.
    return [rerender, first = std::make_shared<bool>(true)](const auto& value) {
      if (std::exchange(*first, false)) return;
      rerender(value);
    };
  };
  subscriptions_.push_back(suggestion_->objectWillChange().subscribe(main, rerender));
  subscriptions_.push_back(
      ExpandableSuggestionService::shared().isSuggestionExpanded().subscribe(main, skipFirst(0)));
  auto defaults = sharedUserDefaults();
  using Keys = UserDefaultPreferenceKeys;
  // Light and dark keys are both watched because `set()` can switch the colour scheme later
  // without subscribing again. A change to the scheme not in use costs only a redundant refresh.
  for (const auto& key :
       {Keys().codeForegroundColorLight().key, Keys().codeForegroundColorDark().key,
        Keys().codeBackgroundColorLight().key, Keys().codeBackgroundColorDark().key,
        Keys().currentLineBackgroundColorLight().key, Keys().currentLineBackgroundColorDark().key,
        Keys().codeFontLight().key, Keys().codeFontDark().key}) {
    subscriptions_.push_back(
        defaults->observe(key, main, [rerender](const auto&, const auto& now) { rerender(now); }));
  }
  refresh();
}

void CodeBlockSuggestionPanel::set(bool isPanelDisplayed, double firstLineIndent, double lineHeight,
                                   ColorScheme colorScheme) {
  isPanelDisplayed_ = isPanelDisplayed;
  firstLineIndent_ = firstLineIndent;
  lineHeight_ = lineHeight;
  colorScheme_ = colorScheme;
  refresh();
}

void CodeBlockSuggestionPanel::refresh() {
  auto style = cardStyle(colorScheme_);
  auto text = cardText(suggestion_->cursorLeftCode().get(), suggestion_->code().get());
  AsyncCodeBlock::Inputs inputs;
  inputs.code = std::move(text.code);
  inputs.dimmedCharacterCount = text.dimmedCharacterCount;
  inputs.firstLineIndent = firstLineIndent_;
  inputs.lineHeight = lineHeight_;
  inputs.font = style.font;
  inputs.proposedForegroundColor = style.foreground;
  inputs.proposedBackgroundColor = style.background;
  inputs.currentLineBackgroundColor = style.currentLineBackground;
  inputs.isExpanded = ExpandableSuggestionService::shared().isSuggestionExpanded().get();
  inputs.isPanelDisplayed = isPanelDisplayed_;
  inputs.colorScheme = colorScheme_;
  block_->update(std::move(inputs));
  // New text or a new font can change the natural size, so the parent layout has to ask for the
  // size hint again.
  updateGeometry();
}

}  // namespace tarvix
