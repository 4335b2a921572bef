// Suggestions while typing, on the manual clock over a scripted Xcode: the pause before a trigger
// for each debounce setting, typing that keeps cancelling a long pause, the switch that stops
// triggers only, an editor request during the pause, and the stale check on every delivered editor.
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"

#include "Preferences/UserDefaultsStore.h"
#include "RealtimeTestCase.h"

#include <cmath>
#include <limits>

namespace tarvix {
namespace {

using service::FocusedEditorSuggestionController;
using service::SuggestionTriggers;

// Drives the typing controller on the manual clock and records its calls with the editor and the
// time of each. A posted text change is reported to the suggestion service and begins a pause;
// once the clock passes its end, one trigger is recorded. Delivered editors and selection changes
// lead to stale checks instead. Tests wait for an edit's report before they move the clock, since
// the pause is measured from there.
class RecordingTriggers final : public SuggestionTriggers {
 public:
  struct Call {
    std::string operation;
    std::shared_ptr<SourceEditor> editor;
    // Lets a test subtract the time of typing and compare the exact pause, not just the number of
    // triggers.
    Clock::TimePoint time;
  };
  Task<void> triggerSuggestions(std::shared_ptr<SourceEditor> editor) override {
    record("trigger", std::move(editor));
    co_return;
  }
  Task<void> discardStaleSuggestion(std::shared_ptr<SourceEditor> editor) override {
    record("discardStale", std::move(editor));
    co_return;
  }
  // Returns copies of the matching calls in the order they arrived, so the last one belongs to the
  // latest event.
  std::vector<Call> calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> matching;
    for (const auto& call : calls_)
      if (call.operation == operation) matching.push_back(call);
    return matching;
  }

 private:
  void record(std::string operation, std::shared_ptr<SourceEditor> editor) {
    std::lock_guard lock(mutex_);
    // The time is read under the lock, so the order of the list and the order of the times agree.
    calls_.push_back({std::move(operation), std::move(editor), Clock::current()->now()});
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class RealtimeSuggestionControllerTest : public RealtimeTestCase {
 protected:
  // Attaching to the focused editor already causes one stale check. Tests that wait for a further
  // check therefore expect a total of 2.
  RealtimeSuggestionControllerTest() {
    controller = FocusedEditorSuggestionController::make(
        {.inspector = [this] { return inspector; }, .triggers = triggers});
    controller->start();
    // Attached, stale check run, both streams registered.
    EXPECT_TRUE(settleUntil([this] { return triggers->calls("discardStale").size() == 1; }));
    settle();
  }
  // The controller goes first, and settle() lets its remaining work end while the recorder and the
  // Xcode model still exist.
  ~RealtimeSuggestionControllerTest() override {
    controller.reset();
    settle();
  }

  std::size_t triggerCount() const { return triggers->calls("trigger").size(); }
  /// A text change, waited for until its edit was reported (the trigger's pause began then).
  void type() {
    const auto reported = serviceCalls("didChangeDocument");
    xcode.post(*window.sourceEditor, "AXValueChanged");
    ASSERT_TRUE(settleUntil([&] { return serviceCalls("didChangeDocument") == reported + 1; }));
  }
  void setDebounce(std::optional<double> seconds) {
    if (seconds) {
      set(*sharedUserDefaults(), *seconds, &UserDefaultPreferenceKeys::realtimeSuggestionDebounce);
    } else {
      // Removes the key instead of storing a value, which is how a test reaches the default pause.
      sharedUserDefaults()->removeObject("RealtimeSuggestionDebounce");
    }
  }
  /// Moves the clock and lets what became due run to its end.
  void advance(Clock::Duration duration) {
    clock->advance(duration);
    settle();
  }

  std::shared_ptr<RecordingTriggers> triggers = std::make_shared<RecordingTriggers>();
  std::shared_ptr<FocusedEditorSuggestionController> controller;
};

TEST_F(RealtimeSuggestionControllerTest, TheDebounceSettingGivesThePause) {
  struct Case {
    std::optional<double> setting;
    Clock::Duration pause;
  };
  // 0.05 s is raised to the minimum of 150 ms, 0.15 s lies on that bound, 0.3 s is taken as it is,
  // and an absent setting gives 200 ms.
  const std::vector<Case> cases = {{0.05, 150ms}, {0.15, 150ms}, {0.3, 300ms}, {std::nullopt, 200ms}};
  for (const auto& entry : cases) {
    const auto label = entry.setting ? std::to_string(*entry.setting) : std::string("absent");
    setDebounce(entry.setting);
    const auto before = triggerCount();
    type();
    const auto typed = clock->now();
    // Stops 1 ms short to show that nothing comes early; the next millisecond makes the trigger
    // due.
    advance(entry.pause - 1ms);
    EXPECT_EQ(triggerCount(), before) << label;
    clock->advance(1ms);
    ASSERT_TRUE(settleUntil([&] { return triggerCount() == before + 1; })) << label;
    EXPECT_EQ(triggers->calls("trigger").back().time - typed, entry.pause) << label;
    EXPECT_EQ(triggers->calls("trigger").back().editor, inspector->focusedEditor().get()) << label;
    advance(1s);  // past the throttle
  }
}

TEST_F(RealtimeSuggestionControllerTest, SettingsThatAreNoUsablePauseStillGiveOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // NaN compares false with any bound, so it cannot be clamped and falls back to 200 ms. Negative
  // values, infinite or not, rise to 150 ms, 1.5 s stays 1500 ms, and infinity and 1e300 end at
  // the longest pause.
  const std::vector<std::pair<double, Clock::Duration>> cases = {
      {nan, 200ms},
      {-infinity, 150ms},
      {-3, 150ms},
      {1.5, 1500ms},
      {infinity, FocusedEditorSuggestionController::longestDebounce},
      {1e300, FocusedEditorSuggestionController::longestDebounce},
  };
  for (const auto& [setting, pause] : cases) {
    EXPECT_EQ(FocusedEditorSuggestionController::debounceDuration(setting), pause) << setting;
  }
}

TEST_F(RealtimeSuggestionControllerTest, TypingWithALongDebounceTriggersOnlyAfterThePause) {
  setDebounce(1.0);
  // Eight edits 300 ms apart span 2400 ms, well over the 1 s pause, but each edit starts the pause
  // anew and nothing may trigger.
  for (int keystroke = 0; keystroke < 8; ++keystroke) {
    type();
    advance(300ms);
  }
  type();
  const auto typed = clock->now();
  advance(999ms);
  EXPECT_EQ(triggerCount(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(settleUntil([&] { return triggerCount() == 1; }));
  EXPECT_EQ(triggers->calls("trigger").front().time - typed, 1s);
  // No trigger is left over from the nine edits: the earlier pauses were cancelled, not put off.
  advance(5s);
  EXPECT_EQ(triggerCount(), 1u);
}

TEST_F(RealtimeSuggestionControllerTest, WithTheSwitchOffEditsAreStillReportedAndCancelled) {
  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::realtimeSuggestionToggle);
  type();  // the first report makes the document's workspace
  advance(1s);
  // Counted after the first edit has run its course, so the rise below comes from the second one.
  const auto cancelled = serviceCalls("cancelRequest");
  type();
  EXPECT_GT(serviceCalls("cancelRequest"), cancelled);
  // A selection change still runs the stale check with the switch off, because the switch holds
  // back triggers alone.
  xcode.post(*window.sourceEditor, "AXSelectedTextChanged");
  ASSERT_TRUE(settleUntil([&] { return triggers->calls("discardStale").size() == 2; }));
  advance(2s);
  EXPECT_EQ(triggerCount(), 0u);
}

TEST_F(RealtimeSuggestionControllerTest, AnEditorRequestDuringThePauseCancelsTheTrigger) {
  type();
  const auto cancelled = serviceCalls("cancelRequest");
  // One call does both things checked here: it cancels the requests at the suggestion service and
  // drops the pause that is still running. The 2 s afterwards are far beyond the default 200 ms.
  runOnMainUntilDone(controller->cancelInFlightWork());
  EXPECT_GT(serviceCalls("cancelRequest"), cancelled);
  advance(2s);
  EXPECT_EQ(triggerCount(), 0u);
}

TEST_F(RealtimeSuggestionControllerTest, EveryDeliveredEditorRerunsTheStaleCheckAndNoneKeepsTheLast) {
  const auto editor = inspector->focusedEditor().get();
  // Setting the same editor again counts as a delivery, so the check runs a second time although
  // the pointer has not changed.
  onActor([&] { inspector->focusedEditor().set(editor); });
  ASSERT_TRUE(settleUntil([&] { return triggers->calls("discardStale").size() == 2; }));
  EXPECT_EQ(triggers->calls("discardStale").back().editor, editor);

  // A null editor causes no check and does not replace the last one: sourceEditor() still returns
  // it, and the edit below triggers with it.
  onActor([&] { inspector->focusedEditor().set(nullptr); });
  settle();
  EXPECT_EQ(triggers->calls("discardStale").size(), 2u);
  EXPECT_EQ(runOnMainUntilDone(controller->sourceEditor()), editor);
  type();
  advance(1s);
  ASSERT_EQ(triggerCount(), 1u);
  EXPECT_EQ(triggers->calls("trigger").front().editor, editor);
}

}  // namespace
}  // namespace tarvix
