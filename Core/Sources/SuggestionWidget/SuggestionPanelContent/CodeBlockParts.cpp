/*
 * Draws the small parts of the suggestion block: code lines, the first row's background, the
 * badge, and the hint window with its key caps. Each part stores what its setter or constructor
 * gives it, reports a size computed from that, and paints from the same values, so the size and
 * paint formulas have to be changed together. The badge and the Option key cap share one symbol
 * routine. The hint instead builds child widgets in a layout, and its outer shape depends on
 * whether the screen is composited.
 */
#include "SuggestionWidget/SuggestionPanelContent/CodeBlockParts.h"

#include "AppKitWindows/ScreenCompositing.h"
#include "SuggestionWidget/SuggestionPanelContent/AsyncCodeBlock.h"
#include "SuggestionWidget/SuggestionPanelContent/Drawing.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>

namespace tarvix {

// MARK: CodeLineView

// A new line asks no layout to be redone: each request would be one more posted event to compress
// against the others, which makes building a long suggestion grow with the square of its lines.
CodeLineView::CodeLineView(const QString& text, const QFont& font, const QColor& color, double minimumHeight,
                           QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color), minimumHeight_(minimumHeight) {
  // Rounded up so that the integer width in sizeHint never cuts into the last character's advance.
  width_ = std::ceil(QFontMetricsF(font_).horizontalAdvance(text_));
}

void CodeLineView::set(const QString& text, const QFont& font, const QColor& color, double minimumHeight) {
  text_ = text;
  font_ = font;
  color_ = color;
  minimumHeight_ = minimumHeight;
  // The width is cached, so it has to be measured again whenever the text or font changes, and
  // before updateGeometry makes a layout ask for the size.
  width_ = std::ceil(QFontMetricsF(font_).horizontalAdvance(text_));
  updateGeometry();
  QWidget::update();
}

QSize CodeLineView::sizeHint() const {
  // The minimum height only ever enlarges a row: with 0, as the first row passes, the font's own
  // height decides.
  return {int(width_), int(std::ceil(std::max(minimumHeight_, fontHeight(font_))))};
}

void CodeLineView::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  QPainter painter(this);
  painter.setFont(font_);
  painter.setPen(color_);
  QFontMetricsF metrics(font_);
  // Centres the ascent plus descent in the row, then steps down to the baseline, which is where
  // drawText at a point places the text. With height 20, ascent 12 and descent 4: (20 - 16) / 2 +
  // 12 = 14.
  double baseline = (height() - (metrics.ascent() + metrics.descent())) / 2 + metrics.ascent();
  painter.drawText(QPointF(0, baseline), text_);
}

// MARK: FirstRowContent

void FirstRowContent::setBackground(const QColor& color, bool halfCapsule) {
  background_ = color;
  halfCapsule_ = halfCapsule;
  update();
}

void FirstRowContent::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (halfCapsule_) {
    painter.fillPath(HalfCapsule().path(rect()), background_);
  } else {
    painter.fillRect(rect(), background_);
  }
}

// MARK: BadgeView

void BadgeView::set(double lineHeight, const QColor& foreground, bool isExpanded) {
  lineHeight_ = lineHeight;
  foreground_ = foreground;
  isExpanded_ = isExpanded;
  updateGeometry();
  update();
}

QSize BadgeView::sizeHint() const {
  // The same 0.7 factor, paddings and 1.2 ratio are used by paintEvent. For a line height of 20
  // the icon is 14, so the width is 18 + 14 + 6 + 16.8 = 54.8, given as 55.
  double icon = 0.7 * lineHeight_;
  // The mark is square; the Option symbol a little wider than tall.
  double width = AsyncCodeBlock::iconPadding * 2 + icon + AsyncCodeBlock::iconSpacing + icon * 1.2;
  return {int(std::ceil(width)), int(std::ceil(lineHeight_))};
}

void BadgeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor capsule = foreground_;
  // Scales the colour's own alpha instead of replacing it, so a translucent foreground gives a
  // fainter capsule still.
  capsule.setAlphaF(float(foreground_.alphaF() * capsuleOpacity()));
  QRectF bounds = rect();
  double radius = bounds.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(capsule);
  painter.drawRoundedRect(bounds, radius, radius);

  double icon = 0.7 * lineHeight_;
  double top = (bounds.height() - icon) / 2;
  // The app's mark, drawn as a template: a rounded square with a "T" cut into it.
  QRectF mark(AsyncCodeBlock::iconPadding, top, icon, icon);
  QPainterPath shape = roundedRectPath(mark, icon * 0.22);
  // Bar and stem share their top edge and overlap there. For an icon of 100, the bar is 56 by 14
  // and the stem 14 by 56, both starting 22 below the top, which leaves 22 below the stem too.
  QPainterPath letter;
  letter.addRect(mark.left() + icon * 0.22, mark.top() + icon * 0.22, icon * 0.56, icon * 0.14);
  letter.addRect(mark.center().x() - icon * 0.07, mark.top() + icon * 0.22, icon * 0.14, icon * 0.56);
  // Subtracting the letter leaves a real hole, so the capsule shows through it and no second
  // colour is needed.
  painter.fillPath(shape.subtracted(letter), foreground_);
  QRectF option(mark.right() + AsyncCodeBlock::iconSpacing, top + AsyncCodeBlock::optionPadding, icon * 1.2,
                icon - 2 * AsyncCodeBlock::optionPadding);
  drawOptionSymbol(painter, option, foreground_);
}

void drawOptionSymbol(QPainter& painter, const QRectF& rect, const QColor& color) {
  // The stroke grows with the symbol but stays at least 1 wide: a height of 18 gives 2, a height
  // of 6 gives 1.
  QPen pen(color, std::max(1.0, rect.height() / 9));
  pen.setCapStyle(Qt::FlatCap);
  painter.save();
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  double top = rect.top() + rect.height() * 0.2;
  double bottom = rect.top() + rect.height() * 0.8;
  QPainterPath path;
  path.moveTo(rect.left(), top);
  path.lineTo(rect.left() + rect.width() * 0.35, top);
  path.lineTo(rect.left() + rect.width() * 0.65, bottom);
  path.lineTo(rect.right(), bottom);
  // Starts a second, separate stroke: the short bar at the upper right, not joined to the slanted
  // line.
  path.moveTo(rect.left() + rect.width() * 0.62, top);
  path.lineTo(rect.right(), top);
  painter.drawPath(path);
  painter.restore();
}

// MARK: KeyCap

KeyCap::KeyCap(Kind kind, QString text, const QFont& font, const QColor& foreground, QWidget* parent)
    : QWidget(parent),
      kind_(kind),
      text_(std::move(text)),
      font_(font),
      foreground_(foreground),
      fontHeight_(fontHeight(font)) {
  setObjectName(kind == Kind::option ? "optionKeyCap" : "tabKeyCap");
}

QSize KeyCap::sizeHint() const {
  QFontMetricsF metrics(font_);
  double inner = kind_ == Kind::option ? metrics.capHeight() * 1.2 : metrics.horizontalAdvance(text_);
  // At least as wide as the font is high, so a narrow symbol or letter still gets a roughly square
  // key.
  double width = std::max(fontHeight_, inner + 2 * AsyncCodeBlock::keyPadding);
  return {int(std::ceil(width)), int(fontHeight_)};
}

void KeyCap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset by half the pen's width, so the one-unit outline falls wholly inside the widget and is
  // not clipped at its edges.
  QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(foreground_, 1));
  painter.drawRoundedRect(outline, 2, 2);
  if (kind_ == Kind::text) {
    painter.setFont(font_);
    painter.drawText(rect(), Qt::AlignCenter, text_);
    return;
  }
  QFontMetricsF metrics(font_);
  double height = metrics.capHeight();
  QRectF symbol((width() - height * 1.2) / 2, (this->height() - height) / 2, height * 1.2, height);
  drawOptionSymbol(painter, symbol, foreground_);
}

// MARK: HintPopover

HintPopover::HintPopover()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("hintPopover");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
}

void HintPopover::set(bool isExpanded, const QFont& codeFont, const QColor& foreground) {
  // The first call has to build even when isExpanded equals the stored value, hence the separate
  // flag; later calls with the same state keep the existing widgets.
  if (built_ && isExpanded == isExpanded_) return;
  built_ = true;
  isExpanded_ = isExpanded;
  auto* layout = static_cast<QHBoxLayout*>(this->layout());
  // takeAt hands the item over to the caller, and deleting a layout item does not delete its
  // widget, so both are deleted here. The loop ends when takeAt returns null on an empty layout.
  while (auto* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto word = [&](const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setObjectName("hintText");
    layout->addWidget(label);
    label->show();  // now, so that the size below counts it while the hint is on screen
  };
  auto cap = [&](KeyCap::Kind kind, const char* text) {
    auto* keyCap = new KeyCap(kind, QString::fromUtf8(text), codeFont, foreground, this);
    layout->addWidget(keyCap);
    keyCap->show();
  };
  if (isExpanded) {
    word("Press");
    cap(KeyCap::Kind::option, "");
    cap(KeyCap::Kind::text, "tab");
    word("to accept full suggestion");
  } else {
    word("Hold");
    cap(KeyCap::Kind::option, "");
    word("for full suggestion");
  }
  // Resizes at once, because AsyncCodeBlock::updateHint reads the width and height right after
  // this call to centre the hint above the badge.
  adjustSize();
}

QStringList HintPopover::parts() const {
  QStringList result;
  for (int i = 0; i < layout()->count(); ++i) {
    auto* widget = layout()->itemAt(i)->widget();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      result << label->text();
    } else if (auto* cap = dynamic_cast<KeyCap*>(widget)) {
      // Keys are bracketed to tell them from words: the folded hint reads "Hold", "[option]", "for
      // full suggestion".
      result << (cap->kind() == KeyCap::Kind::option ? "[option]" : "[" + cap->text() + "]");
    }
  }
  return result;
}

void HintPopover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.setBrush(palette().color(QPalette::Window));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

void HintPopover::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The mask is cut from the current rectangle, so an old one would clip a hint that has grown.
  shape();
}

void HintPopover::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Checked again on each show, since the size may be unchanged while compositing has been turned
  // on or off.
  shape();
}

// With compositing the translucent background leaves the corners clear and a mask would only
// roughen the smooth edge. Without it the window is cut to a polygon of whole pixels, with the
// same radius of 6 that paintEvent uses.
void HintPopover::shape() {
  if (ScreenCompositing::shared().isActive()) {
    clearMask();
    return;
  }
  setMask(QRegion(roundedRectPath(QRectF(rect()), 6).toFillPolygon().toPolygon()));
}

}  // namespace tarvix
