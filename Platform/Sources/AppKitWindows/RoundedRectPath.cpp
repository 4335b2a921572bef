/*
 * Builds the painter path of a rectangle, treating a negative radius as zero, which means square
 * corners.
 */
#include "AppKitWindows/RoundedRectPath.h"

#include <algorithm>

namespace tarvix {

QPainterPath roundedRectPath(const QRectF& rect, double radius) {
  QPainterPath path;
  double r = std::max(0.0, radius);
  if (r == 0) {
    path.addRect(rect);
  } else {
    path.addRoundedRect(rect, r, r);
  }
  return path;
}

}  // namespace tarvix
