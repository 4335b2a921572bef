// Identifiers and the JSON form of custom commands.
#include "Preferences/CustomCommand.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tarvix {
namespace {

// Each byte gives exactly two digits, high half first, so leading zeros survive: the byte 0x0A
// becomes "0A". A count of zero gives an empty string.
std::string upperHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t index = 0; index < count; ++index) {
    text += kDigits[bytes[index] >> 4];
    text += kDigits[bytes[index] & 0x0F];
  }
  return text;
}

// Hashes the bytes as they stand, with no case folding or normalisation, so names that differ only
// in case get different digests. The buffer has room for the largest digest OpenSSL produces; only
// the first `length` bytes, 20 for SHA-1, are encoded, which gives 40 characters.
std::string sha1UpperHex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  return upperHex(digest.data(), length);
}

}  // namespace

JSON CustomCommand::Feature::toJSON() const {
  // Starts as an empty object, so a feature with no values set still encodes its case, as
  // {"promptToCode":{}}.
  JSON values = JSON::object();
  if (const auto* promptToCode = std::get_if<PromptToCode>(&value_)) {
    encodeIfPresent(values, "extraSystemPrompt", promptToCode->extraSystemPrompt);
    encodeIfPresent(values, "prompt", promptToCode->prompt);
    encodeIfPresent(values, "continuousMode", promptToCode->continuousMode);
    encodeIfPresent(values, "generateDescription", promptToCode->generateDescription);
    return {{"promptToCode", values}};
  }
  // The variant has two alternatives and the first was ruled out above, so this `std::get` finds
  // its type. A third alternative would need its own branch before this line.
  const auto& chat = std::get<ChatWithSelection>(value_);
  encodeIfPresent(values, "systemPrompt", chat.systemPrompt);
  encodeIfPresent(values, "extraSystemPrompt", chat.extraSystemPrompt);
  encodeIfPresent(values, "prompt", chat.prompt);
  encodeIfPresent(values, "useExtraSystemPrompt", chat.useExtraSystemPrompt);
  return {{"chatWithSelection", values}};
}

CustomCommand::Feature CustomCommand::Feature::fromJSON(const JSONDecoder& decoder) {
  const std::string_view caseKey = decoder.singleCaseKey({"promptToCode", "chatWithSelection"});
  const JSONDecoder values = decoder[caseKey];
  if (caseKey == "promptToCode") {
    // The values are matched to fields by position and must follow the declaration order of the
    // struct. Two swapped strings would still compile and silently exchange the prompts.
    return PromptToCode{values.decodeIfPresent<std::string>("extraSystemPrompt"),
                        values.decodeIfPresent<std::string>("prompt"),
                        values.decodeIfPresent<bool>("continuousMode"),
                        values.decodeIfPresent<bool>("generateDescription")};
  }
  return ChatWithSelection{values.decodeIfPresent<std::string>("systemPrompt"),
                           values.decodeIfPresent<std::string>("extraSystemPrompt"),
                           values.decodeIfPresent<std::string>("prompt"),
                           values.decodeIfPresent<bool>("useExtraSystemPrompt")};
}

// Without a `commandId`, renaming a command changes its identifier, and two commands with the same
// name share one.
std::string CustomCommand::id() const {
  return commandId ? *commandId : sha1UpperHex(name);
}

JSON CustomCommand::toJSON() const {
  JSON object = {{"name", name}, {"agent", agent}, {"slash", slash}, {"feature", feature.toJSON()}};
  // Written only when present, so that a command identified by its name does not come back from
  // JSON with a fixed identifier.
  encodeIfPresent(object, "commandId", commandId);
  return object;
}

CustomCommand CustomCommand::fromJSON(const JSONDecoder& decoder) {
  return {.commandId = decoder.decodeIfPresent<std::string>("commandId"),
          .name = decoder.decode<std::string>("name"),
          .agent = decoder.decode<std::string>("agent"),
          .slash = decoder.decode<std::string>("slash"),
          .feature = decoder.decode<Feature>("feature")};
}

}  // namespace tarvix
