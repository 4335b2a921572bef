// The chat panel's views drawn offscreen: the pin's colour and symbol, the panel with and without a
// provider, the outlines of its Xcode-like frame.
#include "ChatPanelViews/ChatWindowView.h"
#include "ChatPanelViews/XcodeLikeFrame.h"
#include "QtTesting/QtTestApplication.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <QEnterEvent>
#include <QLabel>

#include <filesystem>

namespace tarvix {
namespace {

// Checks the chat panel's views by asking them for their state; the one saved picture is not
// compared with anything. The view tests change the shared view model or click the pin, run the
// clock's due work and only then read the view, because the views follow the model through queued
// work. The frame's test needs neither model nor clock.
class ChatPanelViewsTest : public XcodeTestCase {
 protected:
  std::shared_ptr<ChatWindowViewModel> viewModel =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::light);
};

TEST_F(ChatPanelViewsTest, ThePinIsCyanOnlyWhileDetachedInTheKeyWindow) {
  TrafficLightButton pin(QColor(50, 173, 230), {});
  const struct {
    bool detached;
    bool key;
    bool cyan;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  // The button takes detachment from isActive and the key state as an argument; either one alone
  // leaves the separator colour.
  for (const auto& item : cases) {
    pin.isActive = item.detached;
    EXPECT_EQ(pin.fillColor(item.key),
              item.cyan ? QColor(50, 173, 230) : TrafficLightButton::separatorColor())
        << item.detached << item.key;
  }
}

TEST_F(ChatPanelViewsTest, TheTitleBarFollowsDetachedAndShowsThePinOnlyWhileHovered) {
  ChatTitleBar bar(viewModel);
  clock->runDue();
  EXPECT_FALSE(bar.pin()->isActive);
  EXPECT_FALSE(bar.pin()->showsIcon());
  bar.pin()->click();
  clock->runDue();
  EXPECT_TRUE(viewModel->isDetached().get());
  EXPECT_TRUE(bar.pin()->isActive);
  EXPECT_EQ(bar.pin()->focusPolicy(), Qt::NoFocus);
  // Hover is faked by sending the event straight to the bar, so no real pointer is needed; the bar
  // passes the state on to its pin.
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(&bar, &enter);
  EXPECT_TRUE(bar.pin()->showsIcon());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&bar, &leave);
  EXPECT_FALSE(bar.pin()->showsIcon());
}

TEST_F(ChatPanelViewsTest, WithoutAProviderThePanelIsTheEmptyFrame) {
  ChatWindowView view(viewModel, {});
  clock->runDue();
  EXPECT_EQ(view.strip(), nullptr);
  viewModel->chat().set(std::make_shared<ChatWebProvider>());
  clock->runDue();
  ASSERT_NE(view.strip(), nullptr);
  EXPECT_EQ(view.strip()->height(), ChatWindowView::stripHeight);
  viewModel->chat().set(nullptr);
  clock->runDue();
  EXPECT_EQ(view.strip(), nullptr);
}

TEST(XcodeLikeFrameTest, TheInnerOutlineIsOnePointTighterAndNeverNegative) {
  QLabel content("content");
  XcodeLikeFrame frame(&content, 0.5);
  // One point less than 0.5 would be -0.5, so the inner radius stops at 0, while the radius of 10
  // below gives 9.
  EXPECT_EQ(frame.outerOutlineRadius(), 0.5);
  EXPECT_EQ(frame.innerOutlineRadius(), 0);
  auto* chat = new QLabel("chat");
  XcodeLikeFrame rounded(chat, 10);
  EXPECT_EQ(rounded.innerOutlineRadius(), 9);
  rounded.resize(200, 120);
  // A picture for a person to look at.
  const auto picture = std::filesystem::current_path() / "xcode-like-frame.png";
  EXPECT_TRUE(rounded.grab().save(QString::fromStdString(picture.string()))) << picture;
  // A Qt parent deletes its children, and the frame is destroyed before this stack label, so the
  // label must leave it first.
  content.setParent(nullptr);
}

}  // namespace
}  // namespace tarvix
