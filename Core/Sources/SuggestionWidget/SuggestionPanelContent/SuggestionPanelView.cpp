/*
 * Keeps one card in step with the view model and controls its visibility through an opacity effect
 * on the stack that holds it. Every change of the model runs `refresh()`, which first replaces or
 * updates the card, then sets mouse handling, then moves the opacity if its target changed. The
 * widget itself is not hidden, so opacity and mouse transparency must be set together. The last
 * seen flags exist only to decide whether a change may fade.
 */
#include "SuggestionWidget/SuggestionPanelContent/SuggestionPanelView.h"

#include "Concurrency/Concurrency.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockSuggestionPanel.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace tarvix {

SuggestionPanelView::SuggestionPanelView(std::shared_ptr<SuggestionPanelViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)), stack_(new QWidget(this)) {
  setObjectName("SuggestionPanelView");
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(stack_, 0, Qt::AlignTop);
  layout->addStretch(1);
  stack_->setObjectName("panelStack");
  stack_->setMaximumHeight(maximumHeight);
  auto* stackLayout = new QVBoxLayout(stack_);
  stackLayout->setContentsMargins(0, 0, 0, 0);
  stackLayout->setSpacing(0);
  opacity_ = new QGraphicsOpacityEffect(stack_);
  stack_->setGraphicsEffect(opacity_);
  fade_ = new QPropertyAnimation(opacity_, "opacity", this);
  fade_->setDuration(fadeMilliseconds);
  fade_->setEasingCurve(QEasingCurve::InOutQuad);
  // At full opacity the effect is switched off: it would draw the whole card through a pixmap.
  QObject::connect(fade_, &QPropertyAnimation::finished, this,
                   [this] { opacity_->setEnabled(opacity_->opacity() < 1); });

  // Seeding the flags before the first `refresh()` makes it see no flag change, so a panel that is
  // already displayed appears without a fade.
  lastDisplayed_ = viewModel_->isPanelDisplayed().get();
  lastOutOfFrame_ = viewModel_->isOutOfFrame().get();
  subscription_ = viewModel_->objectWillChange().subscribe(
      MainExecutor::shared(), [self = QPointer<SuggestionPanelView>(this)](const WillChange&) {
        if (self) self->refresh();
      });
  refresh();
  // Needed when the first target is 0: `refresh()` then finds the target unchanged and leaves the
  // effect alone, and a new `QGraphicsOpacityEffect` starts at 0.7, not 0.
  opacity_->setOpacity(targetOpacity_);
  opacity_->setEnabled(targetOpacity_ < 1);
}

void SuggestionPanelView::refresh() {
  auto& model = *viewModel_;
  auto content = model.content().get();
  bool displayed = model.isPanelDisplayed().get();
  bool outOfFrame = model.isOutOfFrame().get();
  auto provider = content ? content->provider : nullptr;

  // Cards are matched by provider identity, not by text. A different provider, or none, deletes
  // the card, since its subscriptions belong to the old provider; the same provider keeps the card
  // and only passes it new values.
  if (card_ && card_->suggestion() != provider) {
    delete card_;
    card_ = nullptr;
  }
  if (provider && !card_) {
    card_ = new CodeBlockSuggestionPanel(provider, displayed, model.firstLineIndent().get(),
                                         model.lineHeight().get(), model.colorScheme().get(), stack_);
    stack_->layout()->addWidget(card_);
    card_->show();
  } else if (card_) {
    card_->set(displayed, model.firstLineIndent().get(), model.lineHeight().get(), model.colorScheme().get());
  }

  setAttribute(Qt::WA_TransparentForMouseEvents, !(displayed && !outOfFrame));
  double target = model.isShowing() ? 1 : 0;
  // If `isShowing()` changes while both flags stay the same, the opacity jumps even with the
  // animation setting on.
  bool flagsChanged = displayed != lastDisplayed_ || outOfFrame != lastOutOfFrame_;
  lastDisplayed_ = displayed;
  lastOutOfFrame_ = outOfFrame;
  // Comparing with the target, not the current opacity, lets a running fade continue when an
  // unrelated model change causes a refresh.
  if (target != targetOpacity_) {
    targetOpacity_ = target;
    bool animate =
        flagsChanged && value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::animationBCrashSuggestion);
    lastChangeAnimated_ = animate;
    fade_->stop();
    if (animate) {
      // The effect is off after a completed fade-in and must be on again for the fade to be
      // visible. Starting from the current opacity avoids a jump: a fade-in interrupted at 0.4
      // fades out from 0.4.
      opacity_->setEnabled(true);
      fade_->setStartValue(opacity_->opacity());
      fade_->setEndValue(target);
      fade_->start();
    } else {
      opacity_->setOpacity(target);
      opacity_->setEnabled(target < 1);
    }
  }
  stack_->updateGeometry();
}

}  // namespace tarvix
