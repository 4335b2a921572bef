/*
 * Paints a rounded, slightly translucent panel behind one content widget, clips that widget to the
 * same corners and draws two hairlines over it. The work is split by stacking order: the frame's
 * paintEvent fills the background, the content sits in the layout, and the Outline child strokes
 * on top, asking the frame for its radii. resizeEvent keeps the outline's geometry and the
 * content's mask in step with the size.
 */
#include "ChatPanelViews/XcodeLikeFrame.h"

#include "AppKitWindows/RoundedRectPath.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvix {

// The two hairlines, drawn above the content and letting the mouse through.
class XcodeLikeFrame::Outline final : public QWidget {
 public:
  explicit Outline(XcodeLikeFrame* frame) : QWidget(frame), frame_(frame) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen outer(QColor::fromRgbF(0, 0, 0, 0.1f), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    outer.setMiterLimit(10);
    // A stroke of width 1 straddles its path, so the 0.5 inset covers the band from 0 to 1 inside
    // the edge, and the 1.5 inset below covers 1 to 2.
    painter.strokePath(
        roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), frame_->outerOutlineRadius()), outer);
    QPen inner(QColor::fromRgbF(1, 1, 1, 0.2f), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    inner.setMiterLimit(10);
    painter.strokePath(
        roundedRectPath(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), frame_->innerOutlineRadius()), inner);
  }

 private:
  XcodeLikeFrame* frame_;
};

XcodeLikeFrame::XcodeLikeFrame(QWidget* content, double cornerRadius, QWidget* parent)
    : QWidget(parent), content_(content), outline_(new Outline(this)), cornerRadius_(cornerRadius) {
  setObjectName("XcodeLikeFrame");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content_) layout->addWidget(content_);
  // Adding the content to the layout makes it a later child, which would otherwise stack above the
  // outline.
  outline_->raise();
}

double XcodeLikeFrame::outerOutlineRadius() const {
  return std::max(cornerRadius_, 0.0);
}
double XcodeLikeFrame::innerOutlineRadius() const {
  return std::max(cornerRadius_ - 1, 0.0);
}

void XcodeLikeFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The bar material: the window colour, a little translucent.
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.85f);
  painter.fillPath(roundedRectPath(rect(), cornerRadius_), material);
}

void XcodeLikeFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The outline is not in the layout, so its size has to follow by hand.
  outline_->setGeometry(rect());
  outline_->raise();
  if (content_) {
    auto path = roundedRectPath(QRectF(content_->rect()), cornerRadius_);
    content_->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
}

}  // namespace tarvix
