// Panel windows and the window manager's desktops on a real X display (X11Testing/XDisplay.h): a
// window that joins all spaces stays on the screen when the desktop changes, whether it joined
// before it was shown or while it was shown; a window that does not stays on the desktop it was
// shown on, as the editor does.
#include "AppKitWindows/PanelWindow.h"
#include "X11Testing/XDisplay.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <QWidget>

#include <memory>

namespace tarvix {
namespace {

using testing::EditorPicture;
using testing::settleUntil;
using testing::XDisplay;

class X11DesktopTest : public ::testing::Test {
 protected:
  X11DesktopTest() {
    editor.setWindowTitle("Editor");
    editor.setGeometry(40, 40, 900, 600);
    editor.show();
    EXPECT_TRUE(settleUntil([&] { return mapped(editor); }));
    first = XDisplay::server().currentDesktop().value_or(0);
  }

  ~X11DesktopTest() override {
    XDisplay::server().switchToDesktop(first);
    settleUntil([&] { return XDisplay::server().currentDesktop() == first; });
  }

  static bool mapped(QWidget& widget) { return XDisplay::server().isMapped(xcb_window_t(widget.winId())); }

  // An opaque square card at (x, 100) on the screen.
  static std::unique_ptr<PanelWindow> card(double x, CollectionBehavior behavior) {
    auto window = std::make_unique<PanelWindow>();
    auto* view = new QWidget();
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, QColor(200, 30, 30));
    view->setPalette(palette);
    window->setContentView(view);
    window->setLevel(WindowLevel::floating);
    window->setCollectionBehavior(behavior);
    window->setFrame(CGRect{{x, double(XDisplay::screenHeight - 100 - 80)}, {80, 80}});
    return window;
  }

  void switchDesktop() {
    const std::uint32_t other = first == 0 ? 1 : 0;
    XDisplay::server().switchToDesktop(other);
    ASSERT_TRUE(settleUntil([&] { return XDisplay::server().currentDesktop() == other && !mapped(editor); }))
        << "the window manager keeps desktops and hides the editor's";
  }

  EditorPicture editor;
  std::uint32_t first = 0;
};

TEST_F(X11DesktopTest, AWindowThatJoinsAllSpacesStaysOnTheScreenWhenTheDesktopChanges) {
  auto everywhere = card(100, CollectionBehavior::canJoinAllSpaces | CollectionBehavior::stationary);
  auto here = card(300, CollectionBehavior::none);
  auto joinsLater = card(500, CollectionBehavior::none);
  everywhere->orderFront();
  here->orderFront();
  joinsLater->orderFront();
  ASSERT_TRUE(settleUntil([&] {
    return mapped(*everywhere->widget()) && mapped(*here->widget()) && mapped(*joinsLater->widget());
  }));
  joinsLater->setCollectionBehavior(CollectionBehavior::canJoinAllSpaces);

  switchDesktop();
  EXPECT_TRUE(settleUntil([&] {
    return mapped(*everywhere->widget()) && mapped(*joinsLater->widget()) && !mapped(*here->widget());
  })) << "joined all: "
      << mapped(*everywhere->widget()) << ", joined while shown: " << mapped(*joinsLater->widget())
      << ", on its own desktop only: " << !mapped(*here->widget());
  const QImage screen = XDisplay::grabScreen();
  EXPECT_EQ(QColor(screen.pixel(140, 140)), QColor(200, 30, 30)) << "what a person sees of the card";
  EXPECT_EQ(QColor(screen.pixel(540, 140)), QColor(200, 30, 30));

  // Hidden at alpha 0 and shown again on the other desktop: still on every desktop.
  everywhere->setAlphaValue(0);
  ASSERT_TRUE(settleUntil([&] { return !mapped(*everywhere->widget()); }));
  everywhere->setAlphaValue(1);
  XDisplay::server().switchToDesktop(first);
  EXPECT_TRUE(settleUntil([&] {
    return XDisplay::server().currentDesktop() == first && mapped(editor) && mapped(*everywhere->widget()) &&
           mapped(*here->widget());
  }));
}

}  // namespace
}  // namespace tarvix
