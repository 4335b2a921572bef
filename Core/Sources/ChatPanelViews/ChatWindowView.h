// The chat panel's views: `ChatWindowView`, the window's content (an Xcode-like frame of radius 10
// around the 28-point strip, a divider and the chat page, or nothing without a provider), with
// `ChatTitleBar` over the strip's right end holding the pin, a `TrafficLightButton`. A press in the
// window's top band drags the window. Main thread only.
#pragma once

#include "ChatPanel/ChatWebView.h"
#include "ChatPanel/ChatWindowViewModel.h"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace tarvix {

class TrafficLightButton final : public QAbstractButton {
 public:
  static constexpr int diameter = 12;
  TrafficLightButton(QColor color, std::function<void()> action, QWidget* parent = nullptr);

  bool isHovering = false;
  bool isActive = false;
  QColor color;

  /// `color` while the window is key and the button active, else the separator colour.
  QColor fillColor(bool windowIsKey) const;
  /// The pin symbol shows while the pointer is over the title bar.
  bool showsIcon() const { return isHovering; }
  static QColor separatorColor();

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override { return {diameter, diameter}; }
};

class ChatTitleBar final : public QWidget {
 public:
  static constexpr int width = 30;
  static constexpr int height = 40;
  ChatTitleBar(std::shared_ptr<ChatWindowViewModel> viewModel, QWidget* parent = nullptr);

  TrafficLightButton* pin() const { return pin_; }
  bool isHovering() const { return pin_->isHovering; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setHovering(bool hovering);
  std::shared_ptr<ChatWindowViewModel> viewModel_;
  TrafficLightButton* pin_;
  Subscription detached_;
};

class ChatWindowView final : public QWidget {
 public:
  static constexpr int stripHeight = 28;
  static constexpr double cornerRadius = 10;
  /// The page's web view and the Qt widget of a web view it made; without them the panel has no page.
  struct Page {
    std::shared_ptr<WebViewFactory> factory;
    std::function<QWidget*(const WebView&)> widgetOf;
  };

  ChatWindowView(std::shared_ptr<ChatWindowViewModel> viewModel, Page page, QWidget* parent = nullptr);

  /// The strip, the divider and the page while a provider is set; none without one.
  QWidget* strip() const { return strip_; }
  QWidget* pageWidget() const { return pageWidget_; }
  const std::shared_ptr<ChatWebView>& chatWebView() const { return chatWebView_; }
  ChatTitleBar* titleBar() const { return titleBar_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild(const std::shared_ptr<ChatWebProvider>& chat);
  void applyScheme(ColorScheme scheme);

  std::shared_ptr<ChatWindowViewModel> viewModel_;
  Page page_;
  QWidget* stack_;
  QVBoxLayout* stackLayout_;
  QWidget* strip_ = nullptr;
  QWidget* divider_ = nullptr;
  QWidget* pageWidget_ = nullptr;
  ChatTitleBar* titleBar_;
  std::shared_ptr<ChatWebProvider> shown_;
  std::shared_ptr<ChatWebView> chatWebView_;
  std::shared_ptr<WebView> webView_;
  Subscription chat_;
  Subscription scheme_;
};

}  // namespace tarvix
