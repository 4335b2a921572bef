// The parts of the code block, each a small widget that paints itself: a line of code, the first
// row's coloured background, the badge, the key caps and the hint. Private to the code block and its
// tests.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace tarvix {

/// One line of code, verbatim, in the text colour.
class CodeLineView final : public QWidget {
 public:
  CodeLineView(const QString& text, const QFont& font, const QColor& color, double minimumHeight,
               QWidget* parent = nullptr);
  void set(const QString& text, const QFont& font, const QColor& color, double minimumHeight);
  const QString& text() const { return text_; }
  const QColor& color() const { return color_; }
  double textWidth() const { return width_; }
  QSize sizeHint() const override;
  /// As large as the hint: a line is never squeezed, the scroll container scrolls instead.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  QColor color_;
  double minimumHeight_ = 0;
  double width_ = 0;
};

/// The first row's content, with the half capsule (several lines) or the rectangle (one line) behind it.
class FirstRowContent final : public QWidget {
 public:
  explicit FirstRowContent(QWidget* parent) : QWidget(parent) {}
  void setBackground(const QColor& color, bool halfCapsule);
  bool drawsHalfCapsule() const { return halfCapsule_; }
  const QColor& background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_;
  bool halfCapsule_ = false;
};

/// The badge at the end of a multi-line suggestion's first row: the app's mark and the Option symbol
/// on a capsule of the foreground colour (0.1 while expanded, 0.2 while folded).
class BadgeView final : public QWidget {
 public:
  explicit BadgeView(QWidget* parent) : QWidget(parent) { setObjectName("badge"); }
  void set(double lineHeight, const QColor& foreground, bool isExpanded);
  double capsuleOpacity() const { return isExpanded_ ? 0.1 : 0.2; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double lineHeight_ = 17;
  QColor foreground_;
  bool isExpanded_ = false;
};

/// A key cap: the Option symbol or a text ("tab") in an outline as tall as the font.
class KeyCap final : public QWidget {
 public:
  enum class Kind { option, text };
  KeyCap(Kind kind, QString text, const QFont& font, const QColor& foreground, QWidget* parent);
  Kind kind() const { return kind_; }
  const QString& text() const { return text_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
  QString text_;
  QFont font_;
  QColor foreground_;
  double fontHeight_;
};

/// The hint about the Option key, in a window of its own above the badge.
class HintPopover final : public QWidget {
 public:
  HintPopover();
  void set(bool isExpanded, const QFont& codeFont, const QColor& foreground);
  bool isExpandedHint() const { return isExpanded_; }
  /// The texts and caps in order: words as themselves, caps as "[option]" and "[tab]".
  QStringList parts() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  /// Where no compositing manager draws its transparent corners, it is cut to its rounded shape.
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void shape();

  bool isExpanded_ = false;
  bool built_ = false;
};

/// Draws the Option symbol (⌥) into `rect` in `color`.
void drawOptionSymbol(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace tarvix
