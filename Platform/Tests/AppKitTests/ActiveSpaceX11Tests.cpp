// The workspace's active space on a real X display: Xvfb with openbox, which keeps four desktops, and
// the workspace on a private bus. A pager's switch of desktop makes the workspace post its
// active-space change and report the new desktop; a switch to the desktop already shown posts nothing;
// a display that cannot be reached has no watcher.
#include "AppKit/DesktopWatcher.h"
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "Concurrency/Concurrency.h"
#include "X11Testing/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// Xvfb and openbox for the whole program.
::testing::Environment* const display = testing::XvfbEnvironment::install(1024, 768);

TEST(ActiveSpace, ASwitchOfDesktopPostsTheChangeAndTheWorkspaceReportsTheNewDesktop) {
  ASSERT_TRUE(MainExecutor::shared()->runUntil(
      [] { return testing::XvfbEnvironment::server().currentDesktop().has_value(); }, 10s))
      << "openbox keeps a current desktop";
  testing::PrivateBus privateBus;
  auto workspace = runOnMainUntilDone(BusWorkspace::open(privateBus.connect()));
  const auto first = testing::XvfbEnvironment::server().currentDesktop();
  EXPECT_EQ(workspace->activeSpace(), first);

  std::atomic<int> changes{0};
  auto observer = workspace->notificationCenter().addObserver(
      std::string(NSWorkspace::activeSpaceDidChangeNotification), MainExecutor::shared(),
      [&changes](const Notification&) { ++changes; });
  const auto switchTo = [&](std::uint32_t desktop) {
    testing::XvfbEnvironment::server().switchToDesktop(desktop);
    return MainExecutor::shared()->runUntil(
        [&] {
          return testing::XvfbEnvironment::server().currentDesktop() == desktop &&
                 workspace->activeSpace() == desktop;
        },
        10s);
  };

  const std::uint32_t other = first == 2u ? 1 : 2;
  ASSERT_TRUE(switchTo(other));
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return changes == 1; }, 10s));

  // The desktop shown already: the window manager changes nothing, and nothing is posted.
  ASSERT_TRUE(switchTo(other));
  MainExecutor::shared()->runUntil([] { return false; }, 300ms);
  EXPECT_EQ(changes, 1);

  ASSERT_TRUE(switchTo(*first));
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return changes == 2; }, 10s));
  EXPECT_EQ(workspace->activeSpace(), first);

  observer.reset();
  workspace.reset();
  drainExecutors();
}

TEST(ActiveSpace, ADisplayThatCannotBeReachedHasNoWatcher) {
  EXPECT_EQ(DesktopWatcher::start(":99999", [] {}), nullptr);
}

}  // namespace
}  // namespace tarvix
