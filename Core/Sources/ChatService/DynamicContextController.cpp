// The scope prefix and the context step.
#include "ChatService/DynamicContextController.h"

#include "Preferences/UserDefaultsStore.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvix {

DynamicContextController::DynamicContextController(
    std::shared_ptr<AutoManagedChatMemory> memory,
    std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors)
    : memory_(std::move(memory)), contextCollectors_(std::move(contextCollectors)) {}

namespace {

// The end of the run of letters (of any script) that starts at `offset`.
std::size_t endOfLetters(const std::string& text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(offset);
  while (index < length) {
    // `U8_NEXT` moves `index` past the character it reads, so the start is kept to return the
    // position of the character that ended the run. Offsets count bytes: a two-byte letter such as
    // "é" advances by two.
    const std::int32_t start = index;
    UChar32 character;
    U8_NEXT(bytes, index, length, character);
    // A negative character means malformed UTF-8, which ends the run just as a digit or a space
    // does.
    if (character < 0 || !u_isalpha(character)) return static_cast<std::size_t>(start);
  }
  return text.size();
}

}  // namespace

// For "@code+file  fix it" the loop reads "code", steps over '+', reads "file" and stops at the
// space; both spaces go with the prefix and `text` becomes "fix it". The text is erased only after
// the last check, so every early return leaves it whole.
std::set<std::string> DynamicContextController::extractScopes(std::string& text) {
  if (text.empty() || text.front() != '@') return {};
  std::set<std::string> scopes;
  std::size_t offset = 1;
  while (true) {
    const std::size_t end = endOfLetters(text, offset);
    // An empty run still counts as a name: "@+file x" gives "" and "file".
    scopes.insert(text.substr(offset, end - offset));
    offset = end;
    if (offset < text.size() && text[offset] == '+') {
      ++offset;
      continue;
    }
    break;
  }
  // A name must be followed directly by a space, so "@code1 x" is an ordinary question: '1' is
  // neither a letter nor '+'. "@code " fails further down because no question follows.
  if (offset >= text.size() || text[offset] != ' ') return {};
  offset = text.find_first_not_of(' ', offset);
  if (offset == std::string::npos) return {};
  text.erase(0, offset);
  return scopes;
}

std::set<std::string> DynamicContextController::defaultScopesFromSettings() {
  if (value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::useCodeScopeByDefaultInChatContext))
    return {"code"};
  return {"file"};
}

// The members are passed by value into a static coroutine, so the running task does not depend on
// this controller staying alive.
Task<std::vector<ChatContext>> DynamicContextController::prepareContext(std::string systemPrompt,
                                                                        std::string content) {
  return prepare(memory_, contextCollectors_, defaultScopes_, std::move(systemPrompt), std::move(content));
}

Task<std::vector<ChatContext>> DynamicContextController::prepare(
    std::shared_ptr<AutoManagedChatMemory> memory,
    std::vector<std::shared_ptr<ChatContextCollector>> collectors, std::set<std::string> defaultScopes,
    std::string systemPrompt, std::string content) {
  // This also strips the prefix from `content`, so it must come before the collectors are given
  // the question. Default scopes are added to the named ones, with duplicates merged by the set.
  std::set<std::string> scopes = extractScopes(content);
  scopes.insert(defaultScopes.begin(), defaultScopes.end());
  std::vector<ChatContext> contexts;
  {
    // One view serves all collectors, and they finish before the system text is replaced below.
    const auto history = co_await memory->historyView();
    for (const auto& collector : collectors) {
      if (auto context = collector->collectContext(*history, scopes, content))
        contexts.push_back(std::move(*context));
    }
  }
  co_await memory->setSystemPromptText(std::move(systemPrompt));
  co_return contexts;
}

}  // namespace tarvix
