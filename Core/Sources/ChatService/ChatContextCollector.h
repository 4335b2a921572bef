// What the chat's context step asks of each context collector, and what a collector answers: a
// system-prompt text about the editing context with the functions offered beside it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChatService/ChatGPTFunction.h"
#include "ChatService/ChatMessage.h"

namespace tarvix {

struct ChatContext {
  std::string systemPrompt;
  std::vector<std::shared_ptr<ChatGPTFunction>> functions;
};

class ChatContextCollector {
 public:
  virtual ~ChatContextCollector() = default;
  /// Synchronous. `history` oldest first; `content` is the question without its scope prefix. A
  /// collector may refresh its own state on every call. Called from any task, one call at a time
  /// per chat; implementations guard their state themselves.
  virtual std::optional<ChatContext> collectContext(const std::vector<ChatMessage>& history,
                                                    const std::set<std::string>& scopes,
                                                    const std::string& content) = 0;
};

/// The process's collectors, made on first use and never changed: the active-document collector.
const std::vector<std::shared_ptr<ChatContextCollector>>& sharedChatContextCollectors();

}  // namespace tarvix
