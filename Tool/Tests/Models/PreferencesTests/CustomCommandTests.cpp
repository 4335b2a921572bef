// Custom commands: identifiers, JSON form and the built-in commands.
#include "Preferences/CustomCommand.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

using ChatWithSelection = CustomCommand::Feature::ChatWithSelection;
using PromptToCode = CustomCommand::Feature::PromptToCode;

// Without a second argument the command has no identifier of its own, which is what makes id()
// derive one from the name.
CustomCommand named(std::string name, std::optional<std::string> commandId = std::nullopt) {
  return {.commandId = std::move(commandId),
          .name = std::move(name),
          .agent = "Tarvix",
          .slash = "s",
          .feature = ChatWithSelection{}};
}

TEST(CustomCommand, Identifier) {
  // With no commandId, id() is the SHA-1 digest of the name in uppercase hex. Two such commands
  // with the same name therefore share an identifier, and renaming one changes it.
  EXPECT_EQ(named("abc").id(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(named("abc").id(), named("abc").id());
  EXPECT_EQ(named("").id(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  // An empty commandId is still present and is returned as it stands; absence alone leads to the
  // digest.
  EXPECT_EQ(named("abc", "").id(), "");
  EXPECT_EQ(named("abc", "fixed").id(), "fixed");
}

TEST(CustomCommand, JSONOmitsAbsentValues) {
  // The feature is written as an object whose single key names the variant. Absent optional values
  // leave no key behind, so a default chat feature is an empty object.
  EXPECT_EQ(named("n").toJSON(),
            parseJSON(R"({"name":"n","agent":"Tarvix","slash":"s","feature":{"chatWithSelection":{}}})"));
  const CustomCommand full{.commandId = "c",
                           .name = "n",
                           .agent = "a",
                           .slash = "s",
                           .feature = PromptToCode{"x", "p", true, false}};
  // The same text is used to check writing and reading, so a renamed key cannot slip through by
  // being changed on both sides.
  const JSON golden = parseJSON(R"({"commandId":"c","name":"n","agent":"a","slash":"s",
      "feature":{"promptToCode":{"extraSystemPrompt":"x","prompt":"p","continuousMode":true,"generateDescription":false}}})");
  EXPECT_EQ(full.toJSON(), golden);
  EXPECT_EQ(JSONDecoder(golden).decode<CustomCommand>(), full);
}

TEST(CustomCommand, FeatureDecoding) {
  EXPECT_EQ(decodeJSON<CustomCommand::Feature>(R"({"chatWithSelection":{}})"),
            CustomCommand::Feature(ChatWithSelection{}));
  // A null value reads as absent, and the unknown key "x" beside the variant is ignored.
  EXPECT_EQ(
      decodeJSON<CustomCommand::Feature>(R"({"chatWithSelection":{"prompt":"p","systemPrompt":null},"x":1})"),
      CustomCommand::Feature(ChatWithSelection{.prompt = "p"}));
  EXPECT_EQ(decodeJSON<CustomCommand::Feature>(R"({"promptToCode":{"continuousMode":false}})"),
            CustomCommand::Feature(PromptToCode{.continuousMode = false}));
  // Exactly one known variant key must be found. None, an unknown one alone, and two known ones
  // fail with the same error.
  for (const char* bad : {R"({})", R"({"x":{}})", R"({"chatWithSelection":{},"promptToCode":{}})"}) {
    try {
      decodeJSON<CustomCommand::Feature>(bad);
      // Reached when decoding succeeds; without it, a bad input that is accepted would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch) << bad;
      EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.") << bad;
    }
  }
  EXPECT_THROW(decodeJSON<CustomCommand::Feature>(R"({"chatWithSelection":{"prompt":1}})"), DecodingError);
  EXPECT_THROW(decodeJSON<CustomCommand::Feature>(R"({"promptToCode":{"continuousMode":"yes"}})"),
               DecodingError);
}

TEST(CustomCommand, CommandDecoding) {
  const CustomCommand decoded = decodeJSON<CustomCommand>(
      R"({"commandId":null,"name":"n","agent":"a","slash":"s","feature":{"chatWithSelection":{}},"extra":0})");
  EXPECT_EQ(decoded.commandId, std::nullopt);
  // A null commandId counts as absent, so the identifier is the digest of the name: 20 bytes
  // written as 40 hex digits.
  EXPECT_EQ(decoded.id().size(), 40u);
  const JSON complete =
      parseJSON(R"({"name":"n","agent":"a","slash":"s","feature":{"chatWithSelection":{}}})");
  // The required keys. commandId is not listed, since the complete object above already does
  // without it.
  for (const char* key : {"name", "agent", "slash", "feature"}) {
    JSON missing = complete;
    missing.erase(key);
    try {
      JSONDecoder(missing).decode<CustomCommand>();
      ADD_FAILURE() << key;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
    }
  }
  // One bad command makes the whole list unreadable.
  EXPECT_THROW(decodeJSON<std::vector<CustomCommand>>(R"([{"name":"n","agent":"a","slash":"s",
      "feature":{"chatWithSelection":{}}},{"name":"m"}])"),
               DecodingError);
}

TEST(CustomCommand, BuiltInCommands) {
  const std::vector<CustomCommand>& commands = builtInCustomCommands();
  // The loop below indexes the expected table by position in this list, so a different length has
  // to stop the test here.
  ASSERT_EQ(commands.size(), 6u);
  struct Expected {
    std::string id;
    std::string slash;
    // No value means the command has no extra prompt at all, which differs from an empty one of
    // size 0.
    std::optional<std::size_t> extraBytes;
    std::size_t promptBytes;
    bool useExtra;
  };
  // Rows follow the order of the built-in list. Sizes are in bytes, not characters, so a change to
  // a prompt's text that alters its length must be matched here.
  const std::vector<Expected> expected = {
      {"BuiltInCustomCommandAddDocumentationToSelection", "functionComment", 759, 110, true},
      {"BuiltInCustomCommandAddDocumentationToSelectionInline", "inlineComment", 198, 86, true},
      {"BuiltInCustomCommandExplainSelection", "explain", 391, 81, true},
      {"BuiltInCustomCommandCodeSplit", "functionSplit", std::nullopt, 140, false},
      {"BuiltInCustomCommandCodeOptimization", "optimize", 737, 74, true},
      {"BuiltInCustomCommandCodeToUnitTest", "autoTest", 496, 95, true},
  };
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const CustomCommand& command = commands[index];
    const Expected& want = expected[index];
    EXPECT_EQ(command.id(), want.id);
    EXPECT_EQ(command.commandId, want.id);
    EXPECT_EQ(command.agent, "Tarvix");
    EXPECT_EQ(command.slash, want.slash);
    // std::get throws if the command holds another variant, which fails the test.
    const auto& chat = std::get<ChatWithSelection>(command.feature.value());
    EXPECT_EQ(chat.systemPrompt, std::nullopt) << want.id;
    EXPECT_EQ(chat.extraSystemPrompt ? std::optional(chat.extraSystemPrompt->size()) : std::nullopt,
              want.extraBytes)
        << want.id;
    // Must hold before the prompt is dereferenced below.
    ASSERT_TRUE(chat.prompt) << want.id;
    EXPECT_EQ(chat.prompt->size(), want.promptBytes) << want.id;
    // The placeholder has to survive any rewording of a prompt, or the selected code would have no
    // place in it.
    EXPECT_NE(chat.prompt->find("{{selected_code}}"), std::string::npos) << want.id;
    EXPECT_EQ(chat.useExtraSystemPrompt, want.useExtra) << want.id;
  }
  EXPECT_EQ(commands[0].name, "\xE5\x87\xBD\xE6\x95\xB0\xE6\xB3\xA8\xE9\x87\x8A");  // 函数注释
  EXPECT_EQ(commands[4].name, "\xE8\xB0\x83\xE4\xBC\x98\xE5\xBB\xBA\xE8\xAE\xAE");  // 调优建议
  // The explain command's extra prompt ends in a newline, which is part of its 391 bytes.
  EXPECT_EQ(
      commands[2].feature.toJSON().at("chatWithSelection").at("extraSystemPrompt").get<std::string>().back(),
      '\n');

  // The list round-trips through its JSON text, as the setting stores it.
  const std::string text = encodeJSON(commands);
  EXPECT_EQ(decodeJSON<std::vector<CustomCommand>>(text), commands);
  // Index 3 is functionSplit, the one command without an extra prompt, so its key must be missing
  // from the text and not written as null.
  EXPECT_FALSE(parseJSON(text)[3]["feature"]["chatWithSelection"].contains("extraSystemPrompt"));
  EXPECT_FALSE(parseJSON(text)[0]["feature"]["chatWithSelection"].contains("systemPrompt"));
}

}  // namespace
}  // namespace tarvix
