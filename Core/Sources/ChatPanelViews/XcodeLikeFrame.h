// `XcodeLikeFrame`: wraps a content widget in the rounded frame of the editor's own floating panels:
// the bar material behind it, the content clipped to the rounded shape, and two hairlines on top (black
// at 0.1 on the outside, white at 0.2 one point inside). The chat window uses it with radius 10.
#pragma once

#include <QWidget>

namespace tarvix {

class XcodeLikeFrame final : public QWidget {
 public:
  XcodeLikeFrame(QWidget* content, double cornerRadius, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  double cornerRadius() const { return cornerRadius_; }
  /// The radii of the two outlines: max(r, 0) and max(r − 1, 0).
  double outerOutlineRadius() const;
  double innerOutlineRadius() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Outline;
  QWidget* content_;
  Outline* outline_;
  double cornerRadius_;
};

}  // namespace tarvix
