// The toast controller in virtual time: insertion and trimming, the 4-second removal, dismissal,
// Markdown content, and the toast dependency values.
#include "Toast/Toast.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

// A toast call only queues work on the main executor; runDue carries it out and delivers the
// resulting lists, and advance moves the virtual clock so that removals fall due without real
// waiting. Tests look at the controller's current list or at the recorded publications. The member
// order matters: the clock is installed before the controller is made and outlives it, and the
// subscription goes first, before the lists it writes to.
class ToastControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    publications = controller->messagesPublisher().subscribe(
        MainExecutor::shared(),
        [this](const std::vector<ToastController::Message>& list) { lists.push_back(list); });
    // Delivers the list that a new subscriber is given at once. Clearing it afterwards leaves only
    // the publications that the test itself causes.
    clock->runDue();
    lists.clear();
  }
  // Lets every pending removal run, so that no toast task is left sleeping on a clock that goes away.
  void TearDown() override { clock->advance(ToastController::shortToastDisplayTime); }

  std::vector<std::string> contents() const {
    std::vector<std::string> texts;
    for (const auto& message : controller->messages()) texts.push_back(message.content.text());
    return texts;
  }
  // One size per publication, which shows steps in between that the final list no longer reveals.
  std::vector<std::size_t> publishedSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& list : lists) sizes.push_back(list.size());
    return sizes;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<ToastController> controller = ToastController::make();
  std::vector<std::vector<ToastController::Message>> lists;
  Subscription publications;
};

TEST_F(ToastControllerTest, AShortToastDisappearsAfterExactlyFourSeconds) {
  controller->toast("Saved", ToastLevel::info);
  EXPECT_TRUE(controller->messages().empty()) << "the list changes later, on the main executor";
  clock->runDue();
  EXPECT_EQ(contents(), (std::vector<std::string>{"Saved"}));
  // One millisecond short of the limit the toast must still be there; the next one completes 4000
  // ms and removes it.
  clock->advance(3999ms);
  EXPECT_EQ(contents().size(), 1u);
  clock->advance(1ms);
  EXPECT_TRUE(controller->messages().empty());
}

// The first toast is raised at 0 s and the second at 2 s. At 4 s only the first has expired, and
// at 6 s the second follows; a timer shared by both would remove them together.
TEST_F(ToastControllerTest, EachToastHasItsOwnFourSecondClock) {
  controller->toast("first", ToastLevel::info);
  clock->runDue();
  clock->advance(2s);
  controller->toast("second", ToastLevel::info);
  clock->runDue();
  clock->advance(2s);
  EXPECT_EQ(contents(), (std::vector<std::string>{"second"}));
  clock->advance(2s);
  EXPECT_TRUE(contents().empty());
}

TEST_F(ToastControllerTest, AFourthToastPushesTheOldestOutAtOnceInTwoPublicationsInARow) {
  for (auto text : {"a", "b", "c", "d"}) controller->toast(text, ToastLevel::warning);
  clock->runDue();
  EXPECT_EQ(contents(), (std::vector<std::string>{"b", "c", "d"})) << "no time has passed";
  // Each toast publishes twice, once after it is added and once after the list is cut to three.
  // That gives 1,1 for a, 2,2 for b, 3,3 for c and 4,3 for d, where the cut takes a away.
  EXPECT_EQ(publishedSizes(), (std::vector<std::size_t>{1, 1, 2, 2, 3, 3, 4, 3}));
}

// A persistent toast has no timer but still counts towards the limit of three. With a and b the
// list is full, and c makes the persistent one the oldest of four.
TEST_F(ToastControllerTest, ThreeToastsAfterAPersistentOnePushItOut) {
  controller->toastPersistent("Extension disabled", "Enable it in **Settings**.", ToastLevel::warning);
  clock->runDue();
  clock->advance(10s);
  EXPECT_EQ(contents().size(), 1u) << "a persistent toast does not time out";
  for (auto text : {"a", "b", "c"}) controller->toast(text, ToastLevel::info);
  clock->runDue();
  EXPECT_EQ(contents(), (std::vector<std::string>{"a", "b", "c"}));
}

// The namespace is only a label on the message: a second toast with the same one is added beside
// the first.
TEST_F(ToastControllerTest, ANamespaceReplacesNothing) {
  controller->toast("one", ToastLevel::info, "index");
  controller->toast("two", ToastLevel::info, "index");
  clock->runDue();
  // Stops the test here if the second message is missing, since the next line indexes it.
  ASSERT_EQ(contents(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(controller->messages()[1].namespace_, "index");
}

// The same text goes through both calls, so the difference in format comes from the call and not
// from the content.
TEST_F(ToastControllerTest, OnlyPersistentContentIsReadAsMarkdown) {
  controller->toast("a **bold** word", ToastLevel::info);
  controller->toastPersistent("Title", "a **bold** word", ToastLevel::info);
  clock->runDue();
  auto messages = controller->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content.format(), DisplayText::Format::plain);
  EXPECT_EQ(messages[0].content.text(), "a **bold** word");
  EXPECT_EQ(messages[1].content.format(), DisplayText::Format::rich);
  EXPECT_EQ(messages[1].content.html(), "<p>a <strong>bold</strong> word</p>\n");
  EXPECT_EQ(messages[1].title, "Title");
}

TEST_F(ToastControllerTest, PersistentContentTheParserRejectsIsShownAsPlainText) {
  // The byte C3 opens a two-byte UTF-8 sequence, but a space follows instead of a continuation
  // byte, so the text is not valid UTF-8.
  const std::string illFormed = "broken \xC3 text with **stars**";
  controller->toastPersistent("Title", illFormed, ToastLevel::danger);
  clock->runDue();
  ASSERT_EQ(controller->messages().size(), 1u);
  // The fallback keeps the text byte for byte, stars included, rather than dropping the message.
  EXPECT_EQ(controller->messages()[0].content, DisplayText::verbatim(illFormed));
}

// A raw tag and a link with a script scheme must both be gone from the rendered HTML. Only their
// absence is checked, not what stands in their place.
TEST_F(ToastControllerTest, RawHTMLInMarkdownIsLeftOut) {
  auto content = DisplayText::markdown("<img src=\"file:///etc/passwd\"> and [x](javascript:alert(1))");
  EXPECT_EQ(content.html().find("<img"), std::string::npos);
  EXPECT_EQ(content.html().find("javascript:"), std::string::npos);
}

TEST_F(ToastControllerTest, DismissingAnUnknownIdChangesNothing) {
  controller->toast("kept", ToastLevel::info);
  clock->runDue();
  // Forgets the publications of the toast itself, so that any list recorded from here on comes
  // from the dismissal.
  lists.clear();
  controller->dismissMessage("00000000-0000-4000-8000-000000000000");
  clock->runDue();
  EXPECT_EQ(contents(), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(lists.empty()) << "no list was published";
}

TEST_F(ToastControllerTest, AShortToastDismissedEarlyCausesNoSecondChangeWhenItsTimeRunsOut) {
  controller->toast("bye", ToastLevel::info);
  clock->runDue();
  controller->dismissMessage(controller->messages()[0].id);
  clock->runDue();
  EXPECT_TRUE(contents().empty());
  lists.clear();
  // Goes past the four seconds at which the toast's own removal is due. Its message is gone by
  // then, so nothing may be published.
  clock->advance(5s);
  EXPECT_TRUE(lists.empty());
}

TEST_F(ToastControllerTest, ASubscriberGetsTheCurrentListFirst) {
  controller->toast("one", ToastLevel::info);
  controller->toast("two", ToastLevel::info);
  clock->runDue();
  std::vector<std::size_t> sizes;
  auto late = controller->messagesPublisher().subscribe(
      MainExecutor::shared(),
      [&](const std::vector<ToastController::Message>& list) { sizes.push_back(list.size()); });
  clock->runDue();
  // One delivery with both messages: a late subscriber gets the present list and not the history
  // of earlier ones.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2}));
}

TEST_F(ToastControllerTest, ToastsMayBeRaisedFromAnyThread) {
  // The join makes sure the toast has been queued before runDue looks for work. The list itself
  // still changes on the test's thread.
  std::thread([controller = controller] { controller->toast("from afar", ToastLevel::error); }).join();
  clock->runDue();
  EXPECT_EQ(contents(), (std::vector<std::string>{"from afar"}));
  EXPECT_EQ(controller->messages()[0].level, ToastLevel::error);
}

TEST_F(ToastControllerTest, EveryToastGetsAFreshRandomUUID) {
  // Three is as many as the list holds; a fourth toast would push one out before its id could be
  // collected.
  for (int i = 0; i < 3; ++i) controller->toast("x", ToastLevel::info);
  clock->runDue();
  // The fixed 4 is the version digit of a random UUID, and 8, 9, A or B marks its variant.
  // Lower-case digits do not match.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> ids;
  for (const auto& message : controller->messages()) {
    EXPECT_TRUE(std::regex_match(message.id, uuid)) << message.id;
    ids.insert(message.id);
  }
  // The set drops duplicates, so a size of three means that all ids differ.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ToastMessage, MessagesCompareEveryFieldButButtonsOnlyByTitle) {
  auto content = DisplayText::markdown("body");
  ToastController::Message card("ID", ToastLevel::info, "ns", "Title", content, ToastButton{"Open", [] {}});
  // Functions cannot be compared, so the title stands for the whole button. The abort would end
  // the test if comparing ever ran the action.
  ToastController::Message sameButOtherAction("ID", ToastLevel::info, "ns", "Title", content,
                                              ToastButton{"Open", [] { std::abort(); }});
  EXPECT_EQ(card, sameButOtherAction);
  auto otherNamespace = card;
  otherNamespace.namespace_ = "other";
  EXPECT_NE(card, otherNamespace);
  ToastController::Message short_("ID", ToastLevel::info, "ns", DisplayText::verbatim("body"));
  EXPECT_FALSE(short_.title.has_value());
  EXPECT_FALSE(short_.button.has_value());
  EXPECT_NE(short_.content, content) << "plain and rendered text differ";
}

// MARK: Dependency values

TEST(ToastDependencies, TheControllerDependencyYieldsTheOneAppWideControllerInEveryContext) {
  DependencyValues values;
  auto live = toastController(values);
  // Rules out that the comparisons below succeed merely because both sides are null.
  ASSERT_TRUE(live);
  for (auto context : {DependencyContext::preview, DependencyContext::test}) {
    values.setContext(context);
    EXPECT_EQ(toastController(values), live) << "no placeholder";
  }
  // The controller is shared by the whole process, so this holds only while no other test raises a
  // toast on it.
  EXPECT_TRUE(live->messages().empty());
}

// Records the calls that the dependency functions make.
class RecordingToastController final : public ToastController {
 public:
  RecordingToastController() : ToastController({}) {}
  // Writes "-" for a missing namespace, so that a left-out argument can be told from an empty one.
  // The base class is not called, and its list stays as it was.
  void toast(std::string content, ToastLevel, std::optional<std::string> namespace_) override {
    calls.push_back("toast " + content + " " + namespace_.value_or("-"));
  }
  void toastPersistent(std::string title, std::string content, ToastLevel,
                       std::optional<std::string> namespace_, std::optional<ToastButton> button) override {
    calls.push_back("persistent " + title + " " + content + " " + namespace_.value_or("-") + " " +
                    (button ? button->title : "-"));
  }
  std::vector<std::string> calls;
};

TEST(ToastDependencies, TheToastFunctionsCallTheControllerOfTheValuesTheyWereTakenFrom) {
  auto recording = std::make_shared<RecordingToastController>();
  DependencyValues values;
  // The recorder has to be in place before the three functions are taken, because each keeps the
  // controller it finds at that moment.
  setToastController(values, recording);
  auto raise = toast(values);
  auto raiseNamespaced = namespacedToast(values);
  auto raisePersistent = persistentToast(values);
  setToastController(values, ToastController::make());  // a later change does not reach them

  raise("plain", ToastLevel::info);
  raiseNamespaced("tagged", ToastLevel::warning, "index");
  raisePersistent("Title", "body", ToastLevel::danger);
  EXPECT_EQ(recording->calls,
            (std::vector<std::string>{"toast plain -", "toast tagged index", "persistent Title body - -"}));
}

}  // namespace
}  // namespace tarvix
