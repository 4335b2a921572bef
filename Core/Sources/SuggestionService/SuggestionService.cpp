/*
 * Passes suggestion requests and document events on to a provider, running each call on the
 * service's own actor. The provider is built on the first call that needs it and replaced when the
 * provider setting changes; `suggestionProvider_` is the state these paths share, which is why
 * they go through the actor. Public methods pack their arguments into a closure, and
 * `runForwarding` or `runGetSuggestions` applies it to the provider current at that moment.
 * Instances have to come from `make`, since the code relies on `shared_from_this` and
 * `weak_from_this`.
 */
#include "SuggestionService/SuggestionService.h"

#include "Concurrency/ExecutorCheck.h"
#include "Preferences/UserDefaultsObserver.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/TarvixSuggestionProvider.h"

namespace tarvix {

namespace fs = std::filesystem;

std::shared_ptr<SuggestionService> SuggestionService::make(fs::path projectRootURL,
                                                           OnServiceLaunched onServiceLaunched) {
  // Observing starts after the `shared_ptr` exists. Inside the constructor `weak_from_this` would
  // still be empty, and the change callback would then never find its service.
  auto service = std::shared_ptr<SuggestionService>(
      new SuggestionService(std::move(projectRootURL), std::move(onServiceLaunched)));
  service->observeProviderSetting();
  return service;
}

// Builds no provider; it only keeps what `buildProvider` needs later, so creating a service
// launches nothing from here.
SuggestionService::SuggestionService(fs::path projectRootURL, OnServiceLaunched onServiceLaunched)
    : projectRootURL_(std::move(projectRootURL)), onServiceLaunched_(std::move(onServiceLaunched)) {}

// Defined where `UserDefaultsObserver` is a complete type, as destroying the `unique_ptr` that
// holds it requires.
SuggestionService::~SuggestionService() = default;

void SuggestionService::observeProviderSetting() {
  providerChangeObserver_ = std::make_unique<UserDefaultsObserver>(
      sharedUserDefaults(),
      std::vector<std::string>{UserDefaultPreferenceKeys().suggestionFeatureProvider().key},
      actor_.executor());
  // The callback runs on the service's own executor, so the rebuild is isolated like any operation.
  std::weak_ptr<SuggestionService> weak = weak_from_this();
  // The service owns the observer and the observer owns this callback, so a strong pointer here
  // would be a cycle that keeps the service alive. If the service is already gone, the change is
  // ignored.
  providerChangeObserver_->setOnChange([weak] {
    if (auto self = weak.lock()) self->rebuildProvider();
  });
}

// Must run on the actor, where building on first use cannot race with a rebuild. The caller gets
// its own `shared_ptr`, so a provider in use survives being replaced.
std::shared_ptr<SuggestionServiceProvider> SuggestionService::suggestionProvider() {
  TARVIX_CHECK_ON_EXECUTOR(actor_, "the suggestion service's actor");
  if (!suggestionProvider_) suggestionProvider_ = buildProvider();
  return suggestionProvider_;
}

// Drops the service's reference to the former provider. A call still running holds its own
// reference and finishes on the old one, while later calls get the new one.
void SuggestionService::setSuggestionProvider(std::shared_ptr<SuggestionServiceProvider> provider) {
  suggestionProvider_ = std::move(provider);
}

std::shared_ptr<SuggestionServiceProvider> SuggestionService::buildProvider() const {
  // The setting has a single choice; it is read as the choice is made, and every value gives the
  // agent-backed provider.
  (void)value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::suggestionFeatureProvider);
  // The same project root and launch callback go into each build, so a rebuilt provider is set up
  // like the first.
  return TarvixSuggestionProvider::make(projectRootURL_, onServiceLaunched_);
}

// Builds at once, even if no call has needed a provider yet. The new one is complete before it is
// stored, so if building throws, the former one stays in place.
void SuggestionService::rebuildProvider() {
  TARVIX_CHECK_ON_EXECUTOR(actor_, "the suggestion service's actor");
  setSuggestionProvider(buildProvider());
}

// Reports the provider without creating one: the result is null until a first call or a setting
// change has built it.
Task<std::shared_ptr<SuggestionServiceProvider>> SuggestionService::currentProvider() {
  co_return co_await runOn(actor_.executor(), readProvider(shared_from_this()));
}

// Reads the member directly, not through `suggestionProvider()`, which would build a provider as a
// side effect. `self` keeps the service alive while the read waits for the actor.
Task<std::shared_ptr<SuggestionServiceProvider>> SuggestionService::readProvider(Self self) {
  co_return self->suggestionProvider_;
}

Task<std::vector<CodeSuggestion>> SuggestionService::getSuggestions(
    fs::path fileURL, std::string content, CursorPosition cursorPosition, std::string cursorLeftCode,
    std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
    bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) {
  // The closure moves its captures into the provider call, so it can be run only once; a second
  // run would pass on moved-from strings. It has its own path because `forward` handles calls
  // without a result.
  auto call = [fileURL = std::move(fileURL), content = std::move(content), cursorPosition,
               cursorLeftCode = std::move(cursorLeftCode), tabSize, indentSize, usesTabsForIndentation,
               skipWhitespaceOnlySuggestions,
               neighborSnippets = std::move(neighborSnippets)](SuggestionServiceProvider& provider) mutable {
    return provider.getSuggestions(std::move(fileURL), std::move(content), cursorPosition,
                                   std::move(cursorLeftCode), tabSize, indentSize, usesTabsForIndentation,
                                   skipWhitespaceOnlySuggestions, std::move(neighborSnippets));
  };
  co_return co_await runOn(actor_.executor(), runGetSuggestions(shared_from_this(), std::move(call)));
}

// `provider` and `call` stay in this coroutine's frame until the suggestions arrive, so neither a
// rebuild nor the caller's going away destroys them midway. An exception from the provider reaches
// the caller.
Task<std::vector<CodeSuggestion>> SuggestionService::runGetSuggestions(
    Self self, std::function<Task<std::vector<CodeSuggestion>>(SuggestionServiceProvider&)> call) {
  auto provider = self->suggestionProvider();
  co_return co_await call(*provider);
}

// The common path of the calls without a result. It completes when the provider's task has
// completed, not when the call has merely been queued, and a failure passes to whoever awaits it.
Task<void> SuggestionService::forward(ProviderCall call) {
  co_await runOn(actor_.executor(), runForwarding(shared_from_this(), std::move(call)));
}

// The provider is looked up here, on the actor, and not when the public method was called. A call
// queued before a rebuild but run after it therefore goes to the new provider.
Task<void> SuggestionService::runForwarding(Self self, ProviderCall call) {
  auto provider = self->suggestionProvider();
  co_await call(*provider);
}

// Like the notifications below, this is a plain function that returns the task of `forward`. The
// arguments are moved into the closure because the call runs later on the actor, when references
// to them would dangle. An absent `acceptedContent` is passed on as absent.
Task<void> SuggestionService::notifyAccepted(CodeSuggestion suggestion,
                                             std::optional<std::string> acceptedContent) {
  return forward([suggestion = std::move(suggestion),
                  acceptedContent = std::move(acceptedContent)](SuggestionServiceProvider& provider) mutable {
    return provider.notifyAccepted(std::move(suggestion), std::move(acceptedContent));
  });
}

Task<void> SuggestionService::notifyShown(CodeSuggestion suggestion) {
  return forward([suggestion = std::move(suggestion)](SuggestionServiceProvider& provider) mutable {
    return provider.notifyShown(std::move(suggestion));
  });
}

// The list goes on as it is, so an empty one still makes a provider call.
Task<void> SuggestionService::notifyRejected(std::vector<CodeSuggestion> suggestions) {
  return forward([suggestions = std::move(suggestions)](SuggestionServiceProvider& provider) mutable {
    return provider.notifyRejected(std::move(suggestions));
  });
}

// Nothing about open documents is recorded here or in the methods below, so keeping open, change,
// save and close in a sensible order is up to the caller.
Task<void> SuggestionService::didOpenDocument(fs::path fileURL, std::string content) {
  return forward([fileURL = std::move(fileURL),
                  content = std::move(content)](SuggestionServiceProvider& provider) mutable {
    return provider.didOpenDocument(std::move(fileURL), std::move(content));
  });
}

Task<void> SuggestionService::didChangeDocument(fs::path fileURL, std::string content) {
  return forward([fileURL = std::move(fileURL),
                  content = std::move(content)](SuggestionServiceProvider& provider) mutable {
    return provider.didChangeDocument(std::move(fileURL), std::move(content));
  });
}

Task<void> SuggestionService::didCloseDocument(fs::path fileURL) {
  return forward([fileURL = std::move(fileURL)](SuggestionServiceProvider& provider) mutable {
    return provider.didCloseDocument(std::move(fileURL));
  });
}

Task<void> SuggestionService::didSaveDocument(fs::path fileURL) {
  return forward([fileURL = std::move(fileURL)](SuggestionServiceProvider& provider) mutable {
    return provider.didSaveDocument(std::move(fileURL));
  });
}

Task<void> SuggestionService::didOpenWorkspace(fs::path workspaceURL) {
  return forward([workspaceURL = std::move(workspaceURL)](SuggestionServiceProvider& provider) mutable {
    return provider.didOpenWorkspace(std::move(workspaceURL));
  });
}

Task<void> SuggestionService::didCloseWorkspace(fs::path workspaceURL) {
  return forward([workspaceURL = std::move(workspaceURL)](SuggestionServiceProvider& provider) mutable {
    return provider.didCloseWorkspace(std::move(workspaceURL));
  });
}

// Takes the same path as the other calls, so when no provider exists yet, one is built to receive
// the cancel.
Task<void> SuggestionService::cancelRequest() {
  return forward([](SuggestionServiceProvider& provider) { return provider.cancelRequest(); });
}

// The provider stays stored afterwards: a later call reaches the same object unless a setting
// change has replaced it.
Task<void> SuggestionService::terminate() {
  return forward([](SuggestionServiceProvider& provider) { return provider.terminate(); });
}

}  // namespace tarvix
