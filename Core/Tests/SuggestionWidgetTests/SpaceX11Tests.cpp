// The widget's space task on a real X display: Xvfb with openbox, the workspace on a private bus
// following the display's desktops, and the controller over the scripted Xcode. When a pager switches
// the desktop, the overlay windows come to the front.
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "ControllerTestCase.h"
#include "X11Testing/XvfbDisplay.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using Role = WidgetWindowRole;

::testing::Environment* const display = testing::XvfbEnvironment::install(1024, 768);

class SpaceX11Test : public ControllerTestCase {
 protected:
  SpaceX11Test() { spacesWorkspace = runOnMainUntilDone(BusWorkspace::open(privateBus.connect())); }
  ~SpaceX11Test() override {
    controller.reset();
    spacesWorkspace.reset();
    drainExecutors();
  }

  testing::PrivateBus privateBus;
};

TEST_F(SpaceX11Test, APagersSwitchOfDesktopBringsTheOverlaysToTheFront) {
  ASSERT_TRUE(settleUntil([] { return testing::XvfbEnvironment::server().currentDesktop().has_value(); }));
  start();
  settle();
  clearCalls();
  const std::uint32_t next = testing::XvfbEnvironment::server().currentDesktop() == 1u ? 2 : 1;
  testing::XvfbEnvironment::server().switchToDesktop(next);
  ASSERT_TRUE(settleUntil([&] { return count(Role::widget, "orderFront") == 1; }))
      << "desktop " << testing::XvfbEnvironment::server().currentDesktop().value_or(99);
  EXPECT_EQ(spacesWorkspace->activeSpace(), next);
  EXPECT_EQ(count(Role::toast, "orderFront"), 1);
  EXPECT_EQ(count(Role::suggestionPanel, "orderFront"), 1);
  EXPECT_EQ(count(Role::chat, "orderFront"), 1) << "the chat window is raised while Xcode is frontmost";
}

}  // namespace
}  // namespace tarvix
