// The widget controller: presenting and clearing suggestions for the current file, the processing
// mark, error toasts, and the chat panel's open, hide and close with the page's code buttons.
#include "ControllerTestCase.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;

// Drives the widget controller through its public calls and reads the outcome from its view
// models, its windows, the shared toasts and the recorded chat and activation entries. A
// presentation asks the data source asynchronously and lands in the panel only if its file is
// still current and no later clear or presentation has replaced it. The chat panel makes its
// service when opened and routes the page's code buttons to the service core or the agent. Each
// test calls start() first, and settles or moves the clock wherever a result arrives from a task.
class WidgetControllerTest : public ControllerTestCase {
 protected:
  // The code in the suggestion panel, or nullopt when the panel has no content, which keeps an
  // empty panel apart from a suggestion with empty code.
  std::optional<std::string> shownCode() {
    auto content = controller->suggestionPanelViewModel()->content().get();
    if (!content) return std::nullopt;
    return content->provider->code().get();
  }
  std::vector<std::string> toastTexts() {
    std::vector<std::string> texts;
    for (const auto& message : toastController(DependencyValues::current())->messages())
      texts.push_back(message.content.text());
    return texts;
  }
  // Goes in through the chat provider's callback, so the panel must have been opened before. A
  // failed ASSERT here ends only this helper and not the calling test.
  void press(const std::string& identifier, const std::string& code, CopyButtonType kind) {
    auto provider = controller->chatWindowViewModel()->chat().get();
    ASSERT_TRUE(provider);
    provider->onGeneratedCodeCopied(identifier, code, kind);
    settle();
  }
};

TEST_F(WidgetControllerTest, ASuggestionIsShownOnlyForTheCurrentFile) {
  start();
  // The document Xcode already shows is current from the start, with no focus change needed (this
  // test once asserted that nothing was current yet: a suggestion made while typing then stayed
  // unseen while Tab could accept it).
  controller->presentSuggestion(documentPath);
  settle();
  EXPECT_EQ(shownCode(), "print(1)");
  // Checked without a settle: the switch itself must drop the suggestion, not a later task.
  controller->focusedDocumentDidChange(std::filesystem::path("/Users/a/App/other.swift"));
  EXPECT_FALSE(shownCode()) << "the other file's suggestion is gone with the switch";
  controller->presentSuggestion(documentPath);
  settle();
  EXPECT_FALSE(shownCode()) << "another file is current";
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->presentSuggestion(documentPath);
  settle();
  EXPECT_EQ(shownCode(), "print(1)");
  EXPECT_TRUE(controller->suggestionPanelViewModel()->isPanelDisplayed().get());
  // Three presentations, three questions: the source is asked even when the file is not current,
  // and it is the answer that is dropped.
  EXPECT_EQ(dataSource->asked.size(), 3u);
}

// The document the Xcode model publishes is the current file until a focus change reports one; from
// then on the published document no longer moves it.
TEST_F(WidgetControllerTest, ThePublishedDocumentIsCurrentUntilAFocusChangeReportsOne) {
  start();
  EXPECT_EQ(controller->currentFileURL(), std::filesystem::path(documentPath));
  const std::filesystem::path second = "/Users/a/App/second.swift";
  const std::filesystem::path third = "/Users/a/App/third.swift";
  // Changes the scripted window's document and waits until the inspector publishes it. The settle
  // afterwards gives the controller time to react; without it, the last check could pass merely
  // because the news had not arrived.
  const auto show = [&](const std::filesystem::path& document) {
    tree->setAttribute(elements.window, "AXDocument", testing::XcodeFixture::documentText(document.string()));
    xcode.post(elements.window, "AXTitleChanged");
    ASSERT_TRUE(settleUntil([&] { return inspector->activeDocumentURL().get() == document; }));
    settle();
  };
  show(second);
  EXPECT_EQ(controller->currentFileURL(), second) << "followed before any focus change";
  // Reports a file other than the published one, so that the two sources of the current file can
  // be told apart.
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  show(third);
  EXPECT_EQ(controller->currentFileURL(), std::filesystem::path(documentPath)) << "the focus change holds";
}

TEST_F(WidgetControllerTest, NoDataSourceOrNoSuggestionLeavesThePanelAsItWas) {
  start();
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->presentSuggestion(documentPath);
  settle();
  // A source without an answer does not clear the panel: the earlier suggestion stays.
  dataSource->code = std::nullopt;
  controller->presentSuggestion(documentPath);
  settle();
  EXPECT_EQ(shownCode(), "print(1)");
  controller->dataSource = nullptr;
  // Empties the panel first, or the earlier print(1) would hide whether the presentation without a
  // source did anything.
  controller->clearPresentedSuggestion();
  controller->presentSuggestion(documentPath);
  settle();
  EXPECT_FALSE(shownCode());
}

TEST_F(WidgetControllerTest, AClearWinsOverAPresentationStillWaitingForItsSuggestion) {
  start();
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  dataSource->delay = 100ms;
  controller->presentSuggestion(documentPath);
  // The answer is due at 100 ms, the clear comes at 50 and the clock stops at 150, so the answer
  // has had its chance to land.
  clock->advance(50ms);
  controller->clearPresentedSuggestion();
  clock->advance(100ms);
  EXPECT_FALSE(shownCode()) << "the stale suggestion landed after the clear";

  controller->presentSuggestion(documentPath);
  clock->advance(50ms);
  dataSource->code = "newer";
  controller->presentSuggestion(documentPath);
  // Counted from the first presentation, the answers are due at 100 and 150 ms and the clock stops
  // at 150. Both have come due, so the older one must not be left in the panel.
  clock->advance(100ms);
  EXPECT_EQ(shownCode(), "newer") << "the newer presentation wins";
}

TEST_F(WidgetControllerTest, ClearingAnEmptyPanelPublishesNothing) {
  start();
  int published = 0;
  // A new subscriber is given the current value, which accounts for the one expected call. The
  // subscription is declared after the counter it refers to, so it is destroyed first.
  auto subscription = controller->suggestionPanelViewModel()->content().subscribe(
      MainExecutor::shared(), [&](const auto&) { ++published; });
  settle();
  controller->clearPresentedSuggestion();
  settle();
  EXPECT_EQ(published, 1) << "only the current value";
}

TEST_F(WidgetControllerTest, ProcessingMarksAndEndsOnTheWidget) {
  start();
  controller->setProcessing(true);
  // Read with no settle in between: the mark must change within the call.
  EXPECT_TRUE(controller->widgetViewModel()->isProcessing().get());
  controller->setProcessing(false);
  EXPECT_FALSE(controller->widgetViewModel()->isProcessing().get());
}

TEST_F(WidgetControllerTest, AnErrorToastIsRaisedAtTheErrorLevel) {
  start();
  controller->showErrorToast("服务未启动。");
  settle();
  auto messages = toastController(DependencyValues::current())->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content.text(), "服务未启动。");
  EXPECT_EQ(messages[0].level, ToastLevel::error);
}

TEST_F(WidgetControllerTest, TheChatPanelReusesItsServiceUntilClosed) {
  start();
  // The chat window exists from the start but is invisible and lets clicks through until the panel
  // is opened.
  EXPECT_EQ(window(WidgetWindowRole::chat).alphaValue(), 0);
  EXPECT_TRUE(window(WidgetWindowRole::chat).ignoresMouseEvents());
  controller->openChatPanel();
  EXPECT_TRUE(controller->isChatPanelShown());
  EXPECT_TRUE(window(WidgetWindowRole::chat).isKeyWindow());
  controller->openChatPanel();
  EXPECT_EQ(activations, (std::vector<std::string>{"this 0.3"})) << "a shown panel is left alone";
  // Hiding keeps the chat service, so the next open makes no new one; closing shuts it down, and
  // the open after that makes service 2.
  controller->hideChatPanel();
  EXPECT_FALSE(controller->isChatPanelShown());
  controller->openChatPanel();
  controller->closeChatPanel();
  controller->openChatPanel();
  EXPECT_EQ(chat->entries(),
            (std::vector<std::string>{"chat.made 1", "provider.made 1 for 1", "chat.shutdown 1",
                                      "chat.made 2", "provider.made 2 for 2"}));
  // Each real open activates this app and each hide or close hands the front back to Xcode. The
  // repeated open adds nothing, so six calls leave five entries.
  EXPECT_EQ(activations,
            (std::vector<std::string>{"this 0.3", "xcode 0.2", "this 0.3", "xcode 0.2", "this 0.3"}));
}

TEST_F(WidgetControllerTest, HidingAFullScreenChatLeavesFullScreenAndHandsTheFrontBack) {
  start();
  controller->openChatPanel();
  window(WidgetWindowRole::chat).toggleFullScreen();
  // Full screen is entered on the window itself, and the view model learns of it, and becomes
  // detached, only after the settle.
  settle();
  EXPECT_TRUE(controller->chatWindowViewModel()->isFullScreen().get());
  EXPECT_TRUE(controller->chatWindowViewModel()->isDetached().get());
  controller->hideChatPanel();
  EXPECT_FALSE(window(WidgetWindowRole::chat).isFullScreen());
  EXPECT_FALSE(controller->chatWindowViewModel()->isFullScreen().get());
  EXPECT_TRUE(controller->chatWindowViewModel()->isDetached().get()) << "it stays detached";
  EXPECT_EQ(activations.back(), "xcode 0.2");
}

TEST_F(WidgetControllerTest, ChatServiceErrorsBecomeErrorToasts) {
  start();
  // The chat service is made by opening the panel, so this must come before its error callback is
  // used.
  controller->openChatPanel();
  controller->chatService()->onErrorOccured("引擎已断开");
  settle();
  EXPECT_EQ(toastTexts(), (std::vector<std::string>{"引擎已断开"}));
}

TEST_F(WidgetControllerTest, AnApplyGoesToTheServiceCoreForTheCurrentFileAndACopyToTheAgent) {
  start();
  std::vector<std::string> applied;
  controller->onChatMessageCopied = [&](std::filesystem::path file, std::string id, std::string code,
                                        CopyButtonType kind) {
    applied.push_back(file.string() + " " + id + " " + code +
                      (kind == CopyButtonType::applyToTop ? " top" : ""));
  };
  controller->focusedDocumentDidChange(std::filesystem::path(documentPath));
  controller->openChatPanel();
  // The current file reaches the callback from the controller, since the page passes only the
  // identifier, the code and the kind.
  press("m1", "x = 1", CopyButtonType::applyToTop);
  EXPECT_EQ(applied, (std::vector<std::string>{std::string(documentPath) + " m1 x = 1 top"}));
  EXPECT_FALSE(controller->isChatPanelShown()) << "closed after an apply by default";
  // Opened again because the apply has closed the panel.
  controller->openChatPanel();
  press("m2", "y = 2", CopyButtonType::copy);
  // The entry still names service 1: closing after an apply only hides the panel and does not shut
  // the chat service down.
  EXPECT_TRUE(chat->contains("chat.accepted 1 m2 y = 2"));
  EXPECT_FALSE(controller->isChatPanelShown());

  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::closeChatPanelAfterApply);
  controller->openChatPanel();
  // The setting is read when the button is pressed, so the change counts without a restart of the
  // controller.
  press("m3", "z", CopyButtonType::apply);
  EXPECT_TRUE(controller->isChatPanelShown()) << "kept open as the setting says";
}

TEST_F(WidgetControllerTest, AnApplyWithNoCurrentFileShowsAnErrorAndReportsNothing) {
  start();
  controller->focusedDocumentDidChange(std::nullopt);  // the focus moved to a window without a document
  bool applied = false;
  controller->onChatMessageCopied = [&](auto, auto, auto, auto) { applied = true; };
  controller->openChatPanel();
  // Both kinds of apply need a file. Each press raises its own toast, so the same text is expected
  // twice.
  for (auto kind : {CopyButtonType::apply, CopyButtonType::applyToTop}) press("m1", "x = 1", kind);
  EXPECT_FALSE(applied);
  // The agent must not be told that code was accepted when nothing could be applied.
  for (const auto& entry : chat->entries())
    EXPECT_EQ(entry.rfind("chat.accepted", 0), std::string::npos) << entry;
  EXPECT_TRUE(controller->isChatPanelShown()) << "the panel stays open";
  EXPECT_EQ(toastTexts(), (std::vector<std::string>{WidgetController::noFileToApplyMessage,
                                                    WidgetController::noFileToApplyMessage}));
  EXPECT_EQ(toastController(DependencyValues::current())->messages()[0].level, ToastLevel::error);
}

TEST_F(WidgetControllerTest, OverlayWindowsNeverBecomeKeyAndJoinEverySpace) {
  start();
  // Only the chat window may take the keyboard; if one of these three became key, showing it could
  // take typing away from Xcode's editor.
  for (auto role : {WidgetWindowRole::widget, WidgetWindowRole::suggestionPanel, WidgetWindowRole::toast}) {
    auto& overlay = window(role);
    EXPECT_FALSE(overlay.canBecomeKey());
    EXPECT_FALSE(overlay.canBecomeMain());
    EXPECT_EQ(static_cast<std::uint32_t>(overlay.collectionBehavior()), 0x109u);
  }
  EXPECT_EQ(window(WidgetWindowRole::widget).level(), 3);
  EXPECT_TRUE(window(WidgetWindowRole::widget).hasShadow());
  EXPECT_EQ(window(WidgetWindowRole::suggestionPanel).level(), 3);
  EXPECT_TRUE(window(WidgetWindowRole::suggestionPanel).ignoresMouseEvents());
  // A higher level is drawn in front, so at 5 a toast covers the widget and the suggestion panel,
  // both at 3.
  EXPECT_EQ(window(WidgetWindowRole::toast).level(), 5);
  EXPECT_TRUE(window(WidgetWindowRole::chat).canBecomeKey());
}

}  // namespace
}  // namespace tarvix
