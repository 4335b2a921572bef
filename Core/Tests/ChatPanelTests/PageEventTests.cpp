// The page's own events with a fake web view: the conversation and code-index requests, the message
// actions with an in-memory pasteboard, the app state pushed on the manual clock, the editor record
// and the chat window's pin.
#include "AppKitWindowsTesting/FakeWindow.h"
#include "ChatPageTestCase.h"
#include "ChatPanel/ChatPageEvents.h"
#include "Foundation/PropertyList.h"

namespace tarvix {
namespace {

// Plays the page's requests against a provider whose callbacks write one text line each into a
// shared list, so that a test can compare what reached the provider, and in what order, with plain
// strings. The history starts with two answers, ids 7 and 9, that the message actions refer to.
// Answers and pushes are read back from the scripts evaluated in the fake view. Those scripts
// accumulate, so tests clear them before a step they want to judge alone. Delayed work moves only
// when a test advances the manual clock.
class PageEventTest : public ChatPageTestCase {
 protected:
  PageEventTest() {
    provider->onGeneratedCodeCopied = [this](std::string uuid, std::string code, CopyButtonType kind) {
      calls.push_back("copied " + uuid + " " + code + " " + std::to_string(static_cast<int>(kind)));
    };
    provider->onFeedback = [this](std::string uuid, auto chatId, auto isLike, auto other, auto incomplete,
                                  auto incorrect, auto irrelevant, auto notHelpful) {
      // Prints an optional as "-" when empty, a bool as T or F, and a string as it is. The branch
      // is chosen at compile time because the callback passes optionals of both kinds.
      auto text = [](const auto& value) {
        if (!value) return std::string("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>)
          return std::string(*value ? "T" : "F");
        else
          return *value;
      };
      // The last four flags are printed without spaces, so "feedback m7 - - - ---T" means no chat
      // id, no rating, no other text, and only notHelpful set.
      calls.push_back("feedback " + uuid + " " + text(chatId) + " " + text(isLike) + " " + text(other) + " " +
                      text(incomplete) + text(incorrect) + text(irrelevant) + text(notHelpful));
    };
    provider->onRegenerate = [this](std::string uuid) { calls.push_back("regenerate " + uuid); };
    provider->onClear = [this] { calls.push_back("clear"); };
    provider->onMessageSend = [this](WebMessage message) {
      calls.push_back("send " + message.content + " " + std::string(rawValue(message.type)));
    };
    // The two messages differ in type and in their last argument, which lets the accept action be
    // tested with both outcomes.
    provider->history().set(
        {WebMessage::make(7, "m7", WebMessage::MessageType::nl2Code, WebMessage::MessageStatus::success,
                          WebMessage::Role::assistant, "answer seven", std::nullopt, std::nullopt,
                          std::nullopt, "Tarvix", "functionSplit"),
         WebMessage::make(9, "m9", WebMessage::MessageType::explain, WebMessage::MessageStatus::success,
                          WebMessage::Role::assistant, "answer nine", std::nullopt, std::nullopt,
                          std::nullopt, "Tarvix", "explain")});
    // Runs what the history change has scheduled and drops the resulting scripts, so the tests
    // start with none recorded.
    clock->runDue();
    view->clearScripts();
  }
  void action(std::int64_t id, JSON data) { request("messageActionTriggerEvent", id, std::move(data)); }

  std::vector<std::string> calls;
};

TEST_F(PageEventTest, CodeIndexRequestsAnswerAsTheTableSays) {
  std::optional<std::int64_t> progress = 37;
  bool fails = false;
  int recreated = 0;
  provider->onReCreateCodeIndex = [&] { ++recreated; };
  // Reads the two variables at call time, so each case can change them. They are passed by value
  // to an inner lambda without captures, because a coroutine keeps its parameters but not the
  // closure it was called on. The exception is thrown inside the coroutine and so surfaces when
  // the task is awaited.
  provider->onGetWorkspaceIndexProgress = [&]() -> Task<std::optional<std::int64_t>> {
    return [](std::optional<std::int64_t> value, bool fail) -> Task<std::optional<std::int64_t>> {
      if (fail) throw std::runtime_error("no index");
      co_return value;
    }(progress, fails);
  };
  const JSON done = {{"progress", 100}};
  // Only "inquire" uses the provider's progress. A missing, non-text or unknown command is
  // answered with 100, and so is an inquiry for which the provider has no value. A provider that
  // throws leaves the request unanswered, and "recreate" is answered with null.
  const struct {
    std::optional<JSON> data;
    std::optional<std::int64_t> progress;
    bool fails;
    std::optional<JSON> reply;  // none: no reply at all
  } cases[] = {
      {std::nullopt, 37, false, done},
      {JSON{{"other", 1}}, 37, false, done},
      {JSON{{"command", 5}}, 37, false, done},
      {JSON{{"command", "rebuild"}}, 37, false, done},
      {JSON{{"command", "inquire"}}, 37, false, JSON{{"progress", 37}}},
      {JSON{{"command", "inquire"}}, std::nullopt, false, done},
      {JSON{{"command", "inquire"}}, 37, true, std::nullopt},
      {JSON{{"command", "recreate"}}, 37, false, JSON(nullptr)},
  };
  std::int64_t id = 0;
  for (const auto& entry : cases) {
    progress = entry.progress;
    fails = entry.fails;
    // Without this, replies() would also return the answers to earlier cases, and the count of one
    // below would fail.
    view->clearScripts();
    request("codeIndexEvent", ++id, entry.data);
    auto answers = replies();
    if (!entry.reply) {
      EXPECT_TRUE(answers.empty()) << id;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << id;
    EXPECT_EQ(answers[0]["data"], *entry.reply) << id;
  }
  // Eight cases ran, and only the one with "recreate" may reach the provider's rebuild.
  EXPECT_EQ(recreated, 1);

  // With no chat in the view model both commands are still answered: null for recreate and 100 for
  // inquire, since there is no provider to ask.
  viewModel->chat().set(nullptr);
  view->clearScripts();
  request("codeIndexEvent", 20, JSON{{"command", "recreate"}});
  request("codeIndexEvent", 21, JSON{{"command", "inquire"}});
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[0]["data"], JSON(nullptr));
  EXPECT_EQ(replies()[1]["data"], done);
}

TEST_F(PageEventTest, ConversationRequestsReachTheProvider) {
  // The message's type follows from the slash command: "explain" is recorded as the type in the
  // expected "send why? explain".
  request("querySendEvent", 1, JSON{{"prompt", "why?"}, {"agent", "Tarvix"}, {"slash", "explain"}});
  // A query whose data is not an object is dropped, so only one send is recorded.
  request("querySendEvent", 2, JSON("not an object"));
  request("clearSessionEvent", 3);
  request("messagesFetchEvent", 4);
  request("inputHistoryFetchEvent", 5);
  request("workspaceStatusEvent", 6);
  EXPECT_EQ(calls, (std::vector<std::string>{"send why? explain", "clear"}));
  auto answers = replies();
  // Six requests give three answers: sending and clearing are not answered, and the three fetches
  // are answered in the order they were made.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["data"].size(), 2u);
  EXPECT_EQ(answers[0]["data"][0]["uuid"], "m7");
  EXPECT_EQ(answers[1]["data"], JSON::array());
  EXPECT_EQ(answers[2]["data"], (JSON{{"workspaceOpened", true}, {"fileOpened", true}}));

  // Without a chat the messages are null instead of a list, and the page's init request still
  // brings the push that focuses the input.
  viewModel->chat().set(nullptr);
  request("messagesFetchEvent", 7);
  request("webViewInitEvent", 8);
  EXPECT_EQ(replies().back()["data"], JSON(nullptr));
  EXPECT_EQ(pushes("inputFocusEvent"), std::vector<JSON>{JSON(nullptr)});
}

TEST_F(PageEventTest, MessageActionsCopyApplyRateAndRegenerate) {
  const auto copy = static_cast<int>(CopyButtonType::copy);
  const auto apply = static_cast<int>(CopyButtonType::apply);
  const auto top = static_cast<int>(CopyButtonType::applyToTop);
  // For "copyAll" the content is the id of the message to copy, so id 7 with content 9 copies
  // "answer nine" and reports m9; the unknown id 99 copies nothing but is answered. "accept"
  // reports the code to the provider without touching the pasteboard, as apply for m7 and
  // applyToTop for m9. One feedback action can make two calls, one for the rating and one for the
  // details, where the number given as otherFeedback is ignored. Unknown actions, including "Copy"
  // with a capital, and wrongly typed fields get no reply.
  const struct {
    JSON data;
    std::vector<std::string> calls;
    std::optional<std::string> pasteboard;
    bool replied;
  } cases[] = {
      {{{"messageId", 7}, {"action", "copy"}, {"content", "let x = 1"}},
       {"copied m7 let x = 1 " + std::to_string(copy)},
       "let x = 1",
       true},
      {{{"messageId", 7}, {"action", "copyAll"}, {"content", 9}},
       {"copied m9 answer nine " + std::to_string(copy)},
       "answer nine",
       true},
      {{{"messageId", 7}, {"action", "copyAll"}, {"content", 99}}, {}, std::nullopt, true},
      {{{"messageId", 7}, {"action", "accept"}, {"content", "f()"}},
       {"copied m7 f() " + std::to_string(apply)},
       std::nullopt,
       true},
      {{{"messageId", 9}, {"action", "accept"}, {"content", "g()"}},
       {"copied m9 g() " + std::to_string(top)},
       std::nullopt,
       true},
      {{{"messageId", 7},
        {"action", "feedback"},
        {"content", {{"isLike", "true"}, {"userFeedback", {{"notHelpful", true}, {"otherFeedback", 3}}}}}},
       {"feedback m7 - true - ----", "feedback m7 - - - ---T"},
       std::nullopt,
       true},
      {{{"messageId", 7}, {"action", "feedback"}, {"content", "bad"}}, {}, std::nullopt, true},
      {{{"messageId", 9}, {"action", "regenerate"}}, {}, std::nullopt, true},
      {{{"messageId", 7}, {"action", "Copy"}, {"content", "x"}}, {}, std::nullopt, false},
      {{{"messageId", 7}, {"action", "diff"}}, {}, std::nullopt, false},
      {{{"messageId", 7}, {"action", "copy"}, {"content", 5}}, {}, std::nullopt, false},
      {{{"messageId", "7"}, {"action", "copy"}, {"content", "x"}}, {}, std::nullopt, false},
  };
  std::int64_t id = 0;
  for (const auto& entry : cases) {
    // All three records are emptied for each case; an empty pasteboard then means that this action
    // wrote nothing.
    calls.clear();
    pasteboard->clearContents();
    view->clearScripts();
    action(++id, entry.data);
    EXPECT_EQ(calls, entry.calls) << entry.data;
    EXPECT_EQ(pasteboard->string(), entry.pasteboard) << entry.data;
    ASSERT_EQ(replies().size(), entry.replied ? 1u : 0u) << entry.data;
    if (entry.replied) {
      EXPECT_EQ(replies()[0]["data"], JSON(nullptr));
    }
  }

  // The pasteboard is written even when there is no chat to report the copy to.
  viewModel->chat().set(nullptr);
  action(99, JSON{{"messageId", 7}, {"action", "copy"}, {"content", "still copied"}});
  EXPECT_EQ(pasteboard->string(), "still copied");
}

TEST_F(PageEventTest, LoggingOutOnSaaSClearsTheKeyAndTheConversationThenTellsThePage) {
  set(*sharedUserDefaults(), std::string("key-1"), &UserDefaultPreferenceKeys::license);
  // A key change is itself pushed after a delay of one second, so the clock passes that point
  // before the scripts are cleared.
  clock->advance(std::chrono::seconds(2));
  view->clearScripts();
  request("loginOutEvent", 1);
  // Both are checked before the clock moves: the key and the conversation are cleared at once, and
  // only the push to the page waits.
  EXPECT_EQ(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::license), "");
  EXPECT_EQ(calls, std::vector<std::string>{"clear"});
  // The delay must already be waiting on the manual clock before time is advanced, or the advance
  // would not count towards it.
  ASSERT_TRUE(settleUntil([&] { return clock->sleeperCount() > 0; }));
  // Brackets the delay: nothing after 900 ms, and the push once another 100 ms make it a full
  // second.
  clock->advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(pushes("loginStatusChangeEvent").empty());
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(pushes("loginStatusChangeEvent"), std::vector<JSON>{JSON(false)});
  // The page learns of the logout by the push alone; the request itself gets no reply.
  EXPECT_TRUE(replies().empty());
}

TEST_F(PageEventTest, AnAccessKeyChangePushesTheAccountStateOnSaaSOnly) {
  // Writes the key, lets the one-second delay run out and returns the resulting pushes in order,
  // each as the event name followed by its data. The scripts are cleared first, so the list
  // belongs to this change only.
  const auto changeKey = [&](const std::string& key) {
    view->clearScripts();
    set(*sharedUserDefaults(), key, &UserDefaultPreferenceKeys::license);
    EXPECT_TRUE(settleUntil([&] { return clock->sleeperCount() > 0; }));
    clock->advance(std::chrono::seconds(1));
    std::vector<std::string> pushed;
    for (auto& [kind, data] : evaluated())
      pushed.push_back(data["event"].get<std::string>() + " " + data["data"].dump());
    return pushed;
  };
  // The flags are pushed only when the account has a private deployment; without that setting, in
  // the next step, the login state and the customized mark remain.
  setKeyConfiguration(true, true);
  EXPECT_EQ(changeKey("key-1"), (std::vector<std::string>{
                                    "loginStatusChangeEvent true",
                                    R"(featureFlagsChangeEvent {"enableUserGuide":false,"tarvixPlus":false})",
                                    R"(customizeUserChangeEvent {"customized":true})"}));
  setKeyConfiguration(true);
  EXPECT_EQ(changeKey("key-2"),
            (std::vector<std::string>{"loginStatusChangeEvent true",
                                      R"(customizeUserChangeEvent {"customized":true})"}));
  // With no account detail and the key emptied, the login state is the only push.
  setKeyConfiguration(std::nullopt);
  EXPECT_EQ(changeKey(""), std::vector<std::string>{"loginStatusChangeEvent false"});
  for (auto platform : {AppConfig::PlatformType::internal, AppConfig::PlatformType::poc}) {
    AppConfig::setPlatform(platform);
    // The platform's name is added to the key so that the second round writes a new value and is a
    // real change. The delay still starts on these platforms, but nothing is pushed when it ends.
    EXPECT_TRUE(changeKey("key-3" + AppConfig::platform()).empty());
  }
}

TEST_F(PageEventTest, TheSystemAppearanceSetElsewherePushesTheThemeWithoutAReload) {
  const auto loads = view->loads().size();
  // Written under another name and then renamed into place, so whoever watches the preferences
  // file sees a complete one and not a half-written state.
  PropertyList(PropertyListDictionary{{"AppleInterfaceStyle", PropertyList("Light")}})
      .writeFile(home.path() / "Library/Preferences/.GlobalPreferences.plist.new", PropertyListFormat::xml);
  std::filesystem::rename(home.path() / "Library/Preferences/.GlobalPreferences.plist.new",
                          home.path() / "Library/Preferences/.GlobalPreferences.plist");
  ASSERT_TRUE(settleUntil([&] { return !pushes("colorThemeChangeEvent").empty(); }));
  // The file says Light while the page is told "dark": the system change only triggers the push,
  // and the value comes from the view model.
  EXPECT_EQ(pushes("colorThemeChangeEvent"), std::vector<JSON>{JSON("dark")});  // the view model's scheme
  EXPECT_EQ(view->loads().size(), loads);
}

TEST_F(PageEventTest, ThemeLanguageUserNameAndEditorRequests) {
  request("colorThemeFetchEvent", 1);
  request("languageFetchEvent", 2);
  // Answered by a push and not by a reply, which is why three requests give only two answers
  // below.
  request("editorChangedEvent", 3);
  set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
  ASSERT_TRUE(settleUntil([&] { return !pushes("usernameChangeEvent").empty(); }));
  auto answers = replies();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["data"], "dark");
  EXPECT_EQ(answers[1]["data"], "zh");
  // With no editor active the push still carries the key, set to null.
  EXPECT_EQ(pushes("editorChangedEvent"), (std::vector<JSON>{JSON{{"activeEditor", nullptr}}}));
  EXPECT_EQ(pushes("usernameChangeEvent"), (std::vector<JSON>{JSON{{"configUsername", "ada"}}}));

  // With no view model to ask, the theme request is answered with "light". The scripts are cleared
  // first so that the first reply is the new one.
  listener->setViewModel(nullptr);
  view->clearScripts();
  request("colorThemeFetchEvent", 4);
  EXPECT_EQ(replies().at(0)["data"], "light");
}

TEST(ChatPageEditorRecordTest, TheFirstSelectionsLinesAreOneBased) {
  const auto record = [](std::vector<CursorRange> selections) {
    EditorInformation information;
    information.documentURL = "file:///Users/a/App/My%20View.swift";
    information.relativePath = "/App/My View.swift";
    information.editorContent =
        EditorInformation::SourceEditorContent("", {}, std::move(selections), CursorPosition{2, 0}, 0, {});
    return chatPageEditorRecord(information);
  };
  EXPECT_EQ(record({CursorRange{{2, 1}, {4, 3}}, CursorRange{{8, 0}, {9, 0}}}),
            (JSON{{"relativePath", "/App/My View.swift"}, {"name", "My View.swift"}, {"selection", {3, 5}}}));
  EXPECT_EQ(record({CursorRange{{2, 1}, {2, 1}}})["selection"], JSON(nullptr));
  EXPECT_EQ(record({})["selection"], JSON(nullptr));
}

// Checks the pin with a fake window that changes state only when toggled and does not tell the
// model. Tests therefore set the model's full-screen flag themselves and can hold the two apart,
// as when a window is slow to leave full screen.
class ChatWindowViewModelTest : public XcodeTestCase {
 protected:
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // The initializer reads the window, so the window has to stay declared above the model.
  std::shared_ptr<ChatWindowViewModel> model = [this] {
    auto made = std::make_shared<ChatWindowViewModel>(nullptr, ColorScheme::dark);
    made->chatWindow = window;
    return made;
  }();
};

TEST_F(ChatWindowViewModelTest, ThePinFlipsOutsideFullScreen) {
  model->toggleDetached();
  EXPECT_TRUE(model->isDetached().get());
  model->toggleDetached();
  EXPECT_FALSE(model->isDetached().get());
  // Only the model's flag is set and the window stays as it was, so an unwanted toggle would show
  // up as a full-screen window in the last check.
  model->isFullScreen().set(true);
  model->toggleDetached();  // attached in full screen: only flips
  EXPECT_TRUE(model->isDetached().get());
  EXPECT_FALSE(window->isFullScreen());
}

TEST_F(ChatWindowViewModelTest, InFullScreenThePinLeavesItAndRetriesEverySecond) {
  window->toggleFullScreen();
  model->isFullScreen().set(true);
  model->isDetached().set(true);
  // Unpinning in full screen first asks the window to leave it; the pin stays set until the model
  // reports that the window has left.
  model->toggleDetached();
  clock->runDue();
  EXPECT_FALSE(window->isFullScreen());
  EXPECT_TRUE(model->isDetached().get());

  clock->advance(std::chrono::seconds(1));  // still reported in full screen: toggles again
  // The model's flag is still true after a second, so the window is toggled again, which takes the
  // fake one back from false to true.
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_TRUE(model->isDetached().get());

  model->isFullScreen().set(false);  // the window left it
  clock->advance(std::chrono::seconds(1));
  // Once the flag is false the next check drops the pin and stops toggling; the fake window
  // therefore keeps the full-screen state left by the retry.
  EXPECT_FALSE(model->isDetached().get());
  EXPECT_TRUE(window->isFullScreen());
}

}  // namespace
}  // namespace tarvix
