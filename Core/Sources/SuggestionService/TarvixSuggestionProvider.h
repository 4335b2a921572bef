// The only suggestion provider: it forwards every operation, arguments unchanged, to the app-wide
// completion agent client, which the first provider that needs it creates and keeps in
// `sharedLSPSuggestionService()`. Every operation first points the client's project root at this
// provider's root, so the root follows the workspace that called last.
//
// A provider is an actor: its operations run in order on its own executor, and providers of
// different workspaces run side by side. Only `getSuggestions` reports that the client could not be
// made; the other operations then return without reaching the agent, and the next one tries again.
#pragma once

#include "SuggestionService/SuggestionServiceType.h"
#include "TarvixLSPService/TarvixLSPSuggestionService.h"

namespace tarvix {

/// The app-wide agent client; none until a provider first needed one. Read under the creation lock,
/// so a read never sees a half-made client. The chat features only read it.
std::shared_ptr<TarvixLSPSuggestionServiceType> sharedLSPSuggestionService();
/// Forgets the app-wide client, so that the next provider creates one again (tests only).
void resetSharedLSPSuggestionServiceForTesting();

class TarvixSuggestionProvider final : public SuggestionServiceProvider,
                                       public std::enable_shared_from_this<TarvixSuggestionProvider> {
 public:
  static std::shared_ptr<TarvixSuggestionProvider> make(std::filesystem::path projectRootURL,
                                                        OnServiceLaunched onServiceLaunched);

  Task<std::vector<CodeSuggestion>> getSuggestions(
      std::filesystem::path fileURL, std::string content, CursorPosition cursorPosition,
      std::string cursorLeftCode, std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
      bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) override;
  Task<void> notifyAccepted(CodeSuggestion suggestion, std::optional<std::string> acceptedContent) override;
  Task<void> notifyShown(CodeSuggestion suggestion) override;
  Task<void> notifyRejected(std::vector<CodeSuggestion> suggestions) override;
  Task<void> didOpenDocument(std::filesystem::path fileURL, std::string content) override;
  Task<void> didChangeDocument(std::filesystem::path fileURL, std::string content) override;
  Task<void> didCloseDocument(std::filesystem::path fileURL) override;
  Task<void> didSaveDocument(std::filesystem::path fileURL) override;
  Task<void> didOpenWorkspace(std::filesystem::path workspaceURL) override;
  Task<void> didCloseWorkspace(std::filesystem::path workspaceURL) override;
  Task<void> cancelRequest() override;
  Task<void> terminate() override;

  /// The app-wide agent client, created for this provider's root when there is none (then, one
  /// second later, `onServiceLaunched` runs with this provider). Throws the creation's error,
  /// leaving the value empty. On the provider's actor.
  std::shared_ptr<TarvixLSPSuggestionServiceType> lspService();

  const std::filesystem::path& projectRootURL() const { return projectRootURL_; }

 private:
  using Self = std::shared_ptr<TarvixSuggestionProvider>;
  using ClientCall = std::function<Task<void>(TarvixLSPSuggestionServiceType& client)>;

  TarvixSuggestionProvider(std::filesystem::path projectRootURL, OnServiceLaunched onServiceLaunched);
  static Task<std::vector<CodeSuggestion>> runGetSuggestions(
      Self self, std::function<Task<std::vector<CodeSuggestion>>(TarvixLSPSuggestionServiceType&)> call);
  static Task<void> runForwarding(Self self, ClientCall call);
  static Task<void> announceLaunch(Self self);
  Task<void> forward(ClientCall call);

  Actor actor_;
  const std::filesystem::path projectRootURL_;
  const OnServiceLaunched onServiceLaunched_;
};

}  // namespace tarvix
