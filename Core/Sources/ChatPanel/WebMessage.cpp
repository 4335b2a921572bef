/*
 * Converts chat messages between the page's JSON and WebMessage, and tidies code text. A question
 * from the page enters through fromDictionary(), which derives its type from the agent and slash,
 * while make() builds a message from given values; both stamp the current time. toDictionary()
 * writes a message back out and leaves out optional fields that are not set. The code helpers at
 * the end split text into lines, change them and join them again.
 */
#include "ChatPanel/WebMessage.h"

#include "Concurrency/Clock.h"

#include <algorithm>
#include <chrono>

namespace tarvix {
namespace {

// Whole seconds since the clock's epoch, with the fraction cut off: 1.9 seconds gives 1.
std::int64_t nowInSeconds() {
  auto since = Clock::current()->wallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

template <class E>
JSON raw(E value) {
  return std::string(rawValue(value));
}

// A value that is not a string is treated like a missing key, so badly typed page data does not
// throw here.
std::optional<std::string> text(const JSON& data, const char* key) {
  auto found = data.find(key);
  if (found == data.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> flag(const JSON& data, const char* key) {
  auto found = data.find(key);
  if (found == data.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Every line-break character of the platform's line splitting, as UTF-8: a carriage return followed
// by a line feed is two breaks.
std::vector<std::string> splitLines(const std::string& text) {
  // Starts with one empty line, so the result has at least one entry and callers may use front().
  // A break at the end opens another line: "a\n" gives "a" and "".
  std::vector<std::string> lines(1);
  for (std::size_t index = 0; index < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[index]);
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      breakLength = 1;
    } else if (c == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x85) {
      breakLength = 2;  // next line
    } else if (c == 0xE2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[index + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[index + 2]) == 0xA9)) {
      breakLength = 3;  // line and paragraph separators
    }
    if (breakLength) {
      lines.emplace_back();
      index += breakLength;
    } else {
      // Copies byte by byte; the bytes of other multi-byte characters pass through in order and
      // stay intact.
      lines.back() += text[index++];
    }
  }
  return lines;
}

// Puts a line feed between lines whatever break was there before, so splitting and joining also
// unifies the line breaks.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index) joined += '\n';
    joined += lines[index];
  }
  return joined;
}

// Counts leading characters, not columns: a tab counts as one, the same as a space.
std::size_t indentationWidth(const std::string& line) {
  std::size_t width = 0;
  while (width < line.size() && (line[width] == ' ' || line[width] == '\t')) ++width;
  return width;
}

bool isTrimmable(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Text made up of nothing but blanks ends with begin equal to end and gives an empty string.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isTrimmable(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isTrimmable(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// No agent, or the taskweave agent, makes a session message whatever the slash. An agent other
// than tarvix gives tarvixPlus. The slash decides only for tarvix itself.
WebMessage::MessageType messageTypeForQuestion(const std::optional<std::string>& agent,
                                               const std::optional<std::string>& slash) {
  if (!agent || *agent == rawValue(WebMessage::BuiltinAgent::taskweave))
    return WebMessage::MessageType::session;
  if (*agent != rawValue(WebMessage::BuiltinAgent::tarvix)) return WebMessage::MessageType::tarvixPlus;
  return ChatMessage::fromSlash(slash);
}

WebMessage WebMessage::make(std::int64_t id, std::string uuid, MessageType type, MessageStatus status,
                            Role role, std::string content, std::optional<std::string> code,
                            std::optional<std::int64_t> replyTo, std::optional<std::vector<Action>> actions,
                            std::optional<std::string> agent, std::optional<std::string> slash,
                            std::optional<std::vector<JSON>> contentChunk,
                            std::optional<std::vector<JSON>> dynamicSections) {
  WebMessage message;
  message.id = id;
  message.uuid = std::move(uuid);
  message.type = type;
  message.status = status;
  message.role = role;
  message.content = std::move(content);
  message.code = std::move(code);
  message.replyTo = replyTo;
  message.actions = std::move(actions);
  message.agent = std::move(agent);
  message.slash = std::move(slash);
  message.contentChunk = std::move(contentChunk);
  message.dynamicSections = std::move(dynamicSections);
  message.stream = true;
  message.timestamp = nowInSeconds();
  return message;
}

// Builds the message for a question from the page. Fields that are missing or of the wrong type
// stay absent, except the prompt, which becomes empty text. Data that is not an object is read as
// an empty one.
WebMessage WebMessage::fromDictionary(const JSON& data) {
  WebMessage message;
  const JSON& fields = data.is_object() ? data : JSON::object();
  message.content = text(fields, "prompt").value_or("");
  message.agent = text(fields, "agent");
  message.slash = text(fields, "slash");
  message.supportAt = flag(fields, "supportAt");
  // A page object's keys are always text, never the integers "messageOrder" maps from: it stays absent.
  message.chatIntentRecognition = flag(fields, "chatIntentRecognition");
  if (auto list = fields.find("knowledgeList"); list != fields.end() && list->is_array()) {
    // One entry that is not an object leaves the whole list absent, while an object that
    // KnowledgeList rejects is merely skipped. An empty array passes this test and gives a list
    // that is present but empty.
    const bool allMaps =
        std::all_of(list->begin(), list->end(), [](const JSON& entry) { return entry.is_object(); });
    if (allMaps) {
      std::vector<KnowledgeList> knowledge;
      for (const auto& entry : *list) {
        if (auto item = KnowledgeList::fromDictionary(entry)) knowledge.push_back(std::move(*item));
      }
      message.knowledgeList = std::move(knowledge);
    }
  }
  // Has to follow the reading of agent and slash, which decide the type.
  message.type = messageTypeForQuestion(message.agent, message.slash);
  message.id = -1;
  message.status = MessageStatus::inProgress;
  message.role = Role::assistant;
  message.stream = true;
  // An empty list is not the same as none: toDictionary() writes "actions" as an empty array here,
  // but leaves the key out when there is no list.
  message.actions = std::vector<Action>{};
  message.timestamp = nowInSeconds();
  return message;
}

JSON WebMessage::toDictionary() const {
  JSON page = {{"id", id},          {"uuid", uuid},       {"type", raw(type)},     {"status", raw(status)},
               {"role", raw(role)}, {"content", content}, {"timestamp", timestamp}};
  if (type == MessageType::tarvixPlus || type == MessageType::thirdParty)
    page["extra"] = {{"renderJSX", true}};
  // Replaces the plain text set above with the array of chunks, so "content" can be a string or an
  // array.
  if (contentChunk) page["content"] = *contentChunk;
  if (stream) page["stream"] = *stream;
  if (code) page["code"] = *code;
  if (replyTo) page["replyTo"] = *replyTo;
  if (actions) {
    JSON names = JSON::array();
    for (auto action : *actions) names.push_back(raw(action));
    page["actions"] = std::move(names);
  }
  if (agent) page["agent"] = *agent;
  if (slash) page["slash"] = *slash;
  // Written for assistant messages only; sections held by a message of another role stay out of
  // the page's data.
  if (dynamicSections && role == Role::assistant) page["dynamicSections"] = *dynamicSections;
  return page;
}

// Removes the Markdown fence around a code block. Trimming first brings the fences to the first
// and last line, so "```swift", "let a = 1", "```" leaves "let a = 1".
std::string stripCodeFence(const std::string& code) {
  auto lines = splitLines(trimmed(code));
  if (!lines.empty() && lines.front().rfind("```", 0) == 0) lines.erase(lines.begin());
  // Checked for emptiness again because the step above may have removed the sole line, as when the
  // code is just "```".
  if (!lines.empty() && lines.back().size() >= 3 &&
      lines.back().compare(lines.back().size() - 3, 3, "```") == 0)
    lines.pop_back();
  return joinLines(lines);
}

// Shifts the code so that its first line is indented as far as the first line of the reference,
// moving the other lines by the same amount. With equal widths the code comes back untouched,
// including its original line breaks.
std::string alignIndentation(const std::string& code, const std::string& reference) {
  auto lines = splitLines(code);
  const auto referenceLines = splitLines(reference);
  const std::size_t q = indentationWidth(referenceLines.front());
  const std::size_t g = indentationWidth(lines.front());
  if (q == g) return code;
  if (q < g) {
    // With a reference width of 2 and a code width of 6 the excess is 4 spaces. A line indented by
    // 6 spaces drops to 2, while one indented by 3 does not start with the excess and stays as it
    // is.
    const std::string excess(g - q, ' ');
    for (auto& line : lines) {
      if (line.rfind(excess, 0) == 0) line.erase(0, excess.size());
    }
  } else {
    // With a reference width of 4 and a code width of 0, 4 spaces go in front of each line, blank
    // ones included.
    const std::string filler(q - g, ' ');
    for (auto& line : lines) line.insert(0, filler);
  }
  return joinLines(lines);
}

}  // namespace tarvix
