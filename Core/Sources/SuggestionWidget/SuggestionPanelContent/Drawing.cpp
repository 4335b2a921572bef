/*
 * Converts model colours and fonts to Qt values that are valid whatever numbers come in, and
 * builds the half capsule outline.
 */
#include "SuggestionWidget/SuggestionPanelContent/Drawing.h"

#include <QFontDatabase>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace tarvix {

QColor qColor(const RGBAColor& color) {
  // NaN and infinity become 0, since `std::clamp` alone would let NaN through; 1.4 becomes 1.
  auto unit = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
  return QColor::fromRgbF(float(unit(color.red)), float(unit(color.green)), float(unit(color.blue)),
                          float(unit(color.alpha)));
}

QFont qFont(const Font& font) {
  QFont result = font.name == kMonospacedSystemFontName ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                                        : QFont(QString::fromStdString(font.name));
  // A size that is zero, negative or not finite falls back to 12, and 500 is cut to 200. The next
  // line keeps 0.3, which rounds to 0, at 1 because Qt rejects a pixel size of 0.
  double size = std::isfinite(font.size) && font.size > 0 ? std::min(font.size, 200.0) : 12.0;
  result.setPixelSize(std::max(1, int(std::lround(size))));
  return result;
}

double fontHeight(const QFont& font) {
  QFontMetricsF metrics(font);
  return std::floor(metrics.ascent() + std::abs(metrics.descent()));
}

QPainterPath halfCapsulePath(const QRectF& rect) {
  double w = rect.width();
  double h = rect.height();
  // For 100 by 20 the radius is 10: the top edge ends at x 90 and the arc runs clockwise from
  // there through (100, 10). Limiting it to the width keeps the arc from starting left of the
  // rectangle when that is very narrow.
  double radius = std::min(h / 2, w);
  QPainterPath path;
  path.moveTo(rect.left(), rect.top());
  path.lineTo(rect.left() + w - radius, rect.top());
  path.arcTo(QRectF(rect.left() + w - 2 * radius, rect.top() + h / 2 - radius, 2 * radius, 2 * radius), 90,
             -180);
  path.lineTo(rect.left(), rect.bottom());
  path.closeSubpath();
  return path;
}

}  // namespace tarvix
