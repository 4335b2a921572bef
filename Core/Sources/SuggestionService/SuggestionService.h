// A workspace's suggestion service: it hands every operation, arguments unchanged, to its provider,
// which it builds on first use and rebuilds whenever the "SuggestionFeatureProvider" setting changes.
// The app-wide agent client is not touched by a rebuild.
//
//   auto service = SuggestionService::make(projectRoot, [](auto provider) { /* re-announce files */ });
//   auto suggestions = co_await service->getSuggestions(file, content, cursor, leftCode, 4, 4, false, true,
//   {});
//
// The service is an actor: the build, the rebuild and the hand-over of its operations never overlap,
// while operations that wait on the provider may be in flight together. Building a provider starts
// no agent: the first operation of any workspace does (see TarvixSuggestionProvider.h).
#pragma once

#include "SuggestionService/SuggestionServiceType.h"

namespace tarvix {

class UserDefaultsObserver;

class SuggestionService final : public SuggestionServiceType,
                                public std::enable_shared_from_this<SuggestionService> {
 public:
  static std::shared_ptr<SuggestionService> make(std::filesystem::path projectRootURL,
                                                 OnServiceLaunched onServiceLaunched);
  ~SuggestionService() override;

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

  /// The provider, built when there is none. On the service's actor.
  std::shared_ptr<SuggestionServiceProvider> suggestionProvider();
  void setSuggestionProvider(std::shared_ptr<SuggestionServiceProvider> provider);
  /// A new provider for this workspace's root and callback.
  std::shared_ptr<SuggestionServiceProvider> buildProvider() const;
  /// Replaces the provider with a new one. On the service's actor.
  void rebuildProvider();

  /// The provider as it is now, read on the service's actor: none before the first operation.
  Task<std::shared_ptr<SuggestionServiceProvider>> currentProvider();

  const std::filesystem::path& projectRootURL() const { return projectRootURL_; }

 private:
  using Self = std::shared_ptr<SuggestionService>;
  using ProviderCall = std::function<Task<void>(SuggestionServiceProvider& provider)>;

  SuggestionService(std::filesystem::path projectRootURL, OnServiceLaunched onServiceLaunched);
  void observeProviderSetting();
  Task<void> forward(ProviderCall call);
  static Task<void> runForwarding(Self self, ProviderCall call);
  static Task<std::vector<CodeSuggestion>> runGetSuggestions(
      Self self, std::function<Task<std::vector<CodeSuggestion>>(SuggestionServiceProvider&)> call);
  static Task<std::shared_ptr<SuggestionServiceProvider>> readProvider(Self self);

  Actor actor_;
  const std::filesystem::path projectRootURL_;
  const OnServiceLaunched onServiceLaunched_;
  std::unique_ptr<UserDefaultsObserver> providerChangeObserver_;
  std::shared_ptr<SuggestionServiceProvider> suggestionProvider_;  // on the actor only
};

}  // namespace tarvix
