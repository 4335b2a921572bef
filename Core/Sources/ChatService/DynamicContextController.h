// `DynamicContextController`: the context step before a question goes out. It reads the scope
// prefix a question may start with ("@code+file question"), adds the default scopes, offers the
// conversation, the scopes and the question to each context collector, and sets the memory's system
// message to the given prompt.
//
// Threading: `defaultScopes` is written only while the chat service is being made, before any
// question; `prepareContext` touches the memory only through its actor and calls the collectors
// one after another on the caller's task.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChatService/AutoManagedChatMemory.h"
#include "ChatService/ChatContextCollector.h"

namespace tarvix {

class DynamicContextController {
 public:
  DynamicContextController(std::shared_ptr<AutoManagedChatMemory> memory,
                           std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors);

  const std::shared_ptr<AutoManagedChatMemory>& memory() const { return memory_; }
  const std::vector<std::shared_ptr<ChatContextCollector>>& contextCollectors() const {
    return contextCollectors_;
  }
  const std::set<std::string>& defaultScopes() const { return defaultScopes_; }
  void setDefaultScopes(std::set<std::string> scopes) { defaultScopes_ = std::move(scopes); }

  /// Sets the system message's text to `systemPrompt` and returns what the collectors gave, in
  /// collector order (the memory itself does not use them). Never fails.
  Task<std::vector<ChatContext>> prepareContext(std::string systemPrompt, std::string content);

  /// What a new chat starts with: {"code"} while the setting UseSelectionScopeByDefaultInChatContext
  /// is on (its default), else {"file"}. Read now.
  static std::set<std::string> defaultScopesFromSettings();

  /// The scope names of the prefix "@name+name... question": names are runs of letters of any
  /// script (possibly empty), then one space, any further spaces, and a non-empty question. On a
  /// match `text` becomes the question; otherwise the result is empty and `text` is unchanged.
  static std::set<std::string> extractScopes(std::string& text);

 private:
  static Task<std::vector<ChatContext>> prepare(std::shared_ptr<AutoManagedChatMemory> memory,
                                                std::vector<std::shared_ptr<ChatContextCollector>> collectors,
                                                std::set<std::string> scopes, std::string systemPrompt,
                                                std::string content);

  std::shared_ptr<AutoManagedChatMemory> memory_;
  std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors_;
  std::set<std::string> defaultScopes_;
};

}  // namespace tarvix
