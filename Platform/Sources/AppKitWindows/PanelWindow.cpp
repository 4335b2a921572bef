// The Qt window behind `PanelWindow`, and the restacking of the process's panel windows by level.
#include "AppKitWindows/PanelWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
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

}  // namespace

// Tells the delegate of moves, sizes and full-screen changes the window system reports.
class PanelWidget final : public QWidget {
 public:
  PanelWidget(PanelWindow& owner) : owner_(owner) {}
  WindowDelegate* delegate = nullptr;

 protected:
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
  panelWindows().push_back(this);
}

PanelWindow::~PanelWindow() {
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
  auto* layout = state_->widget->layout();
  if (state_->content) {
    layout->removeWidget(state_->content);
    delete state_->content;
  }
  state_->content = view;
  if (view) layout->addWidget(view);
}

CGRect PanelWindow::frame() const {
  return state_->frame;
}

void PanelWindow::setFrame(const CGRect& frame, bool, bool animate) {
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
  return state_->alpha;
}

void PanelWindow::setAlphaValue(double alpha) {
  if (std::isnan(alpha)) return;
  state_->alpha = std::clamp(alpha, 0.0, 1.0);
  state_->widget->setWindowOpacity(state_->alpha);
}

int PanelWindow::level() const {
  return state_->level;
}

void PanelWindow::setLevel(int level) {
  state_->level = level;
  state_->applyFlags();
  if (isVisible()) orderFront();
}

bool PanelWindow::ignoresMouseEvents() const {
  return state_->ignoresMouse;
}

void PanelWindow::setIgnoresMouseEvents(bool ignores) {
  state_->ignoresMouse = ignores;
  state_->applyFlags();
}

bool PanelWindow::hasShadow() const {
  return state_->hasShadow;
}

void PanelWindow::setHasShadow(bool hasShadow) {
  state_->hasShadow = hasShadow;
  state_->applyFlags();
}

CollectionBehavior PanelWindow::collectionBehavior() const {
  return state_->behavior;
}
void PanelWindow::setCollectionBehavior(CollectionBehavior behavior) {
  state_->behavior = behavior;
}
bool PanelWindow::canBecomeKey() const {
  return state_->options.canBecomeKey;
}
bool PanelWindow::canBecomeMain() const {
  return state_->options.canBecomeMain;
}
bool PanelWindow::isKeyWindow() const {
  return state_->options.canBecomeKey && state_->widget->isActiveWindow();
}
bool PanelWindow::isMainWindow() const {
  return state_->options.canBecomeMain && state_->widget->isActiveWindow();
}
bool PanelWindow::isVisible() const {
  return state_->widget->isVisible();
}

void PanelWindow::orderFront() {
  auto* widget = state_->widget.get();
  if (!widget->isVisible()) {
    widget->setGeometry(toQt(state_->frame));
    widget->show();
  }
  // This window goes on top of its level: raise it, then every visible window of a higher level,
  // lowest first.
  widget->raise();
  std::vector<PanelWindow*> higher;
  for (auto* window : panelWindows()) {
    if (window != this && window->isVisible() && window->level() > state_->level) higher.push_back(window);
  }
  std::stable_sort(higher.begin(), higher.end(), [](auto* a, auto* b) { return a->level() < b->level(); });
  for (auto* window : higher) window->widget()->raise();
}

void PanelWindow::makeKeyAndOrderFront() {
  orderFront();
  if (state_->options.canBecomeKey) state_->widget->activateWindow();
}

void PanelWindow::orderOut() {
  state_->widget->hide();
}

bool PanelWindow::isFullScreen() const {
  return state_->fullScreen;
}

void PanelWindow::toggleFullScreen() {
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
  state_->widget->delegate = delegate;
}

}  // namespace tarvix
