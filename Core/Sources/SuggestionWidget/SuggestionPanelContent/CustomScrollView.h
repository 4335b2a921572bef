// `CustomScrollView`: shows content of any height and scrolls it when it is taller than the space on
// offer. While the setting "FeatureFlag-UseCustomScrollViewWorkaround" is off (the default) it is an
// ordinary vertical scroll area; while it is on, a plain list of one row (8 points wider on both sides,
// no separators) whose ideal height is the larger of the content's measured height and 10. The
// setting is read when the view is made.
#pragma once

#include <QScrollArea>

namespace tarvix {

class CustomScrollView final : public QScrollArea {
 public:
  explicit CustomScrollView(QWidget* content, QWidget* parent = nullptr);

  bool useNSScrollViewWrapper() const { return useWrapper_; }
  /// The content's last measured height (list form); starts at 10.
  double height() const { return height_; }
  /// The content's natural size, so that the view asks for no more room than its content needs.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool useWrapper_;
  double height_ = 10;
};

}  // namespace tarvix
