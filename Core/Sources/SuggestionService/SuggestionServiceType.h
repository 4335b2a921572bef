// The operations a workspace calls on its suggestion service, and on the provider that serves them.
// File and folder URLs are local paths.
#pragma once

#include "Concurrency/Concurrency.h"
#include "EditorModel/CodeSuggestion.h"
#include "TarvixLSPService/AgentRecords.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class SuggestionServiceType {
 public:
  virtual ~SuggestionServiceType() = default;

  /// The suggestions at the cursor. Throws when the agent client cannot be made or its request
  /// fails; a call superseded by a newer one ends with CancellationError, which callers drop.
  virtual Task<std::vector<CodeSuggestion>> getSuggestions(
      std::filesystem::path fileURL, std::string content, CursorPosition cursorPosition,
      std::string cursorLeftCode, std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
      bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) = 0;
  // Never throw.
  virtual Task<void> notifyAccepted(CodeSuggestion suggestion,
                                    std::optional<std::string> acceptedContent) = 0;
  virtual Task<void> notifyShown(CodeSuggestion suggestion) = 0;
  virtual Task<void> notifyRejected(std::vector<CodeSuggestion> suggestions) = 0;
  // Throw when the agent link cannot take the notification.
  virtual Task<void> didOpenDocument(std::filesystem::path fileURL, std::string content) = 0;
  virtual Task<void> didChangeDocument(std::filesystem::path fileURL, std::string content) = 0;
  virtual Task<void> didCloseDocument(std::filesystem::path fileURL) = 0;
  virtual Task<void> didSaveDocument(std::filesystem::path fileURL) = 0;
  virtual Task<void> didOpenWorkspace(std::filesystem::path workspaceURL) = 0;
  virtual Task<void> didCloseWorkspace(std::filesystem::path workspaceURL) = 0;
  /// Cancels the agent's pending completion requests; the agent keeps running. Never throws.
  virtual Task<void> cancelRequest() = 0;
  /// Does nothing to the agent, which belongs to the app-wide client. Never throws.
  virtual Task<void> terminate() = 0;
};

/// A workspace's provider of suggestions; adds nothing to the operations.
class SuggestionServiceProvider : public SuggestionServiceType {};

/// Called once per process, one second after the app-wide agent client was created, with the
/// provider that created it.
using OnServiceLaunched = std::function<void(std::shared_ptr<SuggestionServiceProvider> provider)>;

}  // namespace tarvix
