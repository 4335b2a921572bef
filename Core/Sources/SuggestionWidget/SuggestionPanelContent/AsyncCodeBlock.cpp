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
#include <QStyle>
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
  // The hairline as the rim between two fills: the stroker would cost more than the rest of the box.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bounds = rect();
    painter.fillPath(roundedRectPath(bounds, 10), background_);
    painter.fillPath(roundedRectPath(bounds, 10), outline_);
    painter.fillPath(roundedRectPath(bounds.adjusted(1, 1, -1, -1), 9), background_);
  }

 private:
  QColor background_;
  QColor outline_;
};

constexpr double boxLeading = 5;
// The box's shadow reaches this far past it (offset included); the block leaves room for it below.
constexpr double shadowReach = 9;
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
    height += rowHeight * double(boxLines_.size()) + boxBottom + shadowReach;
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
  double height = std::max(0.0, std::min(natural, double(this->height()) - top - shadowReach));
  double scrollBar = natural > height ? style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0;
  double boxWidth = std::min(double(rows->sizeHint().width()) + boxLeading + boxTrailing + scrollBar + 2,
                             double(width()) - x);
  expandedBox_->setGeometry(int(std::lround(x)), int(top), int(std::max(0.0, boxWidth)), int(height));
  frame->setGeometry(expandedBox_->rect());
}

// The box's shadow: black at 0.2, radius 8, offset by one point right and down. Painted here, below
// the box, since a graphics effect inside the panel's fading effect cannot be drawn offscreen. The
// shadow of a small box is drawn once and stretched around any box by its nine parts, so that its
// cost does not grow with the box.
namespace {

constexpr int shadowRadius = 8;
constexpr int shadowCorner = shadowRadius + 10;  // the shadow's reach plus the box's corner radius

const QImage& shadowTile() {
  static const QImage tile = [] {
    const int side = 2 * shadowCorner + 1;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QRectF box(shadowRadius, shadowRadius, side - 2 * shadowRadius, side - 2 * shadowRadius);
    for (int step = shadowRadius; step >= 1; --step) {
      painter.setBrush(
          QColor::fromRgbF(0, 0, 0, float(0.2 / shadowRadius * (1.0 - double(step - 1) / shadowRadius))));
      painter.drawPath(roundedRectPath(box.adjusted(-step, -step, step, step), 10 + step));
    }
    return image;
  }();
  return tile;
}

}  // namespace

void AsyncCodeBlock::paintEvent(QPaintEvent*) {
  if (!expandedBox_) return;
  QPainter painter(this);
  const QImage& tile = shadowTile();
  const int c = shadowCorner;
  const int side = tile.width();
  QRect target = expandedBox_->geometry().translated(1, 1).adjusted(-shadowRadius, -shadowRadius,
                                                                    shadowRadius, shadowRadius);
  if (target.width() < 2 * c || target.height() < 2 * c) {
    painter.drawImage(target, tile);
    return;
  }
  const int midW = target.width() - 2 * c;
  const int midH = target.height() - 2 * c;
  const int l = target.left(), t = target.top(), r = target.right() - c + 1, b = target.bottom() - c + 1;
  painter.drawImage(QRect(l, t, c, c), tile, QRect(0, 0, c, c));
  painter.drawImage(QRect(r, t, c, c), tile, QRect(side - c, 0, c, c));
  painter.drawImage(QRect(l, b, c, c), tile, QRect(0, side - c, c, c));
  painter.drawImage(QRect(r, b, c, c), tile, QRect(side - c, side - c, c, c));
  painter.drawImage(QRect(l + c, t, midW, c), tile, QRect(c, 0, 1, c));
  painter.drawImage(QRect(l + c, b, midW, c), tile, QRect(c, side - c, 1, c));
  painter.drawImage(QRect(l, t + c, c, midH), tile, QRect(0, c, c, 1));
  painter.drawImage(QRect(r, t + c, c, midH), tile, QRect(side - c, c, c, 1));
}

void AsyncCodeBlock::setHovering(bool hovering) {
  if (hovering == isHovering_) return;
  isHovering_ = hovering;
  updateHint();
}

void AsyncCodeBlock::badgeAppeared() {
  AppStorage<bool> hintShown(&UserDefaultPreferenceKeys::completionHintShown);
  bool shown = hintShown.get();
  setHovering(!shown);
  if (!shown) hintShown.set(true);  // a write of the whole suite: only the first time
}

void AsyncCodeBlock::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (hint_) hint_->hide();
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
