// The web chat model: the page form of a message, the question built from the page, and what the
// provider hands on when code is copied or applied, or an answer regenerated.
#include "ChatPanel/ChatWebProvider.h"

#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using Type = WebMessage::MessageType;
using Role = WebMessage::Role;
using Status = WebMessage::MessageStatus;

// Builds an assistant message with the fixed values 2, "u2" and "text", so page forms made from it
// differ just where a case changes something. The fromDictionary case in the table below sets the
// same values by hand and must stay in step with them.
WebMessage answer(Type type, Role role = Role::assistant) {
  return WebMessage::make(2, "u2", type, Status::success, role, "text");
}

// The plain answer's page form is checked whole first, then serves as the baseline for the table:
// each case lists its differences from it. A new member in the plain page form therefore needs
// adding in the first comparison alone.
TEST(WebMessageTest, ThePageFormCarriesWhatIsPresentAndNeverTheQuestionOnlyFields) {
  auto plain = answer(Type::explain);
  EXPECT_EQ(plain.toDictionary(), (JSON{{"id", 2},
                                        {"uuid", "u2"},
                                        {"type", "explain"},
                                        {"status", "success"},
                                        {"role", "assistant"},
                                        {"content", "text"},
                                        {"timestamp", plain.timestamp},
                                        {"stream", true}}));

  const struct {
    WebMessage message;
    JSON expected;  // the members beyond the plain form's, null for one that must be absent
  } cases[] = {
      {answer(Type::tarvixPlus), {{"type", "tarvixPlus"}, {"extra", {{"renderJSX", true}}}}},
      {answer(Type::thirdParty), {{"type", "thirdParty"}, {"extra", {{"renderJSX", true}}}}},
      {[] {
         // The chunks take the place of the text: with contentChunk set, "content" holds the array
         // and "text" no longer appears in the page form.
         auto message = answer(Type::explain);
         message.contentChunk = std::vector<JSON>{JSON{{"kind", "chunk"}}};
         return message;
       }(),
       {{"content", JSON::array({{{"kind", "chunk"}}})}}},
      {WebMessage::make(2, "u2", Type::explain, Status::success, Role::assistant, "text", "let x", 1,
                        std::vector<WebMessage::Action>{}, "Tarvix", "explain", std::nullopt,
                        std::vector<JSON>{JSON("section")}),
       {{"code", "let x"},
        {"replyTo", 1},
        {"actions", JSON::array()},
        {"agent", "Tarvix"},
        {"slash", "explain"},
        {"dynamicSections", JSON::array({"section"})}}},
      {WebMessage::make(2, "u2", Type::explain, Status::success, Role::user, "text", std::nullopt,
                        std::nullopt, std::vector{WebMessage::Action::copy, WebMessage::Action::copyAll},
                        std::nullopt, std::nullopt, std::nullopt, std::vector<JSON>{JSON("section")}),
       {{"role", "user"}, {"actions", JSON::array({"copy", "copyAll"})}, {"dynamicSections", nullptr}}},
      {[] {
         // Built from page data so that the question's own fields are filled in and their absence
         // from the page form means something. Such a message starts with id -1 and other
         // defaults, so the lines below overwrite what would otherwise differ from the baseline.
         // Its actions come out as an empty array, where the plain answer has no such key.
         auto message = WebMessage::fromDictionary(
             JSON{{"prompt", "q"},
                  {"supportAt", true},
                  {"chatIntentRecognition", false},
                  {"knowledgeList", JSON::array({{{"type", "FILE"}, {"id", "f"}, {"name", "a.swift"}}})}});
         message.id = 2;
         message.uuid = "u2";
         message.type = Type::explain;
         message.status = Status::success;
         message.content = "text";
         return message;
       }(),
       {{"actions", JSON::array()},
        {"supportAt", nullptr},
        {"knowledgeList", nullptr},
        {"chatIntentRecognition", nullptr},
        {"messageOrder", nullptr}}},
  };
  for (const auto& entry : cases) {
    auto page = entry.message.toDictionary();
    auto expected = plain.toDictionary();
    // Messages are stamped when made, and these were made at different moments, so the time is
    // taken from the page form itself and left out of the comparison.
    expected["timestamp"] = page["timestamp"];
    for (const auto& [key, value] : entry.expected.items()) {
      // Erasing a key the baseline lacks does nothing, so a null for such a key records the
      // intent, while the whole-object comparison below does the checking: an extra "supportAt" in
      // the page form would fail it.
      if (value.is_null()) {
        expected.erase(key);
      } else {
        expected[key] = value;
      }
    }
    EXPECT_EQ(page, expected) << page.dump();
  }
}

// For the agent "Tarvix" the slash picks the type, and a missing or unknown slash falls back to
// nl2Code. A missing or non-string agent gives session, as does "Taskweave" even with a known
// slash. The remaining agent name, "my-plugin", gives tarvixPlus.
TEST(WebMessageTest, AQuestionsTypeFollowsItsAgentAndSlash) {
  const struct {
    JSON data;
    Type type;
  } cases[] = {
      {{{"agent", "Tarvix"}, {"slash", "explain"}}, Type::explain},
      {{{"agent", "Tarvix"}, {"slash", "functionComment"}}, Type::docstring},
      {{{"agent", "Tarvix"}, {"slash", "functionSplit"}}, Type::splitFunction},
      {{{"agent", "Tarvix"}, {"slash", "mystery"}}, Type::nl2Code},
      {{{"agent", "Tarvix"}}, Type::nl2Code},
      {JSON::object(), Type::session},
      {{{"agent", 3}, {"slash", "explain"}}, Type::session},
      {{{"agent", "Taskweave"}, {"slash", "explain"}}, Type::session},
      {{{"agent", "my-plugin"}}, Type::tarvixPlus},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(WebMessage::fromDictionary(entry.data).type, entry.type) << entry.data;
}

// Values of the wrong type are dropped one by one and do not make the parse fail: the number given
// as prompt leaves the content empty, and the string given as supportAt leaves it unset.
TEST(WebMessageTest, AQuestionTakesOnlyValuesOfTheRightType) {
  auto question =
      WebMessage::fromDictionary(JSON{{"prompt", 7},
                                      {"messageOrder", {{"1", 2}}},
                                      {"supportAt", "yes"},
                                      {"knowledgeList", JSON::array({{{"type", "FOLDER"}, {"id", "d"}},
                                                                     {{"type", "NOPE"}},
                                                                     {{"type", "REPO"}, {"name", 1}}})}});
  EXPECT_EQ(question.content, "");
  EXPECT_FALSE(question.messageOrder);
  EXPECT_FALSE(question.supportAt);
  ASSERT_TRUE(question.knowledgeList);
  // Three entries go in and two come out: the unknown type "NOPE" is skipped, while the repository
  // stays although its name is a number.
  ASSERT_EQ(question.knowledgeList->size(), 2u);
  EXPECT_EQ((*question.knowledgeList)[0].type, ContextType::folder);
  EXPECT_EQ((*question.knowledgeList)[1].type, ContextType::repo);
  // These are the defaults of a message parsed from page data, which names none of them. The role
  // is assistant even though the data is a question.
  EXPECT_EQ(question.id, -1);
  EXPECT_EQ(question.role, Role::assistant);
  EXPECT_EQ(question.status, Status::inProgress);
  EXPECT_EQ(question.stream, true);
  // An element that is not an object discards the whole list, unlike an unknown type, which costs
  // just its own entry.
  EXPECT_FALSE(WebMessage::fromDictionary(JSON{{"knowledgeList", JSON::array({1})}}).knowledgeList);
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    provider.onGeneratedCodeCopied = [this](std::string uuid, std::string code, CopyButtonType kind) {
      copied.push_back({uuid, code, kind});
    };
    provider.onRegenerate = [this](std::string uuid) { regenerated.push_back(uuid); };
  }
  /// A question 1 with `questionCode` and its answer 2 of `type`.
  void converse(Type type, std::optional<std::string> questionCode) {
    // Replaces the whole conversation, so a test can call converse again without leftovers. The
    // last argument, 1, is the answer's replyTo, the link by which the provider gets from answer 2
    // back to its question.
    provider.history().set(
        {WebMessage::make(1, "q1", Type::nl2Code, Status::success, Role::user, "q", questionCode),
         WebMessage::make(2, "a2", type, Status::success, Role::assistant, "a", std::nullopt, 1)});
  }
  // Returns the code the callback received for answer 2. Clearing first keeps an earlier call's
  // result from being taken for this one's, and "<nothing>" tells a callback that never ran from
  // one that ran with empty code.
  std::string handed(const std::string& code, CopyButtonType kind) {
    copied.clear();
    provider.generatedCodeCopied(2, code, kind);
    return copied.empty() ? "<nothing>" : copied.back().code;
  }

  struct Copied {
    std::string uuid;
    std::string code;
    CopyButtonType kind;
  };
  ChatWebProvider provider;
  std::vector<Copied> copied;
  std::vector<std::string> regenerated;
};

// Comments keep their own indentation and are joined by newlines, with the code between them gone.
// Code without comments still reaches the callback, as an empty string. With an explain answer the
// code passes through unchanged.
TEST_F(ProviderTest, ADocstringAnswerHandsOnItsCommentsOnly) {
  converse(Type::docstring, std::nullopt);
  EXPECT_EQ(handed("// Adds one.\nfunc add(x: Int) -> Int { x + 1 }", CopyButtonType::copy), "// Adds one.");
  EXPECT_EQ(handed("/* a\n b */\nfunc f() {}\n  // tail", CopyButtonType::copy), "/* a\n b */\n  // tail");
  EXPECT_EQ(handed("func f() {}", CopyButtonType::copy), "");
  converse(Type::explain, std::nullopt);
  EXPECT_EQ(handed("// kept\nfunc f() {}", CopyButtonType::copy), "// kept\nfunc f() {}");
  EXPECT_EQ(copied.back().uuid, "a2");
}

// All lines shift by the question's indentation minus that of the code's first line. In the second
// case that is 4 - 8 = -4, so indents of 8 and 4 become 4 and 0. An unfenced single line counts as
// indentation 0. A tab counts as one character and is made up with a space, on blank lines too.
// Plain copy shifts nothing.
TEST_F(ProviderTest, AppliedCodeTakesTheIndentationOfTheQuestionsCode) {
  const struct {
    std::string questionCode;
    std::string code;
    CopyButtonType kind;
    std::string expected;
  } cases[] = {
      {"```swift\n        let a = 1\n```", "    x()\n    y()", CopyButtonType::apply,
       "        x()\n        y()"},
      {"```\n    let a = 1\n```", "        x()\n    y()", CopyButtonType::applyToTop, "    x()\ny()"},
      {"    let a = 1", "    x()\n    y()", CopyButtonType::apply, "x()\ny()"},
      {"```\n\tlet a = 1\n```", "x()\n\n\ty()", CopyButtonType::apply, " x()\n \n \ty()"},
      {"```\n        let a = 1\n```", "    x()", CopyButtonType::copy, "    x()"},
  };
  for (const auto& entry : cases) {
    converse(Type::nl2Code, entry.questionCode);
    EXPECT_EQ(handed(entry.code, entry.kind), entry.expected) << entry.questionCode;
  }
  // Without code in the question there is no indentation to match, so even apply hands the code on
  // as it came.
  converse(Type::nl2Code, std::nullopt);
  EXPECT_EQ(handed("    x()", CopyButtonType::apply), "    x()");
}

TEST_F(ProviderTest, FenceStrippingSplitsAtEveryLineBreak) {
  // The fence lines are emptied, not removed, which is why the result begins and ends with a
  // newline. The outer spaces go, and each CRLF becomes a single newline.
  EXPECT_EQ(stripCodeFence("  ```swift\r\nlet a\r\n```  "), "\nlet a\n");
  // The three escaped bytes count as one line break and come back as a plain newline. A hex escape
  // runs on over following hex digits, so the text right after it must not start with a digit or a
  // letter from a to f.
  EXPECT_EQ(stripCodeFence("let a\xE2\x80\xA8let b"), "let a\nlet b");
  EXPECT_EQ(stripCodeFence("```"), "");
}

TEST_F(ProviderTest, RegenerateAsksTheQuestionAgainAndNothingWithoutIt) {
  converse(Type::nl2Code, std::nullopt);
  provider.regenerate(2);
  provider.regenerate(1);  // a question replies to nothing
  provider.regenerate(9);
  // Of the three calls just the first reaches the callback, with the uuid of the question and not
  // that of the answer.
  EXPECT_EQ(regenerated, std::vector<std::string>{"q1"});

  // Removes the question but keeps answer 2, whose replyTo now points at nothing. The call below
  // must then add nothing, so the count stays at the one from before.
  auto history = provider.history().get();
  history.erase(history.begin());
  provider.history().set(history);
  provider.regenerate(2);
  EXPECT_EQ(regenerated.size(), 1u);
}

TEST_F(ProviderTest, OperationsOnAnUnknownIdCallNothing) {
  converse(Type::nl2Code, std::nullopt);
  int feedbacks = 0;
  // The generic lambda accepts whatever arguments the callback is given, since the test counts
  // calls and does not look at values.
  provider.onFeedback = [&](auto&&...) { ++feedbacks; };
  provider.feedback(9, "c", "true");
  provider.generatedCodeCopied(9, "x", CopyButtonType::copy);
  EXPECT_EQ(feedbacks, 0);
  EXPECT_TRUE(copied.empty());
  // The same operation with a known id does reach the callback, which shows that the zero above
  // came from the id and not from a callback that was never connected.
  provider.feedback(2, std::nullopt, "true");
  EXPECT_EQ(feedbacks, 1);
}

TEST(WebMessageTest, AMirrorIsStampedWhenItIsMade) {
  auto clock = std::make_shared<ManualClock>();
  // Must be in place before the first message is made, because the timestamp is read from the
  // clock at that point and not when the page form is built.
  ScopedClock scoped(clock);
  auto first = WebMessage::make(1, "u", Type::session, Status::success, Role::user, "x");
  clock->advance(std::chrono::seconds(1));
  auto second = WebMessage::make(1, "u", Type::session, Status::success, Role::user, "x");
  EXPECT_EQ(second.toDictionary()["timestamp"].get<std::int64_t>() -
                first.toDictionary()["timestamp"].get<std::int64_t>(),
            1);
  // The clock has moved on one second since the first message was made, so that second is taken
  // off again. The stamp is in whole seconds since the epoch.
  EXPECT_EQ(first.timestamp, std::chrono::duration_cast<std::chrono::seconds>(
                                 clock->wallNow().time_since_epoch() - std::chrono::seconds(1))
                                 .count());
}

}  // namespace
}  // namespace tarvix
