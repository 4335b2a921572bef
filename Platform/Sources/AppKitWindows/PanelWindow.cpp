// The Qt window behind `PanelWindow`, the restacking of the process's panel windows by level and
// order, and what keeps a window honest on a screen that no compositing manager draws.
#include "AppKitWindows/PanelWindow.h"

#include "AppKitWindows/ScreenCompositing.h"
#include "AppKitWindows/X11Desktops.h"
#include "Concurrency/ExecutorCheck.h"

#include <QBitmap>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

double primaryScreenHeight() {
  auto* primary = QGuiApplication::primaryScreen();
  return primary ? primary->geometry().height() : 0;
}

QRect toQt(const CGRect& frame) {
  double top = primaryScreenHeight() - frame.maxY();
  return QRect(int(std::lround(frame.origin.x)), int(std::lround(top)), int(std::lround(frame.size.width)),
               int(std::lround(frame.size.height)));
}

std::vector<PanelWindow*>& panelWindows() {
  static std::vector<PanelWindow*> windows;
  return windows;
}

// Each order-front takes the next number: among windows of one level, the higher number is above.
std::uint64_t nextOrder() {
  static std::uint64_t order = 0;
  return ++order;
}

// Whether `a` belongs above `b`, each given as (level, order): a higher level, or the same level
// ordered front later.
bool stacksAbove(std::pair<int, std::uint64_t> a, std::pair<int, std::uint64_t> b) {
  return a > b;
}

// A region that shows nothing of the window: an empty region would mean "no shape", all of it.
const QRegion& nothingShown() {
  static const QRegion region(-1, -1, 1, 1);
  return region;
}

}  // namespace

QImage renderedChildren(QWidget& widget) {
  const qreal ratio = widget.devicePixelRatioF();
  QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  // The children, each at its place: rendering the window itself would be cut by the shape it has.
  {
    QPainter painter(&image);
    for (auto* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isVisibleTo(&widget) || child->isWindow()) continue;
      child->render(&painter, child->pos(), QRegion(), QWidget::DrawChildren);
    }
  }
  return image;
}

QRegion paintedRegion(QWidget& widget) {
  const QImage image = renderedChildren(widget);
  if (image.isNull()) return {};
  const qreal ratio = image.devicePixelRatio();
  // At least half covered counts as painted; fainter edges and glows are left to what lies beneath.
  QRegion region(QBitmap::fromImage(image.createAlphaMask(Qt::ThresholdAlphaDither | Qt::MonoOnly)));
  if (ratio == 1) return region;
  QRegion scaled;
  for (const QRect& rect : region) {
    scaled += QRectF(rect.x() / ratio, rect.y() / ratio, rect.width() / ratio, rect.height() / ratio)
                  .toAlignedRect();
  }
  return scaled;
}

// Tells the delegate of moves, sizes and full-screen changes the window system reports, and, when no
// compositing manager runs, shapes the window to what it is about to paint.
class PanelWidget final : public QWidget {
 public:
  PanelWidget(PanelWindow& owner) : owner_(owner) {}
  WindowDelegate* delegate = nullptr;
  bool shapedToContent = false;

  // The shape follows the content: taken before each repaint reaches the screen, so that a grown
  // card is never cut and a shrunk one leaves no stale pixels.
  void updateShape() {
    if (!shapedToContent || shaping_) return;
    shaping_ = true;
    QRegion region = paintedRegion(*this);
    if (region.isEmpty()) region = nothingShown();
    if (region != mask()) setMask(region);
    shaping_ = false;
  }

  bool joinsAllSpaces() const {
    return contains(owner_.collectionBehavior(), CollectionBehavior::canJoinAllSpaces);
  }

  void stopShaping() {
    shapedToContent = false;
    if (!mask().isEmpty()) clearMask();
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::UpdateRequest:
      case QEvent::LayoutRequest:
      case QEvent::Show:
        updateShape();
        // Before the window is mapped, each time: the window manager reads the window's desktops as
        // it maps it and forgets them when it is withdrawn.
        if (event->type() == QEvent::Show && joinsAllSpaces()) placeOnDesktops(*this, true);
        break;
      default:
        break;
    }
    return QWidget::event(event);
  }

  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    if (delegate) delegate->windowDidMove(owner_);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (delegate) delegate->windowDidResize(owner_);
  }

 private:
  PanelWindow& owner_;
  bool shaping_ = false;
};

struct PanelWindow::State {
  Options options;
  std::unique_ptr<PanelWidget> widget;
  QWidget* content = nullptr;
  CGRect frame;
  double alpha = 1;
  int level = WindowLevel::normal;
  bool ignoresMouse = false;
  bool hasShadow = true;
  CollectionBehavior behavior = CollectionBehavior::none;
  bool fullScreen = false;
  QPropertyAnimation* animation = nullptr;
  // Ordered in by the caller; the Qt window is shown only while this holds and the alpha is above 0.
  bool ordered = false;
  std::uint64_t order = 0;
  int compositingObserver = -1;

  bool shouldShow() const { return ordered && alpha > 0; }

  Qt::WindowFlags flags() const {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint;
    if (!options.canBecomeKey) flags |= Qt::WindowDoesNotAcceptFocus;
    if (level > WindowLevel::normal) flags |= Qt::WindowStaysOnTopHint;
    if (ignoresMouse) flags |= Qt::WindowTransparentForInput;
    if (!hasShadow) flags |= Qt::NoDropShadowWindowHint;
    return flags;
  }

  // Qt hides a window whose flags change; show it again where it was.
  void applyFlags() {
    auto wanted = flags();
    if (widget->windowFlags() == wanted) return;
    bool visible = widget->isVisible();
    widget->setWindowFlags(wanted);
    if (!visible) return;
    widget->setGeometry(toQt(frame));
    widget->show();
  }

  void followCompositing(bool active) {
    if (active) {
      widget->stopShaping();
      return;
    }
    widget->shapedToContent = true;
    widget->updateShape();
  }
};

PanelWindow::PanelWindow(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->widget = std::make_unique<PanelWidget>(*this);
  auto* widget = state_->widget.get();
  widget->setAttribute(Qt::WA_TranslucentBackground);
  widget->setAttribute(Qt::WA_ShowWithoutActivating, !options.canBecomeKey);
  widget->setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
  widget->setWindowFlags(state_->flags());
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto& compositing = ScreenCompositing::shared();
  state_->compositingObserver =
      compositing.addObserver([state = state_.get()](bool active) { state->followCompositing(active); });
  state_->followCompositing(compositing.isActive());
  panelWindows().push_back(this);
}

PanelWindow::~PanelWindow() {
  ScreenCompositing::shared().removeObserver(state_->compositingObserver);
  std::erase(panelWindows(), this);
  state_->widget->delegate = nullptr;
}

QWidget* PanelWindow::widget() const {
  return state_->widget.get();
}
QWidget* PanelWindow::contentView() const {
  return state_->content;
}

void PanelWindow::setContentView(QWidget* view) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto* layout = state_->widget->layout();
  if (state_->content) {
    layout->removeWidget(state_->content);
    delete state_->content;
  }
  state_->content = view;
  if (view) layout->addWidget(view);
}

CGRect PanelWindow::frame() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->frame;
}

void PanelWindow::setFrame(const CGRect& frame, bool, bool animate) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!isUsableFrame(frame)) return;
  state_->frame = frame;
  auto target = toQt(frame);
  auto* widget = state_->widget.get();
  if (state_->animation) state_->animation->stop();
  if (!animate || !widget->isVisible()) {
    widget->setGeometry(target);
    return;
  }
  if (!state_->animation) state_->animation = new QPropertyAnimation(widget, "geometry", widget);
  state_->animation->setDuration(200);
  state_->animation->setEasingCurve(QEasingCurve::InOutQuad);
  state_->animation->setStartValue(widget->geometry());
  state_->animation->setEndValue(target);
  state_->animation->start();
}

double PanelWindow::alphaValue() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->alpha;
}

void PanelWindow::setAlphaValue(double alpha) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (std::isnan(alpha)) return;
  const bool wasShown = state_->shouldShow();
  state_->alpha = std::clamp(alpha, 0.0, 1.0);
  if (state_->alpha > 0) state_->widget->setWindowOpacity(state_->alpha);
  if (wasShown == state_->shouldShow()) return;
  // At 0 the window leaves the screen, so that it neither shows (a compositing manager may not run to
  // honour the opacity) nor takes the mouse; it keeps its frame, level and order and comes back so.
  if (state_->shouldShow()) {
    showInPlace();
  } else {
    state_->widget->hide();
  }
}

int PanelWindow::level() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->level;
}

void PanelWindow::setLevel(int level) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->level = level;
  state_->applyFlags();
  if (isVisible()) orderFront();
}

bool PanelWindow::ignoresMouseEvents() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->ignoresMouse;
}

void PanelWindow::setIgnoresMouseEvents(bool ignores) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->ignoresMouse = ignores;
  state_->applyFlags();
}

bool PanelWindow::hasShadow() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->hasShadow;
}

void PanelWindow::setHasShadow(bool hasShadow) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->hasShadow = hasShadow;
  state_->applyFlags();
}

CollectionBehavior PanelWindow::collectionBehavior() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->behavior;
}
void PanelWindow::setCollectionBehavior(CollectionBehavior behavior) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  const bool joinedAll = contains(state_->behavior, CollectionBehavior::canJoinAllSpaces);
  state_->behavior = behavior;
  const bool joinsAll = contains(behavior, CollectionBehavior::canJoinAllSpaces);
  if (joinsAll != joinedAll && state_->widget->testAttribute(Qt::WA_WState_Created)) {
    placeOnDesktops(*state_->widget, joinsAll);
  }
}
bool PanelWindow::canBecomeKey() const {
  return state_->options.canBecomeKey;
}
bool PanelWindow::canBecomeMain() const {
  return state_->options.canBecomeMain;
}
bool PanelWindow::isKeyWindow() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->options.canBecomeKey && state_->widget->isActiveWindow();
}
bool PanelWindow::isMainWindow() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->options.canBecomeMain && state_->widget->isActiveWindow();
}
bool PanelWindow::isVisible() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->ordered;
}

void PanelWindow::orderFront() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->ordered = true;
  state_->order = nextOrder();
  if (state_->shouldShow()) showInPlace();
}

std::vector<PanelWindow*> PanelWindow::onScreenBottomToTop() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  std::vector<PanelWindow*> shown;
  for (auto* window : panelWindows()) {
    if (window->state_->widget->isVisible()) shown.push_back(window);
  }
  std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) {
    return stacksAbove({b->state_->level, b->state_->order}, {a->state_->level, a->state_->order});
  });
  return shown;
}

// Shows the Qt window at the frame and restacks: this window, then every shown window that belongs
// above it, lowest first.
void PanelWindow::showInPlace() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto* widget = state_->widget.get();
  if (!widget->isVisible()) {
    widget->setGeometry(toQt(state_->frame));
    widget->show();
  }
  widget->raise();
  const std::pair<int, std::uint64_t> self{state_->level, state_->order};
  for (auto* window : onScreenBottomToTop()) {
    if (stacksAbove({window->state_->level, window->state_->order}, self)) window->widget()->raise();
  }
}

void PanelWindow::makeKeyAndOrderFront() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  orderFront();
  if (state_->options.canBecomeKey) state_->widget->activateWindow();
}

void PanelWindow::orderOut() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->ordered = false;
  state_->widget->hide();
}

bool PanelWindow::isFullScreen() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return state_->fullScreen;
}

void PanelWindow::toggleFullScreen() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  auto* delegate = state_->widget->delegate;
  bool entering = !state_->fullScreen;
  if (delegate)
    entering ? delegate->windowWillEnterFullScreen(*this) : delegate->windowWillExitFullScreen(*this);
  state_->fullScreen = entering;
  if (entering) {
    state_->widget->showFullScreen();
  } else {
    state_->widget->showNormal();
    state_->widget->setGeometry(toQt(state_->frame));
  }
  if (delegate)
    entering ? delegate->windowDidEnterFullScreen(*this) : delegate->windowDidExitFullScreen(*this);
}

void PanelWindow::setDelegate(WindowDelegate* delegate) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  state_->widget->delegate = delegate;
}

}  // namespace tarvix
