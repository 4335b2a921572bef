// The watch over a stale Accessibility view of Xcode: the health check, its three triggers (the
// switch, destroyed elements, a timer), the listener that recovers from a failed check, and the
// manual restart.
#include "XcodeInspector/XcodeInspector.h"

#include "AXExtension/AXExtension.h"
#include "AppKit/RunningApplication.h"
#include "AsyncAlgorithms/DebounceSequence.h"
#include "Concurrency/ExecutorCheck.h"
#include "Logger/Logger.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "Toast/ToastDependencies.h"

namespace tarvix {

namespace {

using namespace std::chrono_literals;

// A check within this long of the last recovery (or of the creation) does nothing.
constexpr auto kRecoveryQuietTime = 5s;
constexpr auto kTimerInterval = 10s;
// Destroyed elements come in bursts while Xcode rebuilds its views: one check per quiet second.
constexpr auto kDestroyedElementQuietTime = 1s;

// Reads the store at each call, so a changed setting counts from the next call on.
bool flag(FeatureFlag (UserDefaultPreferenceKeys::*key)() const) {
  return value(*sharedUserDefaults(), key);
}

// The text travels as the notification's object; listenForMalfunctions() reads it back as a
// std::string, so the two types must agree.
void post(std::string failure) {
  NotificationCenter::defaultCenter().post(kAccessibilityAPIMalfunctioning, std::move(failure));
}

// Ends when the input ends, finishing the output as well, or when a send fails because the output
// no longer accepts values.
Task<void> keepDestroyed(ChannelReceiver<XcodeAXNotification> input,
                         ChannelSender<XcodeAXNotification> output) {
  while (auto notification = co_await input.next()) {
    if (notification->kind != XcodeAXNotificationKind::uiElementDestroyed) continue;
    if (!output.send(std::move(*notification))) co_return;
  }
  output.finish();
}

// The Xcode's `uiElementDestroyed` notifications only; reading stops when the result is dropped.
ChannelReceiver<XcodeAXNotification> destroyedElements(const XcodeAppInstanceInspector& xcode) {
  // Filtering comes before the debounce in watchDestroyedElements(); otherwise notifications of
  // other kinds would keep pushing back the quiet second.
  auto [output, stream] = makeChannel<XcodeAXNotification>();
  auto pump = spawn(sharedPool(), keepDestroyed(xcode.axNotifications()->makeStream(), output));
  output.setOnTermination([pump](ChannelTermination) { pump.cancel(); });
  return std::move(stream);
}

}  // namespace

// Only posts a failure, at most one per call; the recovery is left to listenForMalfunctions(). An
// editor that is no longer a source editor is reported first, without asking Xcode for its focus.
void XcodeInspector::checkAccessibilityHealth(const std::string& reason) {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  // The limit is inclusive: after a recovery at 100 s, a check at 105 s is still skipped and one
  // at 106 s runs. This keeps a check right after a recovery from starting another.
  if (Clock::current()->now() - lastRecovery_ <= kRecoveryQuietTime) return;
  if (auto editor = focusedEditor_.get(); editor && !ax::isSourceEditor(editor->element())) {
    post("代码编辑区UI元素焦点获取异常: " + reason);
    return;
  }
  const auto xcode = activeXcode_.get();
  if (!xcode) return;
  auto application = AXUIElementCreateApplication(xcode->runningApplication()->processIdentifier());
  // Limits how long an unresponsive Xcode can hold up this actor.
  ax::setMessagingTimeout(application, 2.0F);
  const auto reported = ax::focusedElement(application);
  // With no focus reported there is nothing to compare, so this counts as no failure.
  if (!reported) return;
  // Holding no element while Xcode reports one is a failure. Otherwise description and role
  // decide, so two distinct elements that agree in both count as the same.
  const auto held = focusedElement_.get();
  // Unreadable attributes compare as the empty text.
  if (!held || ax::description(*reported) != ax::description(*held) ||
      ax::role(*reported) != ax::role(*held)) {
    post("UI元素焦点与活动Xcode不一致: " + reason);
  }
}

// The message goes out even when there is no active Xcode; only the reset needs one.
void XcodeInspector::recoverFromAccessibilityMalfunction(const std::optional<std::string>& failure) {
  TARVIX_CHECK_ON_ACTOR(XcodeInspectorActor);
  const auto text = "Accessibility API异常，正在重置 Active Xcode。 异常原因：" + failure.value_or("") + "。";
  if (flag(&UserDefaultPreferenceKeys::toastForTheReasonWhyXcodeInspectorNeedsToBeRestarted)) {
    toastController(DependencyValues::current())->toast(text, ToastLevel::warning);
  } else {
    Logger::service().info(text);
  }
  const auto xcode = activeXcode_.get();
  if (!xcode) return;
  // Set before the switch, so that a check the switch triggers falls within the quiet time. It
  // stays unchanged when nothing was reset.
  lastRecovery_ = Clock::current()->now();
  switchActiveXcode(xcode);
  xcode->observeAXNotifications();
}

// Returns at once, and the task holds the inspector until it has run. Unlike a recovery, this
// leaves lastRecovery_ alone, so it opens no quiet time.
void XcodeInspector::restartObservingActiveXcode() {
  spawn(XcodeInspectorActor::executor(), restart(shared_from_this()));
}

Task<void> XcodeInspector::restart(std::shared_ptr<XcodeInspector> self) {
  const auto xcode = self->activeXcode_.get();
  if (!xcode) co_return;
  self->switchActiveXcode(xcode);
  xcode->observeAXNotifications();
}

// Has to run on XcodeInspectorActor, as it calls the check directly. The inspector is locked only
// within a pass, so waiting for the next burst does not keep it alive.
Task<void> XcodeInspector::watchDestroyedElements(std::weak_ptr<XcodeInspector> weak,
                                                  std::shared_ptr<XcodeAppInstanceInspector> xcode) {
  auto bursts = debounce(destroyedElements(*xcode), kDestroyedElementQuietTime);
  while (auto notification = co_await bursts.next()) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await checkCancellation();
    self->checkAccessibilityHealth("Element Destroyed");
  }
}

// The first check comes after 10 seconds. The setting is read before each sleep, so turning it on
// during one still lets that check through; the loop then ends for good. Checks are spawned and
// not awaited, so a slow one does not delay the next sleep.
Task<void> XcodeInspector::checkOnTimer(std::weak_ptr<XcodeInspector> weak) {
  while (!weak.expired()) {
    if (flag(&UserDefaultPreferenceKeys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer))
      co_return;
    co_await sleepFor(kTimerInterval);
    spawn(XcodeInspectorActor::executor(), checkHealth(weak, "Timer"));
  }
}

// Takes its arguments by value because the task can outlive the caller's.
Task<void> XcodeInspector::checkHealth(std::weak_ptr<XcodeInspector> weak, std::string reason) {
  if (auto self = weak.lock()) self->checkAccessibilityHealth(reason);
  co_return;
}

Task<void> XcodeInspector::listenForMalfunctions(std::weak_ptr<XcodeInspector> weak,
                                                 ChannelReceiver<Notification> notifications) {
  while (auto notification = co_await notifications.next()) {
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<std::string> failure;
    // An object of another type leaves the failure empty, and the recovery still runs.
    if (const auto* text = notification->objectAs<std::string>()) failure = *text;
    // Awaited, so this listener handles one recovery at a time. Moving the reference leaves none
    // here while it waits for the next notification.
    co_await runOn(XcodeInspectorActor::executor(), recover(std::move(self), std::move(failure)));
  }
}

Task<void> XcodeInspector::recover(std::shared_ptr<XcodeInspector> self, std::optional<std::string> failure) {
  self->recoverFromAccessibilityMalfunction(failure);
  co_return;
}

}  // namespace tarvix
