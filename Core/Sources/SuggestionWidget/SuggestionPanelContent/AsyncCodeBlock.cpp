// Building, laying out and updating the code block's parts.
#include "SuggestionWidget/SuggestionPanelContent/AsyncCodeBlock.h"

#include "Concurrency/Concurrency.h"
#include "Preferences/AppStorage.h"
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockParts.h"
#include "SuggestionWidget/SuggestionPanelContent/CustomScrollView.h"
#include "SuggestionWidget/SuggestionPanelContent/Drawing.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tarvix {
namespace {

QString qString(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Tells the block when the pointer enters or leaves a part.
class HoverReporter final : public QObject {
 public:
  HoverReporter(AsyncCodeBlock* block) : QObject(block), block_(block) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Enter) block_->setHovering(true);
    if (event->type() == QEvent::Leave) block_->setHovering(false);
    return QObject::eventFilter(watched, event);
  }

 private:
  AsyncCodeBlock* block_;
};

// The expanded box: the background colour clipped to radius 10, a hairline of the foreground at
// 0.2, and the rows inside with 0 / 5 / 10 / 10 of padding (top, leading, bottom, trailing).
class ExpandedBoxFrame final : public QWidget {
 public:
  ExpandedBoxFrame(QWidget* parent) : QWidget(parent) { setObjectName("expandedBoxFrame"); }
  void setColors(const QColor& background, const QColor& foreground) {
    background_ = background;
    outline_ = foreground;
    outline_.setAlphaF(float(foreground.alphaF() * 0.2));
    update();
  }
  const QColor& background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    auto shape = roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10);
    painter.fillPath(shape, background_);
    painter.strokePath(shape, QPen(outline_, 1));
  }

 private:
  QColor background_;
  QColor outline_;
};

constexpr double boxLeading = 5;
constexpr double boxTrailing = 10;
constexpr double boxBottom = 10;

}  // namespace

AsyncCodeBlock::AsyncCodeBlock(QWidget* parent) : QWidget(parent) {
  setObjectName("AsyncCodeBlock");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

AsyncCodeBlock::~AsyncCodeBlock() {
  delete hint_;
}

QWidget* AsyncCodeBlock::hintPopover() const {
  return hint_;
}
QWidget* AsyncCodeBlock::badge() const {
  return badge_;
}

void AsyncCodeBlock::update(Inputs inputs) {
  bool codeChanged = !lines_.hasFirstRow() || inputs.code != inputs_.code ||
                     inputs.dimmedCharacterCount != inputs_.dimmedCharacterCount;
  inputs_ = std::move(inputs);
  if (codeChanged) lines_ = codeBlockLines(inputs_.code, inputs_.dimmedCharacterCount);
  colors_ = codeBlockColors(inputs_.colorScheme, inputs_.proposedForegroundColor,
                            inputs_.proposedBackgroundColor, inputs_.currentLineBackgroundColor);
  font_ = qFont(inputs_.font);
  fontHeight_ = tarvix::fontHeight(font_);
  double dimmedWidth =
      lines_.hasFirstRow() ? QFontMetricsF(font_).horizontalAdvance(qString(lines_.dimmedPrefix)) : 0;
  lineOrigin_ = lines_.hasFirstRow() ? inputs_.firstLineIndent - dimmedWidth : 0;
  rebuildFirstRow();
  rebuildExpandedBox();
  layoutParts();
  updateHint();
  updateGeometry();
  QWidget::update();
}

void AsyncCodeBlock::rebuildFirstRow() {
  bool wanted = inputs_.isPanelDisplayed && lines_.hasFirstRow();
  if (!wanted) {
    delete firstRow_;
    firstRow_ = nullptr;
    rowContent_ = nullptr;
    firstLineText_ = nullptr;
    badge_ = nullptr;
    return;
  }
  if (!firstRow_) {
    firstRow_ = new QWidget(this);
    firstRow_->setObjectName("firstRow");
    firstRow_->installEventFilter(new HoverReporter(this));
    rowContent_ = new FirstRowContent(firstRow_);
    rowContent_->setObjectName("firstRowContent");
    firstLineText_ = new CodeLineView({}, font_, {}, 0, rowContent_);
    firstLineText_->setObjectName("firstLineText");
    firstRow_->show();
  }
  QColor text = qColor(colors_.text);
  double height = inputs_.lineHeight;
  firstLineText_->set(qString(lines_.firstRowText), font_, text, 0);
  rowContent_->setBackground(qColor(colors_.firstRowBackground), lines_.lines.size() > 1);
  if (lines_.hasBadge() && !badge_) {
    badge_ = new BadgeView(rowContent_);
    badge_->show();
    // The badge's task: runs once each time a badge comes on screen, and not after it went.
    MainExecutor::shared()->post(
        [badge = QPointer<BadgeView>(badge_), block = QPointer<AsyncCodeBlock>(this)] {
          if (badge && block) block->badgeAppeared();
        });
  } else if (!lines_.hasBadge() && badge_) {
    delete badge_;
    badge_ = nullptr;
  }
  if (badge_) badge_->set(height, qColor(colors_.foreground), inputs_.isExpanded);

  double textWidth = firstLineText_->textWidth();
  double contentWidth = textWidth + (badge_ ? 10 + badge_->sizeHint().width() : 0);
  firstLineText_->setGeometry(0, 0, int(textWidth), int(std::ceil(height)));
  if (badge_) badge_->setGeometry(int(textWidth) + 10, 0, badge_->sizeHint().width(), int(std::ceil(height)));
  rowContent_->setGeometry(int(std::lround(inputs_.firstLineIndent)), 0, int(std::ceil(contentWidth)),
                           int(std::ceil(height)));
  firstRow_->setGeometry(0, 0, std::max(width(), int(std::ceil(inputs_.firstLineIndent + contentWidth))),
                         int(std::ceil(height)));
}

void AsyncCodeBlock::rebuildExpandedBox() {
  bool wanted = inputs_.isPanelDisplayed && lines_.showsExpandedBox(inputs_.isExpanded);
  if (!wanted) {
    delete expandedBox_;
    expandedBox_ = nullptr;
    boxLines_.clear();
    return;
  }
  std::vector<std::string> later(lines_.lines.begin() + 1, lines_.lines.end());
  delete expandedBox_;
  boxLines_ = std::move(later);

  expandedBox_ = new QWidget(this);
  expandedBox_->setObjectName("expandedBox");
  expandedBox_->installEventFilter(new HoverReporter(this));
  auto* frame = new ExpandedBoxFrame(expandedBox_);
  frame->setColors(qColor(colors_.background), qColor(colors_.foreground));

  auto* rows = new QWidget();
  rows->setObjectName("expandedLines");
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QColor text = qColor(colors_.text);
  for (const auto& line : boxLines_) {
    auto* row = new CodeLineView(qString(line), font_, text, inputs_.lineHeight, rows);
    row->setObjectName("expandedLine");
    column->addWidget(row, 0, Qt::AlignLeft);
  }
  auto* scroll = new CustomScrollView(rows, frame);
  auto* padding = new QVBoxLayout(frame);
  padding->setContentsMargins(int(boxLeading), 0, int(boxTrailing), int(boxBottom));
  padding->addWidget(scroll);
  expandedBox_->show();
}

QSize AsyncCodeBlock::sizeHint() const {
  if (!firstRow_) return {0, 0};
  double height = inputs_.lineHeight;
  if (expandedBox_) {
    double rowHeight = std::ceil(std::max(inputs_.lineHeight, fontHeight_));
    height += rowHeight * double(boxLines_.size()) + boxBottom;
  }
  return {firstRow_->width(), int(std::ceil(height))};
}

QSize AsyncCodeBlock::minimumSizeHint() const {
  if (!firstRow_) return {0, 0};
  return {0, int(std::ceil(inputs_.lineHeight))};
}

void AsyncCodeBlock::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutParts();
}

void AsyncCodeBlock::layoutParts() {
  if (firstRow_) firstRow_->resize(std::max(width(), firstRow_->width()), firstRow_->height());
  if (!expandedBox_) return;
  // The box stack starts at the line origin minus 5 (which may lie left of the block), so that with
  // the box's own leading 5 every later line starts under the start of the caret line.
  auto* frame = expandedBox_->findChild<QWidget*>("expandedBoxFrame");
  auto* rows = expandedBox_->findChild<QWidget*>("expandedLines");
  double x = lineOrigin_ - boxLeading;
  double top = std::ceil(inputs_.lineHeight);
  double natural = rows->sizeHint().height() + boxBottom;
  double height = std::max(0.0, std::min(natural, double(this->height()) - top));
  double boxWidth = std::min(double(rows->sizeHint().width()) + boxLeading + boxTrailing + 2, width() - x);
  expandedBox_->setGeometry(int(std::lround(x)), int(top), int(std::max(0.0, boxWidth)), int(height));
  frame->setGeometry(expandedBox_->rect());
}

// The box's shadow: black at 0.2, radius 8, offset by one point right and down. Painted here, below
// the box, since a graphics effect inside the panel's fading effect cannot be drawn offscreen.
void AsyncCodeBlock::paintEvent(QPaintEvent*) {
  if (!expandedBox_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QRectF box = QRectF(expandedBox_->geometry()).translated(1, 1);
  constexpr int radius = 8;
  for (int step = radius; step >= 1; --step) {
    double spread = step;
    painter.setBrush(QColor::fromRgbF(0, 0, 0, float(0.2 / radius * (1.0 - double(step - 1) / radius))));
    painter.drawPath(roundedRectPath(box.adjusted(-spread, -spread, spread, spread), 10 + spread));
  }
}

void AsyncCodeBlock::setHovering(bool hovering) {
  if (hovering == isHovering_) return;
  isHovering_ = hovering;
  updateHint();
}

void AsyncCodeBlock::badgeAppeared() {
  AppStorage<bool> hintShown(&UserDefaultPreferenceKeys::completionHintShown);
  setHovering(!hintShown.get());
  hintShown.set(true);
}

void AsyncCodeBlock::updateHint() {
  bool show = isHovering_ && badge_ != nullptr;
  if (!show) {
    if (hint_) hint_->hide();
    return;
  }
  if (!hint_) hint_ = new HintPopover();
  hint_->set(inputs_.isExpanded, font_, qColor(colors_.foreground));
  // A popover with its arrow on the badge's top edge: above the badge, centred on it.
  QPoint anchor = badge_->mapToGlobal(QPoint(badge_->width() / 2, 0));
  hint_->move(anchor.x() - hint_->width() / 2, anchor.y() - hint_->height());
  hint_->show();
}

}  // namespace tarvix
