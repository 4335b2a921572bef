// The floating widget: its processing counters on the manual clock, the ring's phase, and the hover
// that asks for a suggestion only with its setting on and Xcode frontmost.
#include "Preferences/UserDefaultsStore.h"
#include "QtTesting/QtTestApplication.h"
#include "SuggestionWidget/SuggestionPanelContent/WidgetView.h"
#include "SuggestionWidget/WidgetViewModel.h"
#include "WidgetTestCase.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// Each test shares one manual clock and a set of view models. A test changes a model, the hover or
// the clock, calls settle() so that the change reaches the view, then reads the result. No real
// time passes, so limits such as 20 s can be checked on both sides.
class FloatingWidgetTest : public WidgetTestCase {
 protected:
  // The view goes first because it shares the model and its closures capture `this`; settle() then
  // runs while the base fixture still exists.
  ~FloatingWidgetTest() override {
    view.reset();
    model.reset();
    settle();
  }
  // `seconds` counts from `start`, which tests reassign to begin a new timeline. The cast keeps
  // fractions such as 19.9.
  Clock::WallTime at(double seconds) {
    return start + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
  }
  /// Moves the clock to `seconds` after the start.
  void advanceTo(double seconds) {
    // The advance is the distance from now to the target: going from 10 to 25 advances by 15.
    // Targets within one timeline must therefore not decrease.
    clock->advance(at(seconds) - clock->wallNow());
    settle();
  }
  void makeView() {
    WidgetActions actions;
    actions.onTriggerSuggestionClicked = [this] { ++triggered; };
    // The frontmost check reads the member on each call, so a test can flip `xcodeFrontmost`
    // without building a new view. The model is handed over here, so it must not be replaced
    // afterwards.
    view = std::make_unique<WidgetView>(model, panel, chat, actions, [this] { return xcodeFrontmost; });
  }

  Clock::WallTime start = clock->wallNow();
  std::shared_ptr<WidgetViewModel> model = WidgetViewModel::make(false);
  std::shared_ptr<SuggestionPanelViewModel> panel =
      std::make_shared<SuggestionPanelViewModel>(std::nullopt, false, ColorScheme::dark);
  std::shared_ptr<ChatWindowViewModel> chat =
      std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
  std::unique_ptr<WidgetView> view;
  int triggered = 0;
  bool xcodeFrontmost = true;
};

// Each mark adds one count and each end takes one away, never going below zero. In the last case
// the cleanup is due at 10 + 20 = 30, so at 25 the single end leaves one of the two counts.
TEST_F(FloatingWidgetTest, MarksAndEndsCountRequests) {
  struct Step {
    const char* what;
    double at;
    bool busyAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const auto& c : std::vector<Case>{
           {"mark then end", {{"mark", 0, true}, {"end", 1, false}}},
           {"mark twice, end twice",
            {{"mark", 0, true}, {"mark", 1, true}, {"end", 2, true}, {"end", 3, false}}},
           {"an end with no counter", {{"end", 0, false}}},
           {"marks at 0 and 10, end at 25: the second still counts",
            {{"mark", 0, true}, {"mark", 10, true}, {"end", 25, true}}},
       }) {
    model = WidgetViewModel::make(false);
    // The clock keeps running from case to case, so the origin moves to now and the steps of each
    // case count from 0 again.
    start = clock->wallNow();
    for (const auto& step : c.steps) {
      advanceTo(step.at);
      std::string what = step.what;
      if (what == "mark") {
        model->markIsProcessing(clock->wallNow());
      } else {
        model->endIsProcessing(clock->wallNow());
      }
      EXPECT_EQ(model->isProcessing().get(), step.busyAfter) << c.name << ", " << what << " at " << step.at;
    }
    // The last case ends still busy. Dropping its model here keeps a pending cleanup out of what
    // follows.
    model.reset();
    settle();
  }
}

// The limit is inclusive: still busy at 19.9 s, idle at exactly 20 s.
TEST_F(FloatingWidgetTest, TheCleanupEndsARequestNeverReportedAndRestartsWithEveryMark) {
  model->markIsProcessing(clock->wallNow());
  advanceTo(19.9);
  EXPECT_TRUE(model->isProcessing().get());
  advanceTo(20);
  EXPECT_FALSE(model->isProcessing().get()) << "idle 20 s after the only mark";
  EXPECT_TRUE(model->isProcessingCounters().empty());

  start = clock->wallNow();
  model->markIsProcessing(at(0));
  advanceTo(15);
  model->markIsProcessing(clock->wallNow());
  // 34.9 is well past 20 s from the first mark, so being busy here proves that the mark at 15
  // moved the deadline to 35. One firing then clears both marks.
  advanceTo(34.9);
  EXPECT_TRUE(model->isProcessing().get()) << "the timer restarted at 15";
  advanceTo(35);
  EXPECT_FALSE(model->isProcessing().get());
}

TEST_F(FloatingWidgetTest, TheRingPulsesWhileBusyAndSettlesOnWhatIsShown) {
  makeView();
  EXPECT_EQ(view->processingProgress(), 0);
  EXPECT_EQ(view->indicatorOpacity(), 0);
  model->markIsProcessing(clock->wallNow());
  settle();
  EXPECT_EQ(view->processingProgress(), 1);
  EXPECT_EQ(view->indicatorOpacity(), 1);
  // The request is still running when the content changes, so the 0 expected next is the other
  // half of the pulse and not the idle state.
  panel->content().set(SuggestionPanelViewModel::Content::suggestion(
      std::make_shared<SuggestionProvider>("a", "", "swift", 0, 1, 0)));
  settle();
  EXPECT_EQ(view->processingProgress(), 0) << "a new suggestion while busy flips the phase";
  model->endIsProcessing(clock->wallNow());
  settle();
  EXPECT_EQ(view->processingProgress(), 1) << "a suggestion shown: a steady thin ring";
  panel->content().set(std::nullopt);
  settle();
  EXPECT_EQ(view->processingProgress(), 0) << "nothing shown, no chat";
  EXPECT_EQ(view->indicatorOpacity(), 0);
  chat->chat().set(std::make_shared<ChatWebProvider>());
  settle();
  EXPECT_EQ(view->processingProgress(), 1) << "a chat exists";
}

TEST_F(FloatingWidgetTest, HoveringAsksForASuggestionOnlyWithTheSettingOnAndXcodeFrontmost) {
  makeView();
  struct Case {
    const char* name;
    bool setting;
    bool xcode;
    int triggers;
  };
  for (const auto& c : std::vector<Case>{{"on, Xcode frontmost", true, true, 1},
                                         {"off", false, true, 0},
                                         {"another application frontmost", true, false, 0}}) {
    set(*sharedUserDefaults(), c.setting, &UserDefaultPreferenceKeys::hoverWidgetViewTriggerSuggestionToggle);
    xcodeFrontmost = c.xcode;
    triggered = 0;
    // The hover state is set even in the cases that ask for nothing; the setting and the frontmost
    // application decide only about the request.
    view->setHovering(true);
    settle();
    EXPECT_TRUE(view->isHovering()) << c.name;
    view->setHovering(true);
    settle();
    EXPECT_EQ(triggered, c.triggers) << c.name << " (staying over it asks nothing more)";
    // Leaving makes the next case's setHovering(true) a real entry; otherwise it would count as
    // staying over the widget.
    view->setHovering(false);
    settle();
    EXPECT_FALSE(view->isHovering());
  }
}

}  // namespace
}  // namespace tarvix
