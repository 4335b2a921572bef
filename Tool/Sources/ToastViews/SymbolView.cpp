// Painting the toast symbols.
#include "ToastViews/SymbolView.h"

#include <QPainter>
#include <QPainterPath>

#include <stdexcept>

namespace tarvix {
namespace {

// Paints the toast symbols as vector shapes, either into a pixmap or in a widget. Both routes
// check the name with requireKnown and then share drawSymbol, which picks the shape by name. Its
// last branch draws the bare cross for whatever the others did not match, so the check has to come
// first. A new symbol needs a constant, a place in isKnownSymbol and a branch in drawSymbol.
constexpr const char* triangleExclamation = "exclamationmark.triangle.fill";
constexpr const char* circleExclamation = "exclamationmark.circle.fill";
constexpr const char* circleXmark = "xmark.circle.fill";
constexpr const char* xmark = "xmark";

// An exclamation mark in `color`, centred in `box`: a rounded bar and a dot.
void drawExclamation(QPainter& painter, const QRectF& box, const QColor& color) {
  // In a box 100 by 100 the bar is 16 wide and runs from 22 to 60, and the dot runs from 68 to 84.
  qreal width = box.width() * 0.16;
  qreal x = box.center().x() - width / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawRoundedRect(QRectF(x, box.top() + box.height() * 0.22, width, box.height() * 0.38), width / 2, width / 2);
  painter.drawEllipse(QRectF(x, box.top() + box.height() * 0.68, width, width));
}

// The round caps reach half a line width past the corners of `box`, so callers pass an inset box.
void drawCross(QPainter& painter, const QRectF& box, const QColor& color, qreal lineWidth) {
  painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(box.topLeft(), box.bottomRight());
  painter.drawLine(box.topRight(), box.bottomLeft());
}

void drawSymbol(QPainter& painter, const std::string& name, const QColor& tint, const QRectF& bounds) {
  painter.setRenderHint(QPainter::Antialiasing);
  // The margin leaves room for softened edges: a 16-unit symbol is drawn from 1 to 15.
  QRectF box = bounds.adjusted(1, 1, -1, -1);
  if (name == triangleExclamation) {
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top());
    triangle.lineTo(box.right(), box.bottom());
    triangle.lineTo(box.left(), box.bottom());
    triangle.closeSubpath();
    painter.fillPath(triangle, tint);
    // The mark is moved down because the triangle is narrow near its tip.
    drawExclamation(painter, box.adjusted(0, box.height() * 0.12, 0, 0), Qt::white);
  } else if (name == circleExclamation) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(box);
    drawExclamation(painter, box, Qt::white);
  } else if (name == circleXmark) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(box);
    // For a box 14 wide the inset is 4.48, leaving a cross 5.04 across.
    qreal inset = box.width() * 0.32;
    drawCross(painter, box.adjusted(inset, inset, -inset, -inset), Qt::white, box.width() * 0.12);
  } else {
    qreal inset = box.width() * 0.2;
    drawCross(painter, box.adjusted(inset, inset, -inset, -inset), tint, box.width() * 0.12);
  }
}

void requireKnown(const std::string& name) {
  if (!isKnownSymbol(name)) throw std::invalid_argument("No symbol named \"" + name + "\" is drawn here.");
}

}  // namespace

bool isKnownSymbol(const std::string& name) {
  return name == triangleExclamation || name == circleExclamation || name == circleXmark || name == xmark;
}

QPixmap symbolPixmap(const std::string& name, const QColor& tint, int size, qreal devicePixelRatio) {
  requireKnown(name);
  // At size 16 and ratio 2 this is 32 by 32 device pixels, still painted in 16 by 16 units once
  // the ratio is set.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawSymbol(painter, name, tint, QRectF(0, 0, size, size));
  return pixmap;
}

SymbolView::SymbolView(std::string name, QColor tint, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), tint_(std::move(tint)) {
  // Checks the member, as the parameter has been moved from.
  requireKnown(name_);
  setFixedSize(sizeHint());
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawSymbol(painter, name_, tint_, rect());
}

}  // namespace tarvix
