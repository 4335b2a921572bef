// The rounded rectangle of AppKit's bezier paths as a Qt painter path, for the views of the floating
// panels and of the chat window that outline or clip themselves with it. Qt has no continuous
// corners: circular ones stand in.
#pragma once

#include <QPainterPath>
#include <QRectF>

namespace tarvix {

/// `rect` with corners of `radius`; a radius of zero or less gives the plain rectangle.
QPainterPath roundedRectPath(const QRectF& rect, double radius);

}  // namespace tarvix
