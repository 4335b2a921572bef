// Custom commands: named, reusable requests to the assistant, either a chat about the selected code
// or a prompt-to-code generation, with their prompt texts. The setting holds the list as JSON;
// its default is `builtInCustomCommands()`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct CustomCommand {
  /// What the command does. Texts may hold the placeholders "{{active_editor_language}}" and
  /// "{{selected_code}}", which the feature running the command fills in.
  class Feature {
   public:
    struct PromptToCode {
      std::optional<std::string> extraSystemPrompt;
      std::optional<std::string> prompt;
      std::optional<bool> continuousMode;
      std::optional<bool> generateDescription;
      friend bool operator==(const PromptToCode&, const PromptToCode&) = default;
    };
    struct ChatWithSelection {
      std::optional<std::string> systemPrompt;
      std::optional<std::string> extraSystemPrompt;
      std::optional<std::string> prompt;
      std::optional<bool> useExtraSystemPrompt;
      friend bool operator==(const ChatWithSelection&, const ChatWithSelection&) = default;
    };

    // Implicit, since a feature is simply one of its cases.
    Feature(PromptToCode value) : value_(std::move(value)) {}
    Feature(ChatWithSelection value) : value_(std::move(value)) {}

    const std::variant<PromptToCode, ChatWithSelection>& value() const { return value_; }

    friend bool operator==(const Feature&, const Feature&) = default;

    /// {"promptToCode":{…}} or {"chatWithSelection":{…}}, absent values left out.
    JSON toJSON() const;
    static Feature fromJSON(const JSONDecoder& decoder);

   private:
    std::variant<PromptToCode, ChatWithSelection> value_;
  };

  /// A fixed identifier; none for commands identified by their name.
  std::optional<std::string> commandId;
  std::string name;
  std::string agent;
  std::string slash;
  Feature feature;

  /// `commandId` when present (also when empty), otherwise the upper-case hexadecimal SHA-1 of the
  /// name's UTF-8 bytes.
  std::string id() const;

  friend bool operator==(const CustomCommand&, const CustomCommand&) = default;

  JSON toJSON() const;
  static CustomCommand fromJSON(const JSONDecoder& decoder);
};

/// The six built-in commands, the setting's default, in order.
const std::vector<CustomCommand>& builtInCustomCommands();

}  // namespace tarvix
