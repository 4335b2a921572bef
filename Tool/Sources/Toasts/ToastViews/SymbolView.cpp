// Painting the toast symbols.
#include "ToastViews/SymbolView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <stdexcept>
#include <tuple>

namespace tarvix {
namespace {

// Draws each symbol from simple shapes scaled to the box it is given, so one set of proportions
// serves any size. `symbolPixmap` and `SymbolView` are the two ways in; both reject unknown names
// before they reach `drawSymbol`, which trims a margin and offers the name to `drawHostAppSymbol`
// first, then tries the toast symbols. The small helpers draw marks shared by several symbols and
// set their own pen and brush, so nothing relies on the painter state left by an earlier step.
constexpr const char* triangleExclamation = "exclamationmark.triangle.fill";
constexpr const char* circleExclamation = "exclamationmark.circle.fill";
constexpr const char* circleXmark = "xmark.circle.fill";
constexpr const char* xmark = "xmark";
// The host app's tab bar, status indicators and overlay.
constexpr const char* docTextViewfinder = "doc.text.viewfinder";
constexpr const char* gearshape = "gearshape";
constexpr const char* arrowUpCircleFill = "arrow.up.circle.fill";
constexpr const char* arrowCirclepath = "arrow.circlepath";
constexpr const char* slowmo = "slowmo";
constexpr const char* checkmarkCircleFill = "checkmark.circle.fill";
constexpr const char* xmarkCircle = "xmark.circle";
constexpr const char* arrowClockwiseCircleFill = "arrow.clockwise.circle.fill";

// This list must match the drawing branches. A name added here without a branch would pass the
// check and come out as the plain cross, the last case of `drawSymbol`.
constexpr const char* knownSymbols[] = {
    triangleExclamation, circleExclamation,       circleXmark,     xmark,  docTextViewfinder,
    gearshape,           arrowUpCircleFill,       arrowCirclepath, slowmo, checkmarkCircleFill,
    xmarkCircle,         arrowClockwiseCircleFill};

// An exclamation mark in `color`, centred in `box`: a rounded bar and a dot.
void drawExclamation(QPainter& painter, const QRectF& box, const QColor& color) {
  // In a box 14 wide and high the bar is 2.24 wide, starts 3.08 below the top and is 5.32 high;
  // the dot starts at 9.52, leaving a gap of 1.12. Half the width as corner radius makes the bar's
  // ends round.
  qreal width = box.width() * 0.16;
  qreal x = box.center().x() - width / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawRoundedRect(QRectF(x, box.top() + box.height() * 0.22, width, box.height() * 0.38), width / 2,
                          width / 2);
  painter.drawEllipse(QRectF(x, box.top() + box.height() * 0.68, width, width));
}

// The strokes run corner to corner and their round caps reach half a line width further, so
// callers pass a box already inset.
void drawCross(QPainter& painter, const QRectF& box, const QColor& color, qreal lineWidth) {
  painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  painter.drawLine(box.topLeft(), box.bottomRight());
  painter.drawLine(box.topRight(), box.bottomLeft());
}

// An open arc of about 300 degrees with an arrow head at its end, turning clockwise.
void drawCircularArrow(QPainter& painter, const QRectF& box, const QColor& color, qreal lineWidth) {
  painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. The arc
  // therefore covers 60 to 360 degrees, and the gap lies between three o'clock and the arrow head.
  painter.drawArc(box, 60 * 16, 300 * 16);
  // The point on the circle at 60 degrees, where the cosine is 0.5 and the sine 0.866; y grows
  // downwards, hence 1 - 0.866. A 14-unit box at the origin gives (10.5, 0.94).
  const QPointF end(box.center().x() + box.width() / 2 * 0.5, box.top() + box.height() / 2 * (1 - 0.866));
  QPainterPath head;
  // The head's corners are multiples of the line width, so it grows with the stroke and not with
  // the box.
  head.moveTo(end + QPointF(lineWidth * 1.8, -lineWidth * 0.6));
  head.lineTo(end + QPointF(-lineWidth * 0.4, lineWidth * 1.9));
  head.lineTo(end + QPointF(-lineWidth * 1.6, -lineWidth * 1.2));
  head.closeSubpath();
  painter.fillPath(head, color);
}

// The host app's symbols; false when `name` is none of them.
bool drawHostAppSymbol(QPainter& painter, const std::string& name, const QColor& tint, const QRectF& box) {
  const qreal line = box.width() * 0.1;
  if (name == checkmarkCircleFill || name == arrowUpCircleFill || name == arrowClockwiseCircleFill) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(box);
    const qreal inset = box.width() * 0.27;
    const QRectF inner = box.adjusted(inset, inset, -inset, -inset);
    // The disc takes the tint and the mark on it is white, whatever the tint.
    painter.setPen(QPen(Qt::white, box.width() * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (name == checkmarkCircleFill) {
      painter.drawPolyline(
          QPolygonF({QPointF(inner.left(), inner.center().y()),
                     QPointF(inner.left() + inner.width() * 0.38, inner.bottom() - inner.height() * 0.1),
                     QPointF(inner.right(), inner.top() + inner.height() * 0.1)}));
    } else if (name == arrowUpCircleFill) {
      painter.drawLine(QPointF(inner.center().x(), inner.bottom()), QPointF(inner.center().x(), inner.top()));
      painter.drawPolyline(QPolygonF(
          {QPointF(inner.left() + inner.width() * 0.1, inner.center().y() - inner.height() * 0.1),
           QPointF(inner.center().x(), inner.top()),
           QPointF(inner.right() - inner.width() * 0.1, inner.center().y() - inner.height() * 0.1)}));
    } else {
      drawCircularArrow(painter, inner, Qt::white, box.width() * 0.09);
    }
    return true;
  }
  if (name == xmarkCircle) {
    painter.setPen(QPen(tint, line));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so moving the circle in by half a line keeps its outer edge
    // on the box.
    painter.drawEllipse(box.adjusted(line / 2, line / 2, -line / 2, -line / 2));
    const qreal inset = box.width() * 0.33;
    drawCross(painter, box.adjusted(inset, inset, -inset, -inset), tint, line);
    return true;
  }
  if (name == arrowCirclepath) {
    // The inset of a whole line leaves room for the arrow head, which sticks out beyond the arc.
    drawCircularArrow(painter, box.adjusted(line, line, -line, -line), tint, line);
    return true;
  }
  if (name == slowmo) {
    // A ring of dashes, the longer and darker ones first: a dial that turns slowly.
    const QPointF centre = box.center();
    // Half a line is held back for the round caps: a 14-unit box has a line of 1.4 and an outer
    // radius of 6.3.
    const qreal outer = box.width() / 2 - line / 2;
    for (int i = 0; i < 12; ++i) {
      QColor dash = tint;
      // The factor falls from 1.0 for the first dash to about 0.36 for the twelfth. Multiplying by
      // the tint's own alpha keeps a translucent tint translucent.
      dash.setAlphaF(tint.alphaF() * (0.3 + 0.7 * (12 - i) / 12.0));
      painter.setPen(QPen(dash, line, Qt::SolidLine, Qt::RoundCap));
      const qreal angle = i * 30.0 * 3.14159265358979 / 180.0;
      // Sine for x and minus cosine for y put dash 0 at the top and go clockwise: dash 3, at 90
      // degrees, points right.
      const QPointF direction(std::sin(angle), -std::cos(angle));
      // Every dash spans 55% to 100% of the outer radius, so they differ only in alpha.
      painter.drawLine(centre + direction * outer * 0.55, centre + direction * outer);
    }
    return true;
  }
  if (name == gearshape) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    const QPointF centre = box.center();
    const qreal radius = box.width() / 2;
    QPainterPath gear;
    // Sixteen points 22.5 degrees apart alternate between the full radius and 78% of it, which
    // gives eight teeth. With radius 7 the valleys lie at 5.46.
    for (int i = 0; i < 16; ++i) {
      const qreal angle = i * 22.5 * 3.14159265358979 / 180.0;
      const qreal r = (i % 2 == 0) ? radius : radius * 0.78;
      const QPointF point = centre + QPointF(std::cos(angle), std::sin(angle)) * r;
      if (i == 0) {
        gear.moveTo(point);
      } else {
        gear.lineTo(point);
      }
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(centre, radius * 0.32, radius * 0.32);
    // Subtracting the hole leaves it transparent, so the background shows through.
    painter.fillPath(gear.subtracted(hole), tint);
    return true;
  }
  if (name == docTextViewfinder) {
    painter.setPen(QPen(tint, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const qreal corner = box.width() * 0.25;
    // The viewfinder's four corners.
    for (const auto& [origin, dx, dy] :
         {std::tuple{box.topLeft(), 1.0, 1.0}, std::tuple{box.topRight(), -1.0, 1.0},
          std::tuple{box.bottomLeft(), 1.0, -1.0}, std::tuple{box.bottomRight(), -1.0, -1.0}}) {
      painter.drawPolyline(
          QPolygonF({origin + QPointF(0, dy * corner), origin, origin + QPointF(dx * corner, 0)}));
    }
    // The page with its lines of text.
    const qreal inset = box.width() * 0.28;
    // The smaller vertical inset makes the page taller than wide: 6.16 by about 7.73 in a 14-unit
    // box.
    const QRectF page = box.adjusted(inset, inset * 0.8, -inset, -inset * 0.8);
    painter.drawRect(page);
    // Three lines at one, two and three quarters of the height, kept clear of the page's sides by
    // one and a half line widths.
    for (int i = 1; i <= 3; ++i) {
      const qreal y = page.top() + page.height() * i / 4.0;
      painter.drawLine(QPointF(page.left() + line * 1.5, y), QPointF(page.right() - line * 1.5, y));
    }
    return true;
  }
  return false;
}

void drawSymbol(QPainter& painter, const std::string& name, const QColor& tint, const QRectF& bounds) {
  painter.setRenderHint(QPainter::Antialiasing);
  // One unit is left free on each side, so a 16-unit symbol is drawn in a box of 14.
  QRectF box = bounds.adjusted(1, 1, -1, -1);
  if (drawHostAppSymbol(painter, name, tint, box)) return;
  if (name == triangleExclamation) {
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top());
    triangle.lineTo(box.right(), box.bottom());
    triangle.lineTo(box.left(), box.bottom());
    triangle.closeSubpath();
    painter.fillPath(triangle, tint);
    // Lowering the box's top by 12% moves the mark towards the wide part of the triangle. The
    // width is unchanged, so the bar stays as thick as in the circle.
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
    qreal inset = box.width() * 0.32;
    drawCross(painter, box.adjusted(inset, inset, -inset, -inset), Qt::white, box.width() * 0.12);
  } else {
    // Only "xmark" is left here, since callers have already refused unknown names.
    qreal inset = box.width() * 0.2;
    drawCross(painter, box.adjusted(inset, inset, -inset, -inset), tint, box.width() * 0.12);
  }
}

void requireKnown(const std::string& name) {
  if (!isKnownSymbol(name)) throw std::invalid_argument("No symbol named \"" + name + "\" is drawn here.");
}

}  // namespace

bool isKnownSymbol(const std::string& name) {
  for (const char* known : knownSymbols) {
    if (name == known) return true;
  }
  return false;
}

QPixmap symbolPixmap(const std::string& name, const QColor& tint, int size, qreal devicePixelRatio) {
  requireKnown(name);
  // The pixmap is allocated in physical pixels, but with its ratio set before the painter opens,
  // drawing uses logical units: size 16 at ratio 2 has 32 pixels a side and is still drawn as 0 to
  // 16.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined, so it must be cleared before a symbol that covers only
  // part of it is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawSymbol(painter, name, tint, QRectF(0, 0, size, size));
  return pixmap;
}

SymbolView::SymbolView(std::string name, QColor tint, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), tint_(std::move(tint)) {
  // Checked here so that a bad name throws to whoever builds the view and not later inside a paint
  // event.
  requireKnown(name_);
  setFixedSize(sizeHint());
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawSymbol(painter, name_, tint_, rect());
}

}  // namespace tarvix
