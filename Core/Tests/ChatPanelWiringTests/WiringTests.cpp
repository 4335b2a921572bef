// The chat page's provider for a recording chat service: which road each question takes, the page's
// form of the conversation, what the handlers do before and after the service is released, and the
// mirror when reads finish late.
#include "ChatPanel/ChatServiceWiring.h"
#include "SuggestionWidgetTesting/RecordingChat.h"

#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Role = ChatMessage::Role;
using Status = ChatMessage::MessageStatus;
using Type = ChatMessage::MessageType;
using Action = WebMessage::Action;

// Tests the provider that joins a chat page to a chat service. Calls on the service and events
// sent to the page go into one ChatRecording, so a single list of strings shows both what happened
// and in which order. The handlers work asynchronously: a test calls one, waits until something is
// recorded, then lets asked() run the remaining due work. The mirror tests go the other way,
// changing the service's state and watching the provider's history, with promises that hold a read
// back.
CustomCommand chatCommand(std::string name, std::string slash) {
  return CustomCommand{.commandId = std::nullopt,
                       .name = std::move(name),
                       .agent = "Tarvix",
                       .slash = std::move(slash),
                       .feature = CustomCommand::Feature::ChatWithSelection{}};
}

class WiringTest : public XcodeTestCase {
 protected:
  WiringTest() {
    // Page events are written with a "page " prefix into the list the service uses, which lets a
    // test check their order against the service's calls.
    environment.sendEvent = [this](WebViewEvent event, std::optional<JSON> data) {
      recording->add("page " + std::string(rawValue(event)) + " " + (data ? data->dump() : "nil"));
    };
    provider = makeChatWebProvider(service, environment);
  }

  /// What the service was asked, the first mirror's read aside.
  std::vector<std::string> asked() {
    // Due work runs before the list is read, so a call too many shows up as well as the expected
    // one.
    clock->runDue();
    return recording->entries();
  }

  WebMessage question(std::optional<std::string> agent, std::optional<std::string> slash,
                      std::optional<bool> intent = std::nullopt) {
    WebMessage message;
    message.content = "typed";
    message.agent = std::move(agent);
    message.slash = std::move(slash);
    message.chatIntentRecognition = intent;
    return message;
  }

  // The fixture keeps its own reference, so the entries can still be read after the service has
  // been released.
  std::shared_ptr<ChatRecording> recording = std::make_shared<ChatRecording>();
  std::shared_ptr<RecordingChatService> service = std::make_shared<RecordingChatService>(recording, 1);
  ChatWiringEnvironment environment;
  std::shared_ptr<ChatWebProvider> provider;
};

TEST_F(WiringTest, EachQuestionTakesTheRoadOfItsAgentAndSlash) {
  set(*sharedUserDefaults(),
      std::vector<CustomCommand>{chatCommand("first", "review"), chatCommand("second", "review")},
      &UserDefaultPreferenceKeys::customCommands);
  // No agent, "Taskweave", and "Tarvix" without a slash all take the taskweave road. "Tarvix" with
  // a slash runs the first stored command that has it, so "review" gives "first" although "second"
  // matches too; a slash no stored command has goes to send. Any other name goes to a plugin, and
  // the match is exact: "tarvix" and the empty string count as other names. An unset intent
  // reaches taskweave as false.
  const struct {
    WebMessage message;
    std::string road;
  } cases[] = {
      {question(std::nullopt, std::nullopt), "chat.taskweave 1 typed|Taskweave|nil|0|false"},
      {question("Taskweave", "explain", true), "chat.taskweave 1 typed|Taskweave|explain|0|true"},
      {question("Tarvix", std::nullopt, true), "chat.taskweave 1 typed|Taskweave|nil|0|true"},
      {question("Tarvix", "review"), "chat.command 1 first|review"},
      {question("Tarvix", "optimize"), "chat.send 1 typed|nil|nil|true"},
      {question("tarvix", "explain"), "chat.plugin 1 typed|tarvix|explain|0"},
      {question("", std::nullopt), "chat.plugin 1 typed||nil|0"},
      {question("Reviewer", std::nullopt, true), "chat.plugin 1 typed|Reviewer|nil|0"},
  };
  for (const auto& item : cases) {
    recording->clear();
    provider->onMessageSend(item.message);
    ASSERT_TRUE(settleUntil([&] { return !recording->entries().empty(); }));
    EXPECT_EQ(asked(), std::vector<std::string>{item.road})
        << item.message.agent.value_or("nil") << " " << item.message.slash.value_or("nil");
  }
}

TEST_F(WiringTest, StoredCommandsThatDoNotDecodeRouteAsTheBuiltInOnes) {
  // The stored text is broken JSON, so the command list cannot be read from it. The first built-in
  // command is still found by its slash, which shows that a bad value does not leave the list
  // empty.
  sharedUserDefaults()->set("TarvixCommands", PropertyList(std::string("[{broken")));
  const auto& builtIn = builtInCustomCommands().front();
  provider->onMessageSend(question("Tarvix", builtIn.slash));
  ASSERT_TRUE(settleUntil([&] { return !recording->entries().empty(); }));
  EXPECT_EQ(asked(), std::vector<std::string>{"chat.command 1 " + builtIn.name + "|" + builtIn.slash});
}

TEST_F(WiringTest, MessagesReachThePageWithEmptyTextsAndTheActionsOfTheirRoleAndType) {
  // This message has neither text nor code. The page gets empty strings for both instead of
  // missing values.
  ChatMessage bare("u1", Role::user, Status::success, Type::explain, std::nullopt);
  bare.intId = 7;
  auto converted = webMessage(bare);
  EXPECT_EQ(converted.id, 7);
  EXPECT_EQ(converted.uuid, "u1");
  EXPECT_EQ(converted.content, "");
  EXPECT_EQ(converted.code, std::optional<std::string>(""));
  EXPECT_EQ(converted.stream, std::optional<bool>(true));

  // Only an assistant's message has actions, and a unit test lacks accept. For the user and the
  // system the list is present but empty, which the comparison with a filled optional tells apart
  // from no list.
  const struct {
    Role role;
    Type type;
    std::vector<Action> actions;
  } cases[] = {
      {Role::user, Type::explain, {}},
      {Role::system, Type::session, {}},
      {Role::assistant,
       Type::unitTest,
       {Action::regenerate, Action::feedback, Action::copy, Action::copyAll}},
      {Role::assistant,
       Type::explain,
       {Action::regenerate, Action::feedback, Action::copy, Action::accept, Action::copyAll}},
  };
  for (const auto& item : cases) {
    ChatMessage message("u", item.role, Status::success, item.type, "text", "code");
    EXPECT_EQ(webMessage(message).actions, std::optional(item.actions)) << rawValue(item.type);
  }
}

TEST_F(WiringTest, TheEngineStartComesBeforeItsDataAndNothingIsSentWithoutData) {
  provider->onWebViewInit();
  ASSERT_TRUE(settleUntil([&] { return recording->contains("chat.engineInit 1"); }));
  EXPECT_EQ(asked(), std::vector<std::string>{"chat.engineInit 1"});

  // With data the order is fixed: the engine start, then an init event without a body, then the
  // completion data as an array.
  service->engineInitData = std::vector<JSON>{JSON{{"model", "m"}}};
  recording->clear();
  provider->onWebViewInit();
  ASSERT_TRUE(settleUntil([&] { return recording->entries().size() == 3; }));
  EXPECT_EQ(asked(), (std::vector<std::string>{"chat.engineInit 1", "page engineInitEvent nil",
                                               R"(page updateChatCompletionEvent [{"model":"m"}])"}));
}

TEST_F(WiringTest, AfterTheServiceIsReleasedEveryHandlerDoesNothing) {
  // The provider is a parameter and not a capture because a coroutine copies its parameters into
  // its frame, while captures live only as long as the temporary lambda.
  auto files =
      runOnMainUntilDone([](std::shared_ptr<ChatWebProvider> provider) -> Task<std::vector<std::string>> {
        co_return provider->onGetOpenAndRecentFiles();
      }(provider));
  EXPECT_EQ(files, std::vector<std::string>{});
  recording->clear();
  // Had the provider kept the service alive, the handlers below would still reach it and leave
  // entries in the recording.
  service.reset();

  provider->onMessageSend(question(std::nullopt, std::nullopt));
  provider->onStop();
  provider->onClear();
  provider->onDeleteMessage("u1");
  provider->onRegenerate("u1");
  provider->onFeedback("u1", "c1", "true", std::nullopt, true, false, std::nullopt, std::nullopt);
  provider->onWebViewInit();
  provider->onReCreateCodeIndex();
  EXPECT_EQ(provider->onGetOpenAndRecentFiles(), std::vector<std::string>{});
  auto proxy = runOnMainUntilDone(provider->onTaskweaveAPIProxy("getUser", std::nullopt));
  auto progress = runOnMainUntilDone(provider->onGetWorkspaceIndexProgress());
  EXPECT_EQ(proxy, std::nullopt);
  EXPECT_EQ(progress, std::nullopt);
  // A second passes so that work a handler had put off would also be recorded before the check.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(asked(), std::vector<std::string>{});
}

class MirrorTest : public WiringTest {
 protected:
  static ChatPanelState stateWith(std::string answer, bool receiving) {
    ChatPanelState state;
    state.history.emplace_back("a1", Role::assistant, receiving ? Status::inProgress : Status::success,
                               Type::explain, std::move(answer));
    state.isReceivingMessage = receiving;
    return state;
  }
  std::string shownAnswer() {
    return provider->history().get().empty() ? "" : provider->history().get()[0].content;
  }
};

TEST_F(MirrorTest, AnOlderReadThatFinishesLastNeverWinsOverTheNewerHistory) {
  clock->runDue();  // the first run, of the empty conversation
  auto older = std::make_shared<Promise<void>>();
  service->state = stateWith("partial", true);
  // The next read waits for this promise, so the read that belongs to "partial" is still out when
  // the newer state arrives.
  service->holdNextRead = older;
  service->notifyChange();
  clock->runDue();
  // The answer ends while the first read is still out.
  service->state = stateWith("partial and the end", false);
  service->notifyChange();
  clock->runDue();
  older->setValue();
  ASSERT_TRUE(settleUntil([&] { return shownAnswer() == "partial and the end"; }));
  // The extra second gives a late write from the older read its chance to replace the finished
  // answer.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(shownAnswer(), "partial and the end");
  EXPECT_FALSE(provider->isReceivingMessage().get());
}

TEST_F(MirrorTest, AWriteMadeJustAfterItsNotificationIsMirrored) {
  clock->runDue();
  service->state.extraSystemPrompt = "before";
  // The state has to be read after the notification returns; a mirror that read it during the call
  // would show "before" and no answer.
  service->notifyChange();
  // The notification comes before the change, as the service's do.
  service->state = stateWith("answer", false);
  service->state.systemPrompt = "system";
  service->state.extraSystemPrompt = "extra";
  ASSERT_TRUE(settleUntil([&] { return shownAnswer() == "answer"; }));
  EXPECT_EQ(provider->systemPrompt, "system");
  EXPECT_EQ(provider->extraSystemPrompt, "extra");
}

TEST_F(MirrorTest, NotificationsDuringARunMakeExactlyOneMoreRun) {
  clock->runDue();
  auto held = std::make_shared<Promise<void>>();
  service->holdNextRead = held;
  int changes = 0;
  auto counting = provider->history().subscribe(MainExecutor::shared(), [&](const auto&) { ++changes; });
  clock->runDue();
  // Anything delivered for the subscription and the first run is dropped here, so that only the
  // runs below are counted.
  changes = 0;
  service->notifyChange();
  clock->runDue();
  for (int i = 0; i < 3; ++i) service->notifyChange();
  clock->runDue();
  held->setValue();
  clock->advance(std::chrono::seconds(1));
  // One change comes from the held run and one from the single run that follows it. Three separate
  // runs for the three notifications would give 4, and dropping them would give 1.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace tarvix
