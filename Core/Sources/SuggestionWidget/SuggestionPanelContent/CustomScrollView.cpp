/*
 * Wraps one content widget in a transparent scroll area that never scrolls sideways. In the list
 * form each resize measures the content, stores the height and asks the parent layout to query
 * `sizeHint()` again. In the ordinary form the hint comes straight from the content and nothing is
 * stored.
 */
#include "SuggestionWidget/SuggestionPanelContent/CustomScrollView.h"

#include "Preferences/UserDefaultsStore.h"

#include <QScrollBar>

#include <algorithm>

namespace tarvix {

CustomScrollView::CustomScrollView(QWidget* content, QWidget* parent)
    : QScrollArea(parent),
      useWrapper_(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::useCustomScrollViewWorkaround)) {
  setObjectName("CustomScrollView");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(useWrapper_ ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setWidgetResizable(true);
  // Transparent: the box behind it draws the background.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  if (useWrapper_) setViewportMargins(-8, 0, -8, 0);
  setWidget(content);
  if (content) content->setAutoFillBackground(false);
}

QSize CustomScrollView::sizeHint() const {
  auto* content = widget();
  if (!content) return {0, int(height_)};
  QSize size = content->sizeHint().expandedTo(content->minimumSize());
  // The list form reports the stored height, not the current one: 84 after measuring 84, but 10
  // after measuring 4.
  if (useWrapper_) size.setHeight(int(std::max(height_, 10.0)));
  return size;
}

QSize CustomScrollView::minimumSizeHint() const {
  return {0, 10};
}

void CustomScrollView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  if (!useWrapper_ || !widget()) return;
  double measured = widget()->sizeHint().expandedTo(widget()->minimumSize()).height();
  // Only a changed height triggers a new layout pass. Without this test, a resize that causes a
  // layout that causes a resize could go on endlessly.
  if (measured != height_) {
    height_ = measured;
    updateGeometry();
  }
}

}  // namespace tarvix
