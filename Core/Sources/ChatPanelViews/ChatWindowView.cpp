/*
 * Builds the panel's widgets and keeps them in step with the view model through subscriptions
 * delivered on the main executor. A change of provider makes ChatWindowView tear down and rebuild
 * the strip, the divider and the page, while a change of colour scheme just repaints the first
 * two. The title bar lies outside the layout, so it is moved on every resize and raised again
 * after a rebuild. Clicks on the pin go to the view model, and the pin's look changes when the
 * detached state comes back.
 */
#include "ChatPanelViews/ChatWindowView.h"

#include "ChatPanel/ChatPanelWindow.h"
#include "ChatPanelViews/XcodeLikeFrame.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

namespace tarvix {

// MARK: The pin

TrafficLightButton::TrafficLightButton(QColor fill, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), color(std::move(fill)) {
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(diameter, diameter);
  setCursor(Qt::ArrowCursor);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QColor TrafficLightButton::separatorColor() {
  return QColor(0, 0, 0, 26);
}

QColor TrafficLightButton::fillColor(bool windowIsKey) const {
  return windowIsKey && isActive ? color : separatorColor();
}

void TrafficLightButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset of 0.25 plus half of the 0.5 pen puts the outline's outer edge exactly on the
  // 12-point widget, so nothing is clipped.
  const QRectF circle(0.25, 0.25, diameter - 0.5, diameter - 0.5);
  painter.setPen(QPen(QColor(0, 0, 0, 51), 0.5));
  painter.setBrush(fillColor(window() && window()->isActiveWindow()));
  painter.drawEllipse(circle);
  if (!showsIcon()) return;
  // The pin: a head and a needle in black at half opacity, half a point low.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 128));
  // With a diameter of 12 the centre is (6, 6.5). The head spans y 3.5 to 7 and the needle 6.5 to
  // 9, so the two overlap and leave no gap.
  const QPointF centre(diameter / 2.0, diameter / 2.0 + 0.5);
  painter.drawEllipse(QRectF(centre.x() - 2, centre.y() - 3, 4, 3.5));
  painter.drawRect(QRectF(centre.x() - 0.5, centre.y(), 1, 2.5));
}

// MARK: The title bar

ChatTitleBar::ChatTitleBar(std::shared_ptr<ChatWindowViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
  setFixedSize(width, height);
  std::weak_ptr<ChatWindowViewModel> weak = viewModel_;
  // The pin has no parent yet; adding it to the row below makes it a child of the title bar, which
  // then deletes it.
  pin_ = new TrafficLightButton(QColor(50, 173, 230), [weak] {
    if (auto model = weak.lock()) model->toggleDetached();
  });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 8, 0);
  row->setSpacing(8);
  row->addWidget(pin_, 0, Qt::AlignCenter);
  // The callback arrives through the executor and may run after the widget is gone, so it checks a
  // guarded pointer first.
  QPointer<ChatTitleBar> self(this);
  detached_ = viewModel_->isDetached().subscribe(MainExecutor::shared(), [self](bool detached) {
    if (!self) return;
    self->pin_->isActive = detached;
    self->pin_->update();
  });
}

void ChatTitleBar::setHovering(bool hovering) {
  // showsIcon() reads this flag during painting, so the symbol changes only with the repaint that
  // follows.
  pin_->isHovering = hovering;
  pin_->update();
}

// Moving from the bar onto the pin, its child, sends the bar no leave event, so the symbol stays
// visible while the pointer is on the pin.
void ChatTitleBar::enterEvent(QEnterEvent*) {
  setHovering(true);
}
void ChatTitleBar::leaveEvent(QEvent*) {
  setHovering(false);
}

// MARK: The window's content

ChatWindowView::ChatWindowView(std::shared_ptr<ChatWindowViewModel> viewModel, Page page, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)), page_(std::move(page)) {
  stack_ = new QWidget;
  stackLayout_ = new QVBoxLayout(stack_);
  stackLayout_->setContentsMargins(0, 0, 0, 0);
  stackLayout_->setSpacing(0);
  auto* frame = new XcodeLikeFrame(stack_, cornerRadius, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);
  // Created as a direct child and not added to the layout, so that it can overlap the frame. Its
  // place comes from resizeEvent.
  titleBar_ = new ChatTitleBar(viewModel_, this);
  titleBar_->raise();
  QPointer<ChatWindowView> self(this);
  chat_ = viewModel_->chat().subscribe(MainExecutor::shared(),
                                       [self](const std::shared_ptr<ChatWebProvider>& chat) {
                                         if (self) self->rebuild(chat);
                                       });
  scheme_ = viewModel_->colorScheme().subscribe(MainExecutor::shared(), [self](ColorScheme scheme) {
    if (self) self->applyScheme(scheme);
  });
}

void ChatWindowView::rebuild(const std::shared_ptr<ChatWebProvider>& chat) {
  // An unchanged provider keeps the loaded page. This also covers a first null value, as nothing
  // is shown at the start.
  if (chat == shown_) return;
  shown_ = chat;
  for (QWidget* part : {strip_, divider_}) delete part;
  // The page widget was obtained from the web view through widgetOf, so it is detached and not
  // deleted, and this happens before the web view is let go.
  if (pageWidget_) pageWidget_->setParent(nullptr);
  // applyScheme and the accessors read these pointers, so they must not keep pointing at deleted
  // widgets when there is no new provider.
  strip_ = divider_ = pageWidget_ = nullptr;
  chatWebView_.reset();
  webView_.reset();
  if (!chat) return;
  strip_ = new QWidget;
  strip_->setObjectName("chatStrip");
  strip_->setFixedHeight(stripHeight);
  strip_->setAutoFillBackground(true);
  divider_ = new QWidget;
  divider_->setObjectName("chatDivider");
  divider_->setFixedHeight(1);
  divider_->setAutoFillBackground(true);
  stackLayout_->addWidget(strip_);
  stackLayout_->addWidget(divider_);
  if (page_.factory && page_.widgetOf) {
    chatWebView_ = std::make_shared<ChatWebView>(viewModel_, chat, page_.factory);
    webView_ = chatWebView_->makeView();
    if (webView_) pageWidget_ = page_.widgetOf(*webView_);
  }
  if (pageWidget_) {
    stackLayout_->addWidget(pageWidget_, 1);
  } else {
    stackLayout_->addStretch(1);
  }
  // The new strip and divider still have default palettes, so the current scheme is applied now
  // and not at its next change.
  applyScheme(viewModel_->colorScheme().get());
  titleBar_->raise();
}

void ChatWindowView::applyScheme(ColorScheme scheme) {
  const bool dark = scheme == ColorScheme::dark;
  for (QWidget* part : {strip_, divider_}) {
    if (!part) continue;
    QPalette palette = part->palette();
    const QColor fill = part == strip_ ? (dark ? QColor(40, 40, 42, 235) : QColor(246, 246, 246, 235))
                                       : (dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26));
    // With autoFillBackground set, Qt fills these widgets from the Window role, so this entry is
    // the one that colours them.
    palette.setColor(QPalette::Window, fill);
    part->setPalette(palette);
  }
}

void ChatWindowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps the bar at the right edge: a width of 400 puts its 30 points at x 370.
  titleBar_->move(width() - ChatTitleBar::width, 0);
}

void ChatWindowView::mousePressEvent(QMouseEvent* event) {
  auto window = std::dynamic_pointer_cast<ChatPanelWindow>(viewModel_->chatWindow.lock());
  // Window coordinates have their origin at the bottom left.
  const auto position = event->position();
  // Qt counts y from the top, so in a view 600 high a press at y 10 becomes 590.
  const CGPoint location{position.x(), height() - position.y()};
  // The panel decides whether the press starts a drag. If it declines, or there is no panel or
  // native window, the press gets Qt's default handling.
  if (window && window->mouseDown(location) && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(event);
}

}  // namespace tarvix
