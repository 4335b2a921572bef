// The few system symbols our views draw, painted with QPainter in a tint colour: for toasts
// "exclamationmark.triangle.fill", "exclamationmark.circle.fill", "xmark.circle.fill" and "xmark"; for
// the host app "doc.text.viewfinder", "gearshape", "arrow.up.circle.fill", "arrow.circlepath",
// "slowmo", "checkmark.circle.fill", "xmark.circle" and "arrow.clockwise.circle.fill".
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <string>

namespace tarvix {

/// Whether `name` is one of the symbols drawn here.
bool isKnownSymbol(const std::string& name);

/// The symbol drawn into a square pixmap of `size` device-independent pixels. Throws
/// std::invalid_argument for a symbol not drawn here.
QPixmap symbolPixmap(const std::string& name, const QColor& tint, int size, qreal devicePixelRatio = 1.0);

class SymbolView final : public QWidget {
 public:
  static constexpr int defaultSize = 16;

  /// Throws std::invalid_argument for a symbol not drawn here.
  SymbolView(std::string name, QColor tint, QWidget* parent = nullptr);

  const std::string& symbolName() const { return name_; }
  const QColor& tint() const { return tint_; }
  QSize sizeHint() const override { return {defaultSize, defaultSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  QColor tint_;
};

}  // namespace tarvix
