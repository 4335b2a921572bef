// The chat panel's window over a fake window: how it is set up, the drag band, the alpha and the
// mouse, and the close and minimise buttons that only call their closures.
#include "ChatPanel/ChatPanelWindow.h"

#include "AppKitWindowsTesting/FakeWindow.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

// Exercises the panel window without a real one: the fixture builds it over a FakeWindow and
// passes closures that append a word to one shared list, so a test can see which closure ran and
// in what order. State flows from the view model to the window through queued work, so tests that
// set the model run the clock before reading the alpha. Mouse presses and direct alpha changes
// take effect at once.
class ChatPanelWindowTest : public XcodeTestCase {
 protected:
  ChatPanelWindowTest() {
    // Made in the body, after the member initialisers have run, because it needs the view model
    // and the base window.
    window =
        ChatPanelWindow::make([this] { calls.push_back("minimize"); }, [this] { calls.push_back("close"); },
                              viewModel, base, [this] { calls.push_back("drag"); });
  }

  std::shared_ptr<ChatWindowViewModel> viewModel =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
  std::shared_ptr<FakeWindow> base = std::make_shared<FakeWindow>();
  std::shared_ptr<ChatPanelWindow> window;
  std::vector<std::string> calls;
};

TEST_F(ChatPanelWindowTest, IsMadeAsAVisibleFloatingPanelThatCanBecomeKeyAndMain) {
  EXPECT_EQ(window->frame(), (CGRect{{0, 0}, {450, 650}}));
  EXPECT_EQ(window->level(), 4);
  EXPECT_EQ(static_cast<std::uint32_t>(window->collectionBehavior()), 0x988u);
  EXPECT_EQ(ChatPanelWindow::styleMask, 0x800Fu);
  EXPECT_TRUE(window->hasShadow());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isOpaque());
  EXPECT_TRUE(window->canBecomeKey());
  EXPECT_TRUE(window->canBecomeMain());
  EXPECT_FALSE(window->isWindowHidden);
  EXPECT_FALSE(window->isPanelDisplayed);
}

// The window is 650 points high and y grows upwards, so the band runs from 610 to 650. Its edges
// do not count: y 611 drags but 610 and 650 do not, and neither do x 0 and x 450.
TEST_F(ChatPanelWindowTest, OnlyAPressInsideTheTopFortyPointsDragsTheWindow) {
  const struct {
    CGPoint location;
    bool drags;
  } cases[] = {
      {{200, 640}, true}, {{1, 611}, true},    {{449, 649.5}, true}, {{200, 610}, false},
      {{0, 640}, false},  {{450, 640}, false}, {{200, 650}, false},  {{200, 300}, false},
  };
  for (const auto& item : cases) {
    calls.clear();
    EXPECT_EQ(window->mouseDown(item.location), item.drags) << item.location.x << "," << item.location.y;
    EXPECT_EQ(calls, item.drags ? std::vector<std::string>{"drag"} : std::vector<std::string>{});
  }
}

TEST_F(ChatPanelWindowTest, TheAlphaFollowsDisplayedAndHiddenAndAnInvisibleWindowLetsTheMouseThrough) {
  const struct {
    bool hidden;
    bool displayed;
    double alpha;
  } cases[] = {{false, true, 1}, {true, true, 0}, {false, false, 0}, {true, false, 0}};
  for (const auto& item : cases) {
    window->isWindowHidden = item.hidden;
    // The opposite value goes first, so that the second set is a real change whatever the row
    // before left behind.
    viewModel->isPanelDisplayed().set(!item.displayed);
    clock->runDue();
    viewModel->isPanelDisplayed().set(item.displayed);
    clock->runDue();
    EXPECT_EQ(window->alphaValue(), item.alpha) << item.hidden << item.displayed;
    EXPECT_EQ(window->ignoresMouseEvents(), item.alpha == 0);
    EXPECT_EQ(window->isPanelDisplayed, item.displayed);
  }
  // The second 0 comes after 0.4, which shows that the window lets the mouse through again once it
  // fades out, not only at the start.
  for (double alpha : {0.0, 0.4, 0.0, 1.0}) {
    window->setAlphaValue(alpha);
    EXPECT_EQ(window->ignoresMouseEvents(), alpha <= 0) << alpha;
  }
}

TEST_F(ChatPanelWindowTest, APanelShownBeforeItsWindowWasMadeShowsOnceTheWindowIs) {
  auto model = std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
  model->isPanelDisplayed().set(true);
  auto late = ChatPanelWindow::make({}, {}, model, std::make_shared<FakeWindow>());
  // Alpha 0 is set before any queued work runs, so the 1 read below can only come from the model's
  // earlier value reaching the new window.
  late->setAlphaValue(0);
  clock->runDue();
  EXPECT_EQ(late->alphaValue(), 1);
  EXPECT_FALSE(late->ignoresMouseEvents());
}

TEST_F(ChatPanelWindowTest, CloseAndMinimiseOnlyCallTheirClosures) {
  window->miniaturize();
  window->close();
  EXPECT_EQ(calls, (std::vector<std::string>{"minimize", "close"}));
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->releasedWhenClosed());
  // Visibility alone could be kept by the wrapper, so the base window's own call list is checked
  // for an order to hide.
  for (const auto& call : base->calls()) EXPECT_NE(call, "orderOut");
}

}  // namespace
}  // namespace tarvix
