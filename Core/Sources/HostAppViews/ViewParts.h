// Small pieces the host app's views share: fonts by point size, dividers, the filled buttons, the
// status indicators and colours. Private to the module.
#pragma once

#include "HostApp/ServiceStateChecker.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <string>

namespace tarvix::views {

QFont systemFont(qreal points, bool bold = false);
QColor qColor(const StatusColor& color);
QWidget* divider(QWidget* parent = nullptr);
QLabel* text(const std::string& content, qreal points = 13, QWidget* parent = nullptr);
/// White text on a filled rectangle 25 points high and `width` wide; a symbol before the text when named.
QPushButton* filledButton(const std::string& title, int width, const QColor& fill,
                          const std::string& symbol = {});
/// A symbol and its word, green when `on`, red otherwise; `set` switches it.
class Indicator final : public QWidget {
 public:
  Indicator(std::string positive, std::string negative, QWidget* parent = nullptr);
  void set(bool on);
  bool isOn() const { return on_; }

 private:
  std::string positive_;
  std::string negative_;
  QLabel* symbol_;
  QLabel* word_;
  bool on_ = false;
};
/// A picture from the app's assets, stretched into its frame.
QWidget* assetImage(const std::string& name, qreal width, qreal height);

}  // namespace tarvix::views
