// `Workspace` and `Filespace`: what the service knows of one project and of one file in it.
//
// A workspace holds the project's root, its remembered opened files, one suggestion service (made on
// first use) and one filespace per file. A filespace holds the file's suggestions, which one is
// current, the editor state they were asked for (`Snapshot`), the editor's indentation settings, a
// suggestion copied from the chat panel and a watcher that reports saves. All workspaces live in one
// process-wide table; `Workspace::findOrCreate` maps a document to its workspace and filespace.
//
// They live in namespace `service`: `tarvix::NSWorkspace` is the platform's workspace of running
// applications.
//
// Threading: everything here runs on ServiceActor, except `lookUpFilespace` and
// `Filespace::hasCurrentSuggestion`, which may be called from any thread (the Tab key's check runs on
// the main thread): the table and each workspace's file map are changed under one lock, and a
// filespace publishes whether it has a current suggestion atomically.
#pragma once

#include "Concurrency/Concurrency.h"
#include "EditorModel/CodeSuggestion.h"
#include "SuggestionService/SuggestionServiceType.h"
#include "Workspace/FileSaveWatcher.h"
#include "Workspace/OpenedFileRecoverableStorage.h"
#include "Workspace/SuggestionPresenter.h"
#include "XPCShared/EditorContent.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::service {

using FileURL = std::filesystem::path;
class Workspace;

class Filespace : public std::enable_shared_from_this<Filespace> {
 public:
  /// The editor state that suggestions were asked for.
  struct Snapshot {
    /// A hash of the editor's lines, stable within one run.
    std::int64_t linesHash = -1;
    CursorPosition cursorPosition = CursorPosition::outOfScope();

    /// The value of a filespace that holds no snapshot.
    static Snapshot none() { return {}; }
    static Snapshot of(const EditorContent& editor);
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  /// Watches the file at once; `onSave` runs on ServiceActor with the filespace while it exists.
  static std::shared_ptr<Filespace> make(FileURL fileURL,
                                         std::function<void(std::shared_ptr<Filespace>)> onSave);

  const FileURL& fileURL() const { return fileURL_; }
  /// The file's language identifier ("swift", "objective-c", "plaintext", ...), computed once.
  const std::string& language();

  const std::vector<CodeSuggestion>& suggestions() const { return suggestions_; }
  std::int64_t suggestionIndex() const { return suggestionIndex_; }
  /// The element of `suggestions` at `suggestionIndex` while the index lies inside the list.
  const CodeSuggestion* currentSuggestion() const;
  /// From any thread.
  bool hasCurrentSuggestion() const { return hasCurrentSuggestion_.load(std::memory_order_acquire); }
  void setSuggestions(std::vector<CodeSuggestion> suggestions, std::int64_t index = 0);
  void setSuggestionIndex(std::int64_t index);

  /// Empties the suggestions (index 0), refreshes the time and has the widget drop what it shows; with
  /// `resettingSnapshot` the snapshot goes back to `Snapshot::none()`. The chat suggestion and the
  /// indentation settings stay.
  void clearSuggestions(bool resettingSnapshot);

  /// The editor's uti and indentation, all four, when its uti is not empty.
  void takeEditorSettings(const EditorContent& editor);
  /// The editor's uti and indentation, all four, whatever they are.
  void recordEditorSettings(const EditorContent& editor);

  std::optional<CodeSuggestion> chatSuggestion;
  std::optional<std::string> uti;
  std::optional<std::int64_t> tabSize;
  std::optional<std::int64_t> indentSize;
  std::optional<bool> usesTabsForIndentation;
  Snapshot suggestionSourceSnapshot;
  Clock::WallTime lastSuggestionUpdateTime;

  /// Counts the suggestion requests made for this filespace; a result is kept only by the request
  /// that is still the latest and whose snapshot still stands.
  std::uint64_t requestGeneration = 0;

 private:
  explicit Filespace(FileURL fileURL);
  void publishCurrent();

  const FileURL fileURL_;
  std::optional<std::string> language_;
  std::vector<CodeSuggestion> suggestions_;
  std::int64_t suggestionIndex_ = 0;
  std::atomic<bool> hasCurrentSuggestion_{false};
  std::shared_ptr<FileSaveWatcher> fileSaveWatcher_;
};

class Workspace : public std::enable_shared_from_this<Workspace> {
 public:
  class CantFindWorkspaceError : public std::runtime_error {
   public:
    CantFindWorkspaceError() : std::runtime_error("Can't find workspace.") {}
  };
  class SuggestionFeatureDisabledError : public std::runtime_error {
   public:
    SuggestionFeatureDisabledError()
        : std::runtime_error("Suggestion feature is disabled for this project.") {}
  };

  using Found = std::pair<std::shared_ptr<Workspace>, std::shared_ptr<Filespace>>;
  using SuggestionServiceFactory =
      std::function<std::shared_ptr<SuggestionServiceType>(const FileURL& projectRootURL, OnServiceLaunched)>;

  // MARK: The table

  /// The workspace and filespace of a document, made when missing. Enters ServiceActor. Throws
  /// CantFindWorkspaceError when Xcode names no workspace, no workspace knows the file and no project
  /// root can be found for it.
  static Task<Found> findOrCreate(FileURL fileURL);
  /// The file's filespace without making one; from any thread. Of several, the first that has a
  /// current suggestion.
  static std::shared_ptr<Filespace> lookUpFilespace(const FileURL& fileURL);
  /// The table's entries in order (a workspace may stand under two keys).
  static std::vector<std::pair<FileURL, std::shared_ptr<Workspace>>> registry();
  static void registerWorkspace(const FileURL& key, std::shared_ptr<Workspace> workspace);
  static void removeFromRegistry(const FileURL& key);
  /// Empties the table (tests, and a process that starts over).
  static void resetRegistry();
  /// Awaits `terminate()` of every created suggestion service, in table order, one at a time; makes
  /// none. Enters ServiceActor.
  static Task<void> terminateSuggestionServices();
  /// How workspaces make their suggestion service; null restores `SuggestionService::make`.
  static void setSuggestionServiceFactory(SuggestionServiceFactory factory);

  /// Not registered; the caller registers it.
  static std::shared_ptr<Workspace> make(FileURL workspaceURL);
  ~Workspace();

  const FileURL& workspaceURL() const { return workspaceURL_; }
  const FileURL& projectRootURL() const { return projectRootURL_; }
  OpenedFileRecoverableStorage& openedFileRecoverableStorage() { return storage_; }
  /// In the order they were opened.
  const std::vector<std::shared_ptr<Filespace>>& filespaces() const { return filespaces_; }
  std::shared_ptr<Filespace> filespace(const FileURL& fileURL) const;

  /// Made on first read; never null afterwards.
  std::shared_ptr<SuggestionServiceType> suggestionService();
  /// The service if it was made; the cleaner reads it so as to make none.
  const std::shared_ptr<SuggestionServiceType>& existingSuggestionService() const {
    return suggestionService_;
  }

  Clock::WallTime lastSuggestionUpdateTime;

  // MARK: Files

  /// The file's filespace, made, remembered and announced to the agent when missing.
  std::shared_ptr<Filespace> openFilespace(const FileURL& fileURL);
  void noteFileEdited(const std::shared_ptr<Filespace>& filespace, std::string content);
  void noteFileSaved(const std::shared_ptr<Filespace>& filespace);
  /// Closes every filespace idle for more than 180 s whose file name is not among `openTabNames`.
  void closeIdleFilespaces(const std::vector<std::string>& openTabNames);
  void reopenFilespacesAfterServiceLaunch();

  // MARK: Suggestions

  /// Asks the suggestion service for the editor's place and keeps the answer on the file's filespace
  /// (index 0) with the snapshot it was asked for. A failure empties the list and the snapshot; an
  /// answer that a newer request or a reset overtook is dropped with CancellationError.
  Task<std::vector<CodeSuggestion>> requestSuggestions(FileURL fileURL, EditorContent editor);
  void markSuggestionShown(const FileURL& fileURL, const std::optional<EditorContent>& editor);
  void showNextSuggestion(const FileURL& fileURL);
  void showPreviousSuggestion(const FileURL& fileURL);
  void discardSuggestions(const FileURL& fileURL, const std::optional<EditorContent>& editor);
  /// The chat suggestion, else the current suggestion (whole; `lineLimit` only shapes the accepted
  /// text reported to the agent), else none.
  std::optional<CodeSuggestion> takeAcceptedSuggestion(const FileURL& fileURL,
                                                       const std::optional<EditorContent>& editor,
                                                       std::optional<std::int64_t> lineLimit);

  // MARK: Notices to the suggestion service (tasks nobody awaits; failures dropped)

  void sendWorkspaceClosed(const FileURL& url);

 private:
  explicit Workspace(FileURL workspaceURL);
  void start();
  /// Runs `operation` on the suggestion service in a task of its own on ServiceActor.
  void notify(std::function<Task<void>(SuggestionServiceType&)> operation);
  void sendDocumentOpened(const FileURL& fileURL);
  static Task<Found> findOrCreateHere(FileURL fileURL);
  static Task<Found> enterAndFind(FileURL fileURL);
  static std::shared_ptr<Workspace> workspaceForProjectRoot(const FileURL& projectRoot,
                                                            const FileURL& fileURL);
  static Task<std::vector<CodeSuggestion>> runRequest(std::shared_ptr<Filespace> filespace,
                                                      std::uint64_t generation,
                                                      std::shared_ptr<SuggestionServiceType> service,
                                                      EditorContent editor);
  static Task<std::vector<TarvixNeighborSnippet>> neighborSnippets();

  const FileURL workspaceURL_;
  const FileURL projectRootURL_;
  OpenedFileRecoverableStorage storage_;
  std::vector<std::shared_ptr<Filespace>> filespaces_;
  std::shared_ptr<SuggestionServiceType> suggestionService_;
};

/// Whether `path` lies in the folder `root` (or is it): whole path components are compared.
bool isPathInside(const FileURL& path, const FileURL& root);

}  // namespace tarvix::service
