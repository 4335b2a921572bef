// The frames and the JSON form of the messages.
#include "XcodeKit/XcodeKitProtocol.h"

#include <nlohmann/json.hpp>

namespace tarvix::xcodekit_protocol {

namespace {

using nlohmann::json;

// Turns messages into length-prefixed JSON frames and back. encodeFrame builds the JSON through
// the toJSON overloads and puts the length in front; FrameReader collects bytes, cuts out one
// frame for each call of next, and hands its JSON to decode, which picks the message type by
// "type". The helpers between them check presence and kind before they read a value, and report a
// breach through refuse, whose exception makes the reader fail for good.
[[noreturn]] void refuse(const std::string& why) {
  throw XcodeKitProtocolError("XcodeKit: " + why);
}

// A braced list of pairs that each begin with a text becomes a JSON object, so (3, 7) is written
// as {"line":3,"column":7}.
json toJSON(const XCSourceTextPosition& position) {
  return {{"line", position.line}, {"column", position.column}};
}

json toJSON(const XCSourceTextBuffer& buffer) {
  // Starts as an array because a default json value is null: a buffer without selections must be
  // sent as [], which the decoder's list check accepts.
  json selections = json::array();
  for (const auto& range : buffer.selections) {
    selections.push_back({{"start", toJSON(range.start)}, {"end", toJSON(range.end)}});
  }
  return {{"contentUTI", buffer.contentUTI},
          {"tabWidth", buffer.tabWidth},
          {"indentationWidth", buffer.indentationWidth},
          {"usesTabsForIndentation", buffer.usesTabsForIndentation},
          {"lines", buffer.lines},
          {"selections", std::move(selections)}};
}

json toJSON(const Message& message) {
  struct Visitor {
    json operator()(const CommandDefinitionsRequest&) const { return {{"type", "commandDefinitions"}}; }
    // Writes "definitions" even when the list is empty. The request has the same "type", so this
    // member alone tells the two apart.
    json operator()(const CommandDefinitionsAnswer& answer) const {
      return {{"type", "commandDefinitions"}, {"definitions", answer.definitions}};
    }
    json operator()(const InvokeRequest& request) const {
      return {{"type", "invoke"},
              {"id", request.id},
              {"commandIdentifier", request.commandIdentifier},
              {"buffer", toJSON(request.buffer)}};
    }
    json operator()(const CompletedAnswer& answer) const {
      json object{{"type", "completed"}, {"id", answer.id}, {"buffer", toJSON(answer.buffer)}};
      // A successful command leaves the member out altogether; decode takes its presence as the
      // sign of failure.
      if (answer.error) {
        object["error"] = {{"domain", answer.error->domain()},
                           {"code", answer.error->code()},
                           {"description", answer.error->localizedDescription()}};
      }
      return object;
    }
  };
  return std::visit(Visitor{}, message);
}

// Decoding: every member is required and must have its kind; `path` names it in the error.
const json& member(const json& object, const char* name, const std::string& path) {
  // Checked before the search so that a value of the wrong kind is not reported as an object
  // lacking a member.
  if (!object.is_object()) refuse(path + " is not an object");
  const auto found = object.find(name);
  if (found == object.end()) refuse(path + " lacks \"" + name + "\"");
  return *found;
}

std::string text(const json& object, const char* name, const std::string& path) {
  const auto& value = member(object, name, path);
  if (!value.is_string()) refuse(path + "." + name + " is not a text");
  return value.get<std::string>();
}

// Accepts negative numbers but no floating-point ones: -1 passes, while 4.0 is refused although
// its value is whole.
std::int64_t integer(const json& object, const char* name, const std::string& path) {
  const auto& value = member(object, name, path);
  if (!value.is_number_integer()) refuse(path + "." + name + " is not an integer");
  return value.get<std::int64_t>();
}

bool boolean(const json& object, const char* name, const std::string& path) {
  const auto& value = member(object, name, path);
  if (!value.is_boolean()) refuse(path + "." + name + " is not a Boolean");
  return value.get<bool>();
}

const json& array(const json& object, const char* name, const std::string& path) {
  const auto& value = member(object, name, path);
  if (!value.is_array()) refuse(path + "." + name + " is not a list");
  return value;
}

// Extends the path by its own name, so a missing line is reported as, for example,
// buffer.selections[1].start lacks "line".
XCSourceTextPosition position(const json& object, const char* name, const std::string& path) {
  const auto& value = member(object, name, path);
  const auto inner = path + "." + name;
  return {integer(value, "line", inner), integer(value, "column", inner)};
}

// Checks only the kinds of the members. Whether the selections lie within the lines is left to
// selectionProblem, and the lines are taken as sent, without being cut again.
XCSourceTextBuffer buffer(const json& object, const std::string& path) {
  XCSourceTextBuffer buffer;
  buffer.contentUTI = text(object, "contentUTI", path);
  buffer.tabWidth = integer(object, "tabWidth", path);
  buffer.indentationWidth = integer(object, "indentationWidth", path);
  buffer.usesTabsForIndentation = boolean(object, "usesTabsForIndentation", path);
  for (const auto& line : array(object, "lines", path)) {
    if (!line.is_string()) refuse(path + ".lines holds a value that is not a text");
    buffer.lines.push_back(line.get<std::string>());
  }
  const auto& selections = array(object, "selections", path);
  for (std::size_t index = 0; index < selections.size(); ++index) {
    const auto inner = path + ".selections[" + std::to_string(index) + "]";
    buffer.selections.push_back(
        {position(selections[index], "start", inner), position(selections[index], "end", inner)});
  }
  return buffer;
}

std::uint64_t identifier(const json& object) {
  const auto& value = member(object, "id", "the message");
  // The parser stores integers without a minus sign as unsigned, so 0 and 5 pass while -5 and 5.0
  // are refused.
  if (!value.is_number_unsigned()) refuse("the message's \"id\" is not a whole number");
  return value.get<std::uint64_t>();
}

Message decodeDefinitions(const json& object) {
  // An absent member means the editor's request; an empty list is still an answer, one with no
  // commands.
  if (!object.contains("definitions")) return CommandDefinitionsRequest{};
  CommandDefinitionsAnswer answer;
  for (const auto& entry : array(object, "definitions", "the message")) {
    if (!entry.is_object()) refuse("a command definition is not an object");
    XCSourceEditorCommandDefinition definition;
    // The keys are not checked against a known set, so any key with a text value is kept.
    for (const auto& [key, value] : entry.items()) {
      if (!value.is_string()) refuse("the command definition's \"" + key + "\" is not a text");
      definition.emplace(key, value.get<std::string>());
    }
    answer.definitions.push_back(std::move(definition));
  }
  return answer;
}

Message decode(const json& object) {
  if (!object.is_object()) refuse("the frame does not hold a JSON object");
  const auto type = text(object, "type", "the message");
  if (type == "commandDefinitions") return decodeDefinitions(object);
  if (type == "invoke") {
    // Braced initialisers run from left to right, so a message that lacks both "id" and "buffer"
    // is refused for its "id".
    return InvokeRequest{identifier(object), text(object, "commandIdentifier", "the message"),
                         buffer(member(object, "buffer", "the message"), "buffer")};
  }
  if (type == "completed") {
    CompletedAnswer answer{identifier(object), buffer(member(object, "buffer", "the message"), "buffer"), {}};
    if (object.contains("error")) {
      const auto& error = object["error"];
      const auto code = integer(error, "code", "error");
      // The code is read as 64 bits and stored as 32; without this check 2147483648 would change
      // its value in the cast below.
      if (code < INT32_MIN || code > INT32_MAX) refuse("error.code is out of range");
      answer.error = NSError(text(error, "domain", "error"), static_cast<std::int32_t>(code),
                             text(error, "description", "error"));
    }
    return answer;
  }
  // Since refuse never returns, the function needs no return value here.
  refuse("unknown message type \"" + type + "\"");
}

}  // namespace

std::string encodeFrame(const Message& message) {
  std::string payload;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing or dropping bytes, so text
    // is never altered silently on its way.
    payload = toJSON(message).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    refuse("the buffer holds text that is not valid UTF-8, so it cannot be sent");
  }
  // Tested before the size is narrowed to the 32 bits of the length field.
  if (payload.size() > maximumPayloadLength) {
    refuse("the message of " + std::to_string(payload.size()) + " bytes is longer than a frame may be");
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  // Most significant byte first: a payload of 300 bytes is preceded by 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += payload;
  return frame;
}

// The first offset_ bytes of buffer_ are already read and the rest are pending. Messages own their
// texts, so dropping the read bytes does not affect those already returned.
void FrameReader::append(std::string_view bytes) {
  // What was read is dropped first, so that a stream that always ends mid-frame does not pile up.
  buffer_.erase(0, offset_);
  offset_ = 0;
  buffer_.append(bytes);
}

// Returns at most one message, so a caller repeats it after each append until it yields none. An
// incomplete frame leaves offset_ alone, and the next call reads its length again.
std::optional<Message> FrameReader::next() {
  if (failure_) throw XcodeKitProtocolError(*failure_);
  if (pendingBytes() < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and setting
    // the higher bits of the length.
    length = (length << 8) | static_cast<unsigned char>(buffer_[offset_ + index]);
  }
  try {
    // Tested before waiting for the payload, so an oversized frame is refused on its four length
    // bytes alone instead of being collected first.
    if (length > maximumPayloadLength) {
      refuse("a frame announces " + std::to_string(length) + " bytes, more than the " +
             std::to_string(maximumPayloadLength) + " a frame may hold");
    }
    if (pendingBytes() < 4 + std::size_t{length}) return std::nullopt;
    // The view points into buffer_ and stays valid because nothing changes the buffer before
    // decoding ends.
    const std::string_view payload(buffer_.data() + offset_ + 4, length);
    offset_ += 4 + std::size_t{length};
    // With exceptions turned off, a parse error gives a discarded value, which becomes a protocol
    // error like the others. An empty payload ends here too.
    json object = json::parse(payload, nullptr, false);
    if (object.is_discarded()) refuse("a frame does not hold JSON");
    return decode(object);
  } catch (const XcodeKitProtocolError& error) {
    // Remembered so that later calls throw the same text, whatever bytes are appended afterwards.
    failure_ = error.what();
    throw;
  }
}

}  // namespace tarvix::xcodekit_protocol
