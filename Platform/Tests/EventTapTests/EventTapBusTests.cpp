// Taps across processes on a private bus: the stand-in Xcode routes its key presses through a tap of
// this process, which swallows Tab and lets Esc pass; without Accessibility trust no tap is made and
// every key reaches the editor.
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/BusEventTaps.h"
#include "EventTapTesting/EventTapTesting.h"
#include "Foundation/Process.h"

#include <mutex>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

class EventTapBusTest : public ::testing::Test {
 protected:
  EventTapBusTest() {
    MainExecutor::shared()->bindToCurrentThread();
    installEventTapSystem(taps);
  }
  ~EventTapBusTest() override { installEventTapSystem(nullptr); }

  /// The stand-in's answers to `script`, run to its end.
  std::string runXcode(const std::string& script) {
    auto result = runOnMainUntilDone(Process::runAsync({.executable = XCODE_PEER,
                                                        .arguments = {"--script", "-"},
                                                        .standardInput = StandardInput::pipe,
                                                        .standardError = StandardError::discard},
                                                       script + "quit\n"),
                                     60s);
    return result.standardOutput;
  }

  std::shared_ptr<EventTapPort> swallowTab() {
    return CGEventTapCreate(
        kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap, CGEventMaskBit(kCGEventKeyDown),
        [this](CGEventTapProxy, CGEventType, const CGEvent& event) {
          std::lock_guard lock(mutex);
          seen.push_back(event.keyCode);
          return event.keyCode == 48 ? CGEventTapAnswer::discarded() : CGEventTapAnswer::unchanged();
        },
        strand);
  }
  std::vector<std::int64_t> seenKeys() {
    std::lock_guard lock(mutex);
    return seen;
  }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  testing::PrivateBus bus;
  std::shared_ptr<BusEventTaps> taps = BusEventTaps::make(bus.connect());
  ExecutorRef strand = makeStrand();
  std::mutex mutex;
  std::vector<std::int64_t> seen;
};

TEST_F(EventTapBusTest, XcodesTabIsSwallowedByATapOfAnotherProcessAndEscPasses) {
  auto port = swallowTab();
  ASSERT_NE(port, nullptr);
  const auto answers = runXcode("type ab\nkey Tab\nkey Escape\nkey Option-Tab\ndump\n");
  EXPECT_NE(answers.find("key Tab: swallowed\nkey Escape: passed\nkey Option-Tab: swallowed\n"
                         ">>> buffer\nab\n<<< buffer\n"),
            std::string::npos)
      << answers;
  // Key-ups are not in the tap's mask.
  EXPECT_EQ(seenKeys(), (std::vector<std::int64_t>{48, 53, 48}));

  // Once the tap is gone Xcode types the Tab itself.
  CFMachPortInvalidate(port);
  EXPECT_NE(runXcode("key Tab\ndump\n").find("key Tab: passed\n>>> buffer\n\t\n<<< buffer\n"),
            std::string::npos);
}

TEST_F(EventTapBusTest, AnUntrustedProcessGetsNoTapAndXcodeHandlesEveryKey) {
  AXTrustList::revoke(testing::kTrustedBundleIdentifier);
  EXPECT_EQ(swallowTab(), nullptr);
  const auto answers = runXcode("key Tab\ndump\n");
  EXPECT_NE(answers.find("key Tab: passed\n>>> buffer\n\t\n<<< buffer\n"), std::string::npos) << answers;
  EXPECT_TRUE(seenKeys().empty());
}

}  // namespace
}  // namespace tarvix
