// What the panel's widgets share for drawing: colours and fonts of the view models as Qt values, the
// half capsule, and the rounded outlines of AppKitWindows/RoundedRectPath.h.
#pragma once

#include "AppKitWindows/RoundedRectPath.h"
#include "Preferences/StorableFont.h"
#include "SuggestionWidget/CodeBlockModel.h"

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>

namespace tarvix {

QColor qColor(const RGBAColor& color);
/// The named font at its size in points (one point a device-independent pixel, as on the platform);
/// "monospace" is the system's fixed-width font.
QFont qFont(const Font& font);
/// The font's ascender plus the absolute value of its descender, rounded down.
double fontHeight(const QFont& font);

/// A rectangle whose left end is square and whose right end is a half circle of the rectangle's
/// height: the top edge from (0, 0), the half circle through (w, h/2), the bottom edge back to (0, h).
QPainterPath halfCapsulePath(const QRectF& rect);

/// The shape the first row of a multi-line suggestion is filled with; always filled, never stroked.
struct HalfCapsule {
  QPainterPath path(const QRectF& rect) const { return halfCapsulePath(rect); }
};

}  // namespace tarvix
