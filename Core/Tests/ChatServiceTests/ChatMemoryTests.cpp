// The memory actor: which messages go out, the history edits with their change notifications, the
// completion handler through the edits, and the context-aware memory's composition of the prompt.
#include "ChatService/AutoManagedChatMemory.h"
#include "ChatService/ContextAwareAutoManagedChatMemory.h"
#include "ChatTestSupport.h"
#include "Preferences/UserDefaultsStore.h"

#include <atomic>

namespace tarvix {
namespace {

using Role = ChatMessage::Role;
using Status = ChatMessage::MessageStatus;

// Covers the path of a message from history to sending. Edits change the history and fire the
// change handler; prepareForSending picks what messages() then returns. The context-aware memory
// also takes the newest question, cuts its scope prefix off, hands scopes and text to the
// collectors and sets the system prompt. Edits are asynchronous, so the tests finish one with run
// before the next. The selection and the prefix parser are plain functions, tested by tables.
// contents() reduces messages to their texts and writes "(none)" for an absent content, so that it
// differs from an empty one.
std::vector<std::string> contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& entry : messages) texts.push_back(entry.content().value_or("(none)"));
  return texts;
}

TEST(SelectSendingMessagesTest, AlternatingRolesEndingWithAnAnswer) {
  const auto q1 = question("Q1"), a1 = answer("A1"), q2 = question("Q2"), a2 = answer("A2");
  const auto q3 = question("Q3"), a3 = answer("A3"), empty = answer("");
  const auto system = message(Role::system, "S");
  struct Case {
    const char* name;
    std::vector<ChatMessage> history;
    std::int64_t count;
    std::vector<std::string> selected;
  };
  // The chain reads from the newest answer backwards and stops where two neighbours have the same
  // role. In the second case A2 and Q2 are taken, the empty answer is skipped, and Q1 would stand
  // next to another question, so it stays out. A positive count limits the chain, which must still
  // begin with a question: 5 leaves two pairs, 1 leaves nothing. With 0 or -1 there is no limit,
  // but a leading answer is still dropped.
  const std::vector<Case> cases = {
      {"a trailing question stays out", {q1, a1, q2}, 6, {"Q1", "A1"}},
      {"an empty answer is skipped, the question before it repeats a role",
       {q1, empty, q2, a2},
       6,
       {"Q2", "A2"}},
      {"count 1 keeps nothing", {q1, a1, q2, a2}, 1, {}},
      {"count 5 keeps at most four", {q1, a1, q2, a2, q3, a3}, 5, {"Q2", "A2", "Q3", "A3"}},
      {"count 0 keeps the whole chain", {q1, a1, q2, a2, q3, a3}, 0, {"Q1", "A1", "Q2", "A2", "Q3", "A3"}},
      {"count -1 keeps the whole chain", {a1, q2, a2, q3, a3}, -1, {"Q2", "A2", "Q3", "A3"}},
      {"only system and user messages", {system, q1, q2}, 6, {}},
      {"an absent content is skipped", {q1, answer(std::nullopt), q2, a2}, 6, {"Q2", "A2"}},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(contents(selectSendingMessages(entry.history, entry.count)), entry.selected) << entry.name;
  }
}

class ChatMemoryTest : public ChatTestCase {
 protected:
  ChatMemoryTest() {
    // The handler owns a share of the counter, so a late notification cannot reach a destroyed one
    // even though the fixture's own pointer goes away before the memory.
    memory->setHistoryChangeHandler([changes = changes] { ++*changes; });
    run(memory->history());  // the handler is in place once a later task ran
  }

  std::shared_ptr<AutoManagedChatMemory> memory =
      AutoManagedChatMemory::make("system text", std::make_shared<UserPreferenceChatConfiguration>());
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ChatMemoryTest, TheSystemMessage) {
  const auto system = run(memory->systemPrompt());
  EXPECT_EQ(system.role, Role::system);
  EXPECT_EQ(system.status(), Status::success);
  EXPECT_EQ(system.type, ChatMessage::MessageType::session);
  EXPECT_EQ(system.chatId, "");
  EXPECT_EQ(system.intId, 0);
  EXPECT_EQ(system.content(), "system text");
  EXPECT_EQ(system.id.size(), 36U);
}

TEST_F(ChatMemoryTest, EveryEditNotifiesOnceAlsoWhenNothingMatched) {
  run(memory->appendMessage(message(Role::user, "Q1", "q1", 1)));
  run(memory->appendMessage(message(Role::assistant, std::nullopt, "a1", 2)));
  run(memory->appendMessage(message(Role::user, "Q2", "q2", 3)));
  EXPECT_EQ(*changes, 3);

  // A known id keeps the length and the place.
  run(memory->appendMessage(message(Role::assistant, "replaced", "a1", 2)));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"Q1", "replaced", "Q2"}));

  run(memory->updateMessage("missing", [](ChatMessage& entry) { entry.setContent("x"); }));
  // No message has intId 99; the chunk is discarded, not turned into a new message, yet the
  // handler fires.
  run(memory->appendContent(99, "x", Status::success));
  run(memory->removeMessages("missing"));
  // Three appends, one replacement and three edits that matched nothing make 7; the removal and
  // the clearing below bring it to 9. Reading the history does not count.
  EXPECT_EQ(*changes, 7);
  EXPECT_EQ(run(memory->history()).size(), 3U);

  run(memory->removeMessages("q1"));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"replaced", "Q2"}));
  run(memory->removeAllMessages());
  EXPECT_TRUE(run(memory->history()).empty());
  EXPECT_EQ(*changes, 9);
}

// A view of the history costs no copy, and no change made after it was taken reaches it: an edit, a
// replaced history, an edit of a single message, while one view or two are held.
TEST_F(ChatMemoryTest, AViewOfTheHistoryKeepsWhatItSaw) {
  run(memory->appendMessage(message(Role::user, "Q1", "q1", 1)));
  const auto first = run(memory->historyView());
  run(memory->appendMessage(message(Role::assistant, "A1", "a1", 2)));
  const auto second = run(memory->historyView());
  run(memory->updateMessage("q1", [](ChatMessage& entry) { entry.setContent("changed"); }));
  run(memory->setHistory({message(Role::user, "new", "n", 1)}));
  const auto third = run(memory->historyView());
  run(memory->removeAllMessages());

  EXPECT_EQ(contents(*first), (std::vector<std::string>{"Q1"}));
  EXPECT_EQ(contents(*second), (std::vector<std::string>{"Q1", "A1"}));
  EXPECT_EQ(contents(*third), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(run(memory->history()).empty());
  // Without a view held, the next edit changes the list in place: a view taken now is the history.
  run(memory->appendMessage(message(Role::user, "Q2", "q2", 1)));
  const auto fourth = run(memory->historyView());
  const auto* before = fourth.get();
  EXPECT_EQ(contents(*fourth), (std::vector<std::string>{"Q2"}));
  // No edit came between the two views, so both share one list; the fourth view keeps it alive, so
  // the address cannot have been reused.
  EXPECT_EQ(run(memory->historyView()).get(), before);
}

// The memory finds a message by its id without walking the conversation; what it finds stays the
// first entry of that id through duplicates, an id changed by an edit, a removal in the middle, an
// arbitrary edit and a replaced history.
TEST_F(ChatMemoryTest, EditsOfOneMessageFindTheFirstEntryOfItsId) {
  run(memory->setHistory({message(Role::user, "x1", "x", 1), message(Role::assistant, "y", "y", 2),
                          message(Role::user, "x2", "x", 3)}));
  run(memory->appendMessage(message(Role::user, "x1 again", "x", 1)));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"x1 again", "y", "x2"}));

  // The first "x" becomes "z": the next "x" is the second one, and "z" is found.
  run(memory->updateMessage("x", [](ChatMessage& entry) { entry.id = "z"; }));
  run(memory->appendContent("x", "+", Status::success));
  run(memory->appendContent("z", "+", Status::success));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"x1 again+", "y", "x2+"}));

  // An id changed through the intId, then a new message, then one removed in the middle.
  run(memory->updateMessage(2, [](ChatMessage& entry) { entry.id = "w"; }));
  run(memory->appendMessage(message(Role::assistant, "v", "v", 4)));
  run(memory->appendContent("w", "!", Status::success));
  // Both entries behind "w" move up, "x" from place 2 to 1 and "v" from 3 to 2; the next two edits
  // go wrong if remembered places are not corrected.
  run(memory->removeMessages("w"));
  run(memory->appendContent("v", "?", Status::success));
  run(memory->appendMessage(message(Role::user, "x2 replaced", "x", 3)));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"x1 again+", "x2 replaced", "v?"}));

  // An arbitrary edit may change any id; the next edit of one message still finds the right entry.
  run(memory->editHistory([](std::vector<ChatMessage>& history) {
    // The last entry, the old "v", is removed, and the first takes over its id, so "v" now means
    // place 0 instead of 2.
    history.front().id = "v";
    history.pop_back();
  }));
  run(memory->appendContent("v", "#", Status::success));
  run(memory->removeMessages("x"));
  run(memory->appendMessage(message(Role::user, "new", "n", 5)));
  EXPECT_EQ(contents(run(memory->history())), (std::vector<std::string>{"x1 again+#", "new"}));
  EXPECT_EQ(*changes, 15);
}

TEST_F(ChatMemoryTest, StreamingIntoAnAnswer) {
  auto reply = message(Role::assistant, std::nullopt, "a", 2);
  reply.setStatus(Status::inProgress);
  auto completions = std::make_shared<std::vector<std::string>>();
  reply.completionHandler = [completions](const ChatMessage& done) {
    completions->push_back(done.content().value_or("(none)") + " " + std::string(rawValue(done.status())));
  };
  // A count from before the chunks arrive; changed content makes it stale, and the test expects it
  // gone.
  reply.tokensCount = 5;
  run(memory->appendMessage(reply));

  // A chunk into an absent content becomes the content; an absent chunk changes only the status.
  run(memory->appendContent(2, "Hel", Status::inProgress));
  run(memory->appendContent("a", "lo", Status::inProgress));
  run(memory->appendContent(2, std::nullopt, Status::canceled));
  // Canceled has already ended the answer and called the handler. The second final status must not
  // call it again, so one entry is expected.
  run(memory->appendContent(2, std::nullopt, Status::failed));
  const auto streamed = run(memory->history()).front();
  EXPECT_EQ(streamed.content(), "Hello");
  EXPECT_EQ(streamed.tokensCount, std::nullopt);
  EXPECT_EQ(*completions, std::vector<std::string>{"Hello canceled"});

  // An absent content erases the text here, unlike in appendContent, where it leaves the text
  // alone.
  run(memory->replaceContent(2, std::nullopt, Status::success, std::vector<JSON>{JSON{{"k", 1}}}));
  const auto replaced = run(memory->history()).front();
  EXPECT_EQ(replaced.content(), std::nullopt);
  EXPECT_EQ(replaced.status(), Status::success);
  EXPECT_EQ(replaced.contentChunk, (std::vector<JSON>{JSON{{"k", 1}}}));
}

TEST_F(ChatMemoryTest, PreparingForSendingReadsTheCountNow) {
  run(memory->setHistory({question("Q1"), answer("A1"), question("Q2"), answer("A2")}));
  EXPECT_EQ(*changes, 1);
  EXPECT_TRUE(run(memory->messages()).empty());
  run(memory->prepareForSending());
  EXPECT_EQ(contents(run(memory->messages())), (std::vector<std::string>{"Q1", "A1", "Q2", "A2"}));
  set(*sharedUserDefaults(), std::int64_t{3}, &UserDefaultPreferenceKeys::chatMaxMessageCount);
  // The count is read from the settings on each preparation, so the same memory follows the new
  // value. 3 cannot hold two pairs, so the newest pair remains.
  run(memory->prepareForSending());
  EXPECT_EQ(contents(run(memory->messages())), (std::vector<std::string>{"Q2", "A2"}));
}

// The context step's inputs, as a collector sees them.
class RecordingCollector final : public ChatContextCollector {
 public:
  std::optional<ChatContext> collectContext(const std::vector<ChatMessage>& history,
                                            const std::set<std::string>& scopes,
                                            const std::string& content) override {
    calls.push_back({history.size(), scopes, content});
    return ChatContext{"prompt for " + content, {}};
  }
  struct Call {
    std::size_t historySize;
    std::set<std::string> scopes;
    std::string content;
  };
  std::vector<Call> calls;
};

struct Owner final : ChatMemoryOwner {
  std::string systemPrompt() const override { return "Be brief."; }
  std::string extraSystemPrompt() const override { return "Use Swift."; }
};

class ContextAwareMemoryTest : public ChatTestCase {
 protected:
  std::shared_ptr<RecordingCollector> collector = std::make_shared<RecordingCollector>();
  std::shared_ptr<ContextAwareAutoManagedChatMemory> memory =
      ContextAwareAutoManagedChatMemory::make({collector});
};

TEST_F(ContextAwareMemoryTest, ThePromptTheNewestQuestionAndTheTrimmedHistory) {
  auto owner = std::make_shared<Owner>();
  // Held without ownership: the reset below is enough to make the memory lose the owner's texts.
  memory->setChatService(owner);
  memory->contextController().setDefaultScopes({"code"});
  // The expected scopes are the default "code" plus "file" from the newest question's prefix; the
  // text handed to the collector is that question without the prefix.
  run(memory->memory()->setHistory({question("@file+code   first"), answer("A1"), question("@file second")}));

  run(memory->prepareForSending());
  ASSERT_EQ(collector->calls.size(), 1U);
  EXPECT_EQ(collector->calls[0].historySize, 3U);
  EXPECT_EQ(collector->calls[0].scopes, (std::set<std::string>{"file", "code"}));
  EXPECT_EQ(collector->calls[0].content, "second");
  // The collector's "prompt for second" is not in here: the system prompt is the owner's two texts
  // joined by a newline. A collector's text comes back from prepareContext instead.
  EXPECT_EQ(run(memory->memory()->systemPrompt()).content(), "Be brief.\nUse Swift.");
  // The history keeps the prefix; it is cut only from the text given to the collector. The newest
  // question stays out because it has no answer yet.
  EXPECT_EQ(contents(run(memory->messages())), (std::vector<std::string>{"@file+code   first", "A1"}));

  // Without its owner the prompt is the bare newline; without a question the text is "".
  owner.reset();
  run(memory->memory()->setHistory({answer("A1")}));
  run(memory->prepareForSending());
  EXPECT_EQ(collector->calls.back().content, "");
  EXPECT_EQ(collector->calls.back().scopes, std::set<std::string>{"code"});
  EXPECT_EQ(run(memory->memory()->systemPrompt()).content(), "\n");
}

TEST_F(ContextAwareMemoryTest, ThePreparedContextsComeBackInCollectorOrder) {
  // Called directly, the controller sets the system prompt to the first argument as given, with no
  // newline added, and returns the collector's context.
  auto contexts = run(memory->contextController().prepareContext("prompt", "@f question"));
  ASSERT_EQ(contexts.size(), 1U);
  EXPECT_EQ(contexts[0].systemPrompt, "prompt for question");
  EXPECT_EQ(run(memory->memory()->systemPrompt()).content(), "prompt");
}

TEST_F(ContextAwareMemoryTest, TheDefaultScopeFollowsTheSetting) {
  EXPECT_EQ(DynamicContextController::defaultScopesFromSettings(), std::set<std::string>{"code"});
  set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::useCodeScopeByDefaultInChatContext);
  // With the setting off the default is "file", not an empty set; the controller is handed the new
  // default here.
  memory->contextController().setDefaultScopes(DynamicContextController::defaultScopesFromSettings());
  run(memory->memory()->setHistory({question("no prefix")}));
  run(memory->prepareForSending());
  EXPECT_EQ(collector->calls.back().scopes, std::set<std::string>{"file"});
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::useCodeScopeByDefaultInChatContext);
  EXPECT_EQ(DynamicContextController::defaultScopesFromSettings(), std::set<std::string>{"code"});
}

TEST(ExtractScopesTest, ThePrefix) {
  struct Case {
    std::string text;
    std::set<std::string> scopes;
    std::string rest;
  };
  // A prefix is "@" at the very start, names joined by "+", then whitespace and some text. If a
  // part does not fit, no scope is returned and the text stays as it was, trailing spaces
  // included. Names may be letters of another script, but a digit, a comma or an underscore breaks
  // the match. An empty name counts as the scope "", and repeated names fall together in the set.
  const std::vector<Case> cases = {
      {"@code q", {"code"}, "q"},
      {"@file+code   q", {"file", "code"}, "q"},
      {"@ q", {""}, "q"},
      {"@代码 解释", {"代码"}, "解释"},
      {"@file+ q", {"file", ""}, "q"},
      {"@code+code q  x", {"code"}, "q  x"},
      {"@code", {}, "@code"},
      {"@code ", {}, "@code "},
      {"@code   ", {}, "@code   "},
      {"@code1 q", {}, "@code1 q"},
      {"@code, q", {}, "@code, q"},
      {"@code_x q", {}, "@code_x q"},
      {" @code q", {}, " @code q"},
      {"code q", {}, "code q"},
      {"", {}, ""},
  };
  for (const auto& entry : cases) {
    // extractScopes cuts the prefix from its argument in place, so it gets a copy and the case
    // keeps the full text for the failure message.
    std::string text = entry.text;
    EXPECT_EQ(DynamicContextController::extractScopes(text), entry.scopes) << '"' << entry.text << '"';
    EXPECT_EQ(text, entry.rest) << '"' << entry.text << '"';
  }
}

}  // namespace
}  // namespace tarvix
