// What a person sees of a panel window on a real X display (XDisplay.h), grabbed from the screen,
// without a compositing manager and with one started and stopped while the windows stay open:
// beside what the content paints, every pixel is the editor's beneath it (never black, no line
// hidden); a window at alpha 0 shows nothing and comes back with its frame and its place in the
// order; a window ordered out leaves the editor as it was.
#include "AppKitWindows/PanelWindow.h"
#include "AppKitWindows/ScreenCompositing.h"
#include "X11Testing/XDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tarvix {
namespace {

using testing::EditorPicture;
using testing::settleFor;
using testing::settleUntil;
using testing::XDisplay;
using namespace std::chrono_literals;

// Where a frame lies on the root window (screen coordinates count y upwards from the bottom).
QRect onScreen(const CGRect& frame) {
  return QRect(int(frame.origin.x), int(XDisplay::screenHeight - frame.maxY()), int(frame.size.width),
               int(frame.size.height));
}

// A card the way the widget's panels draw one: a rounded, opaque body with a ghost line of text, a
// faint glow around it and a translucent strip, on a transparent window.
class CardView final : public QWidget {
 public:
  int cardWidth = 260;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(10, 10, cardWidth, 90);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawRoundedRect(card.adjusted(-6, -6, 6, 6), 12, 12);
    painter.setBrush(QColor(250, 250, 245));
    painter.drawRoundedRect(card, 8, 8);
    painter.setPen(QColor(140, 140, 140));
    painter.drawText(QPointF(card.left() + 4, card.top() + 16), "eter = Greeter(name: \"Tarvix\")");
    painter.fillRect(QRectF(card.left(), card.bottom() + 20, cardWidth, 12), QColor(20, 90, 200, 96));
  }
};

class X11ShapeTest : public ::testing::Test {
 protected:
  X11ShapeTest() {
    editor.setWindowTitle("Editor");
    editor.setGeometry(40, 40, 900, 600);
    editor.show();
    EXPECT_TRUE(settleUntil([&] { return XDisplay::server().isMapped(xcb_window_t(editor.winId())); }));
    settleFor(200ms);
  }

  ~X11ShapeTest() override {
    if (XDisplay::server().hasCompositingManager()) XDisplay::stopCompositingManager();
  }

  // A card whose ghost text starts at the editor's caret.
  std::unique_ptr<PanelWindow> card() {
    auto window = std::make_unique<PanelWindow>();
    view = new CardView();
    window->setContentView(view);
    window->setLevel(WindowLevel::floating);
    const QPoint caret = editor.mapToGlobal(EditorPicture::caret);
    // The text's base line sits 16 px into the card, which starts 10 px into the window.
    window->setFrame(CGRect{{double(caret.x() - 14), double(XDisplay::screenHeight - (caret.y() - 26) - 160)},
                            {320, 160}});
    return window;
  }

  QRect placementOf(PanelWindow& window) {
    return XDisplay::server().placement(xcb_window_t(window.widget()->winId())).value_or(QRect());
  }

  void expectShownOverEditor(PanelWindow& window, const QImage& beneath, bool blended) {
    EXPECT_EQ(testing::awaitShownOver(*window.widget(), beneath, blended), "");
  }
  void expectEditorAlone(const QRect& where, const QImage& beneath) {
    EXPECT_EQ(testing::awaitScreenIs(where, beneath), "");
  }

  EditorPicture editor;
  CardView* view = nullptr;
};

TEST_F(X11ShapeTest, WithoutACompositingManagerTheWindowIsShapedToWhatItPaints) {
  ASSERT_FALSE(XDisplay::server().hasCompositingManager());
  ASSERT_TRUE(settleUntil([] { return !ScreenCompositing::shared().isActive(); }));
  auto window = card();
  const QRect where = onScreen(window->frame());
  const QImage beneath = XDisplay::grabScreen();
  window->orderFront();
  expectShownOverEditor(*window, beneath, false);

  // The content grows: the shape follows before the wider card reaches the screen.
  view->cardWidth = 300;
  view->update();
  expectShownOverEditor(*window, beneath, false);
  view->cardWidth = 120;
  view->update();
  expectShownOverEditor(*window, beneath, false);

  // Esc: the card is ordered out and the editor shows as it was.
  window->orderOut();
  expectEditorAlone(where, beneath);
}

TEST_F(X11ShapeTest, AWindowAtAlphaZeroShowsNothingAndComesBackInItsPlace) {
  auto lower = card();
  auto upper = card();
  const QRect where = onScreen(lower->frame());
  const QImage beneath = XDisplay::grabScreen();
  lower->orderFront();
  upper->orderFront();
  ASSERT_TRUE(
      settleUntil([&] { return XDisplay::server().isMapped(xcb_window_t(upper->widget()->winId())); }));

  upper->setAlphaValue(0);
  lower->setAlphaValue(0);
  EXPECT_TRUE(upper->isVisible()) << "still ordered in";
  expectEditorAlone(where, beneath);
  EXPECT_FALSE(XDisplay::server().isMapped(xcb_window_t(upper->widget()->winId())))
      << "takes no input: off the screen";

  // The lower one comes back first and the upper one stays above it when it comes back.
  lower->setAlphaValue(1);
  upper->setAlphaValue(1);
  expectShownOverEditor(*upper, beneath, false);
  EXPECT_EQ(placementOf(*upper), where) << "the frame is kept";
  auto stack = XDisplay::server().stacking();
  auto index = [&](PanelWindow& window) {
    return std::find(stack.begin(), stack.end(), xcb_window_t(window.widget()->winId())) - stack.begin();
  };
  EXPECT_LT(index(*lower), index(*upper));
}

TEST_F(X11ShapeTest, ACompositingManagerStartedOrStoppedLaterIsFollowed) {
  auto window = card();
  const QRect where = onScreen(window->frame());
  const QImage beneath = XDisplay::grabScreen();
  window->orderFront();
  expectShownOverEditor(*window, beneath, false);

  XDisplay::startCompositingManager();
  ASSERT_TRUE(settleUntil([] { return ScreenCompositing::shared().isActive(); }));
  EXPECT_TRUE(window->widget()->mask().isEmpty()) << "no shape: the background is truly transparent";
  // The glow and the translucent strip now blend with the editor.
  expectShownOverEditor(*window, beneath, true);
  window->setAlphaValue(0);
  expectEditorAlone(where, beneath);
  window->setAlphaValue(1);
  expectShownOverEditor(*window, beneath, true);

  XDisplay::stopCompositingManager();
  ASSERT_TRUE(settleUntil([] { return !ScreenCompositing::shared().isActive(); }));
  expectShownOverEditor(*window, beneath, false);
  window->orderOut();
  expectEditorAlone(where, beneath);
}

}  // namespace
}  // namespace tarvix
