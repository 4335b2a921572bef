// The shared pieces of the host app's views.
#include "ViewParts.h"

#include "ToastViews/SymbolView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>

namespace tarvix::views {
namespace {

// The asset pictures are drawn, not shipped: a screen-like card with the asset's name.
class AssetImage final : public QWidget {
 public:
  // The name serves only as the caption; no image file is looked up.
  AssetImage(std::string name, QWidget* parent = nullptr) : QWidget(parent), name_(std::move(name)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards on each side, so the one-pixel outline falls on whole pixels and is not
    // cut off. A 467 by 105 widget gives a frame of 466 by 104.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QColor(200, 200, 205));
    painter.setBrush(QColor(242, 242, 247));
    painter.drawRoundedRect(frame, 6, 6);
    painter.setBrush(QColor(225, 225, 232));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(
        QRectF(frame.left() + 8, frame.top() + 8, frame.width() * 0.3, frame.height() - 16), 4, 4);
    // Four bars stand for lines of text, each 16 lower and 6% of the frame's width shorter than
    // the last: tops at 12, 28, 44 and 60, widths 50%, 44%, 38% and 32%. They start at 36%, clear
    // of the panel that covers 30% after its margin of 8.
    for (int i = 0; i < 4; ++i) {
      painter.drawRoundedRect(QRectF(frame.left() + frame.width() * 0.36, frame.top() + 12 + i * 16,
                                     frame.width() * (0.5 - i * 0.06), 8),
                              3, 3);
    }
    painter.setPen(QColor(142, 142, 147));
    painter.setFont(systemFont(10));
    painter.drawText(frame.adjusted(0, 0, -8, -6), Qt::AlignRight | Qt::AlignBottom,
                     QString::fromStdString(name_));
  }

 private:
  std::string name_;
};

}  // namespace

QFont systemFont(qreal points, bool bold) {
  // A default QFont takes the application's font, so only size and weight are set here. The size
  // must be above zero.
  QFont font;
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

QColor qColor(const StatusColor& color) {
  return QColor(color.red, color.green, color.blue);
}

QWidget* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* text(const std::string& content, qreal points, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(content), parent);
  label->setFont(systemFont(points));
  return label;
}

QPushButton* filledButton(const std::string& title, int width, const QColor& fill,
                          const std::string& symbol) {
  auto* button = new QPushButton(QString::fromStdString(title));
  // The size is fixed and the style has no padding, so the caller's width must fit the title plus
  // the icon, if there is one.
  button->setFixedSize(width, 25);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // name() gives the colour as #rrggbb, so QColor(10, 132, 255) becomes #0a84ff. Any transparency
  // in the fill is lost.
  button->setStyleSheet(
      QString("QPushButton { background-color: %1; color: white; border: none; padding: 0; }")
          .arg(fill.name()));
  if (!symbol.empty()) {
    button->setIcon(QIcon(symbolPixmap(symbol, Qt::white, 14)));
    button->setIconSize(QSize(14, 14));
  }
  return button;
}

// Ends by setting the negative state, so the widget already has a symbol and a word before its
// owner first calls set().
Indicator::Indicator(std::string positive, std::string negative, QWidget* parent)
    : QWidget(parent), positive_(std::move(positive)), negative_(std::move(negative)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(3);
  symbol_ = new QLabel(this);
  word_ = new QLabel(this);
  layout->addWidget(symbol_);
  layout->addWidget(word_);
  set(false);
}

void Indicator::set(bool on) {
  on_ = on;
  // One colour is used for both symbol and word, so the two cannot disagree.
  const QColor colour = qColor(on ? statusGreen() : statusRed());
  symbol_->setPixmap(symbolPixmap(on ? "checkmark.circle.fill" : "xmark.circle", colour, 14));
  word_->setText(QString::fromStdString(on ? positive_ : negative_));
  word_->setStyleSheet(QString("color: %1;").arg(colour.name()));
}

QWidget* assetImage(const std::string& name, qreal width, qreal height) {
  auto* image = new AssetImage(name);
  image->setObjectName(QString::fromStdString(name));
  // Layouts cannot stretch the picture, and fractional sizes are rounded to the nearest pixel.
  image->setFixedSize(qRound(width), qRound(height));
  return image;
}

}  // namespace tarvix::views
