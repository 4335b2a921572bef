/*
 * Carries each suggestion operation from the caller to the one agent client that all providers of
 * the process share. An operation packs its arguments into a callable, moves to the provider's
 * actor, obtains the client through `lspService()` and runs the callable on it. `lspService()` is
 * where providers meet: it creates the client or points the existing one at this provider's root,
 * under a process-wide lock because an actor orders only its own provider's work.
 */
#include "SuggestionService/TarvixSuggestionProvider.h"

#include "Concurrency/ExecutorCheck.h"

#include <mutex>

namespace tarvix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One lock for the whole process guards the client's check-and-create, so there is never a second.
std::mutex initLock;
// Read and written only with `initLock` held. Callers get their own `shared_ptr`, so a client in
// use survives a reset.
std::shared_ptr<TarvixLSPSuggestionServiceType> sharedClient;

}  // namespace

std::shared_ptr<TarvixLSPSuggestionServiceType> sharedLSPSuggestionService() {
  std::lock_guard lock(initLock);
  return sharedClient;
}

// `released` is declared before the lock and so destroyed after it is let go. If this was the last
// reference, the client's destructor runs unlocked and could itself call
// `sharedLSPSuggestionService()` without deadlocking on the non-recursive mutex.
void resetSharedLSPSuggestionServiceForTesting() {
  std::shared_ptr<TarvixLSPSuggestionServiceType> released;
  std::lock_guard lock(initLock);
  released.swap(sharedClient);
}

std::shared_ptr<TarvixSuggestionProvider> TarvixSuggestionProvider::make(
    fs::path projectRootURL, OnServiceLaunched onServiceLaunched) {
  // `new` is used because `std::make_shared` cannot reach the private constructor. The result must
  // be owned by a `shared_ptr`, since the operations call `shared_from_this()`.
  return std::shared_ptr<TarvixSuggestionProvider>(
      new TarvixSuggestionProvider(std::move(projectRootURL), std::move(onServiceLaunched)));
}

TarvixSuggestionProvider::TarvixSuggestionProvider(fs::path projectRootURL,
                                                   OnServiceLaunched onServiceLaunched)
    : projectRootURL_(std::move(projectRootURL)), onServiceLaunched_(std::move(onServiceLaunched)) {}

// The lock spans both the check and the creation, as providers on other executors may arrive at
// the same moment. For example, a provider for /a creates the client with root /a; one for /b then
// gets that same client with its root moved to /b, until /a's next operation moves it back.
std::shared_ptr<TarvixLSPSuggestionServiceType> TarvixSuggestionProvider::lspService() {
  TARVIX_CHECK_ON_EXECUTOR(actor_, "the provider's actor");
  std::lock_guard lock(initLock);
  if (sharedClient) {
    sharedClient->updateProjectRootURL(projectRootURL_);
    return sharedClient;
  }
  // If this throws, the assignment never happens and the launch is not announced, so a later
  // operation finds no client and tries again.
  sharedClient = TarvixLSPSuggestionService::make(projectRootURL_);
  // Spawned rather than awaited, so the operation that created the client does not wait out the
  // delay before the callback.
  spawn(actor_.executor(), announceLaunch(shared_from_this()));
  return sharedClient;
}

// Holds the provider until the callback has run; a cancelled sleep calls nothing.
Task<void> TarvixSuggestionProvider::announceLaunch(Self self) {
  co_await sleepFor(1s);
  // An empty callback is allowed; calling an empty `std::function` would throw.
  if (self->onServiceLaunched_) self->onServiceLaunched_(self);
}

Task<std::vector<CodeSuggestion>> TarvixSuggestionProvider::getSuggestions(
    fs::path fileURL, std::string content, CursorPosition cursorPosition, std::string cursorLeftCode,
    std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
    bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) {
  // The callable moves its captures out when it runs, so it may be invoked only once; a second run
  // would pass on moved-from text and snippets.
  auto call = [fileURL = std::move(fileURL), content = std::move(content), cursorPosition,
               cursorLeftCode = std::move(cursorLeftCode), tabSize, indentSize, usesTabsForIndentation,
               skipWhitespaceOnlySuggestions, neighborSnippets = std::move(neighborSnippets)](
                  TarvixLSPSuggestionServiceType& client) mutable {
    return client.getCompletions(std::move(fileURL), std::move(content), cursorPosition,
                                 std::move(cursorLeftCode), tabSize, indentSize, usesTabsForIndentation,
                                 skipWhitespaceOnlySuggestions, std::move(neighborSnippets));
  };
  co_return co_await runOn(actor_.executor(), runGetSuggestions(shared_from_this(), std::move(call)));
}

// Static, with `self` and `call` taken by value, so the coroutine's own frame keeps the provider
// and the packed arguments alive across the wait. `client` is likewise held until the request
// ends.
Task<std::vector<CodeSuggestion>> TarvixSuggestionProvider::runGetSuggestions(
    Self self, std::function<Task<std::vector<CodeSuggestion>>(TarvixLSPSuggestionServiceType&)> call) {
  auto client = self->lspService();  // its failure is the caller's to see
  co_return co_await call(*client);
}

// Shared path of the operations that return no value; each of them supplies only the client call
// to make.
Task<void> TarvixSuggestionProvider::forward(ClientCall call) {
  co_await runOn(actor_.executor(), runForwarding(shared_from_this(), std::move(call)));
}

// Only the fetching of the client is inside the `try`. An error from the call itself passes
// through to the caller, which the document and workspace notifications rely on to report a failed
// send.
Task<void> TarvixSuggestionProvider::runForwarding(Self self, ClientCall call) {
  std::shared_ptr<TarvixLSPSuggestionServiceType> client;
  try {
    client = self->lspService();
  } catch (const std::exception&) {
    co_return;  // no client yet: nothing reaches the agent, and the next operation tries again
  }
  co_await call(*client);
}

// Not a coroutine itself: the arguments move into the callable and `forward` takes that over, so
// nothing refers to these parameters once this returns.
Task<void> TarvixSuggestionProvider::notifyAccepted(CodeSuggestion suggestion,
                                                    std::optional<std::string> acceptedContent) {
  return forward([suggestion = std::move(suggestion), acceptedContent = std::move(acceptedContent)](
                     TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyAccepted(std::move(suggestion), std::move(acceptedContent));
  });
}

Task<void> TarvixSuggestionProvider::notifyShown(CodeSuggestion suggestion) {
  return forward([suggestion = std::move(suggestion)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyShown(std::move(suggestion));
  });
}

Task<void> TarvixSuggestionProvider::notifyRejected(std::vector<CodeSuggestion> suggestions) {
  return forward([suggestions = std::move(suggestions)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyRejected(std::move(suggestions));
  });
}

Task<void> TarvixSuggestionProvider::didOpenDocument(fs::path fileURL, std::string content) {
  return forward([fileURL = std::move(fileURL),
                  content = std::move(content)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyOpenTextDocument(std::move(fileURL), std::move(content));
  });
}

Task<void> TarvixSuggestionProvider::didChangeDocument(fs::path fileURL, std::string content) {
  return forward([fileURL = std::move(fileURL),
                  content = std::move(content)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyChangeTextDocument(std::move(fileURL), std::move(content));
  });
}

Task<void> TarvixSuggestionProvider::didCloseDocument(fs::path fileURL) {
  return forward([fileURL = std::move(fileURL)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyCloseTextDocument(std::move(fileURL));
  });
}

Task<void> TarvixSuggestionProvider::didSaveDocument(fs::path fileURL) {
  return forward([fileURL = std::move(fileURL)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifySaveTextDocument(std::move(fileURL));
  });
}

// `workspaceURL` is only passed along; the client's root is still set from `projectRootURL_`, even
// when the two differ.
Task<void> TarvixSuggestionProvider::didOpenWorkspace(fs::path workspaceURL) {
  return forward([workspaceURL = std::move(workspaceURL)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyOpenWorkspace(std::move(workspaceURL));
  });
}

Task<void> TarvixSuggestionProvider::didCloseWorkspace(fs::path workspaceURL) {
  return forward([workspaceURL = std::move(workspaceURL)](TarvixLSPSuggestionServiceType& client) mutable {
    return client.notifyCloseWorkspace(std::move(workspaceURL));
  });
}

// Takes the same path as the other operations, so with no client yet it creates one and schedules
// the launch callback.
Task<void> TarvixSuggestionProvider::cancelRequest() {
  return forward([](TarvixLSPSuggestionServiceType& client) { return client.cancelRequest(); });
}

// Changes nothing in the provider, so operations that come later are still forwarded.
Task<void> TarvixSuggestionProvider::terminate() {
  return forward([](TarvixLSPSuggestionServiceType& client) { return client.terminate(); });
}

}  // namespace tarvix
