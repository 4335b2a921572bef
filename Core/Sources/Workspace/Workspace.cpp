// The workspace table, workspaces and filespaces, and the document notices to the suggestion service.
#include "Workspace/Workspace.h"

#include "Concurrency/ExecutorCheck.h"
#include "EditorModel/CodeLanguage.h"
#include "Foundation/FileURL.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/Text.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/SuggestionService.h"
#include "Telemetry/Tracker.h"
#include "Workspace/ServiceActor.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

namespace tarvix::service {

namespace {

using namespace std::chrono_literals;

// An age of exactly this length still counts as in use; closeIdleFilespaces closes only beyond it.
constexpr auto kFilespaceIdleTime = 180s;

// Guards the table and every workspace's file list against the readers on other threads; changed on
// ServiceActor only.
std::mutex& tableMutex() {
  static std::mutex mutex;
  return mutex;
}
// A vector rather than a map: entries keep the order of registration, which decides the winner
// wherever the first match is taken.
std::vector<std::pair<FileURL, std::shared_ptr<Workspace>>>& table() {
  static std::vector<std::pair<FileURL, std::shared_ptr<Workspace>>> entries;
  return entries;
}

std::mutex factoryMutex;
Workspace::SuggestionServiceFactory& factory() {
  static Workspace::SuggestionServiceFactory instance;
  return instance;
}

Clock::WallTime now() {
  return Clock::current()->wallNow();
}

// Keys match by path equality, so "/p/app" and "/p/app/" are different keys. The returned pointer
// keeps the workspace alive after the lock is gone.
std::shared_ptr<Workspace> registered(const FileURL& key) {
  std::lock_guard lock(tableMutex());
  for (const auto& [url, workspace] : table()) {
    if (url == key) return workspace;
  }
  return nullptr;
}

Task<std::optional<FileURL>> readLiveWorkspaceURL() {
  co_return XcodeInspector::shared()->liveWorkspaceURL();
}

// A document is the project's file and may be anything (a FIFO that never delivers, a device, a huge
// file): it is read through the one reader of files we do not own, with the bound of a source file.
constexpr std::size_t kMaximumDocumentSize = 64 * 1024 * 1024;

std::optional<std::string> readUTF8File(const FileURL& path) {
  auto file = readForeignFile(path, {.maximumSize = kMaximumDocumentSize});
  if (!file.isRead() || !text::isValidUTF8(file.bytes)) return std::nullopt;
  return std::move(file.bytes);
}

}  // namespace

// Compares text only and resolves neither ".." nor links. With root "/p/app/", cut to the 6
// characters "/p/app", the path "/p/app/x" has '/' at index 6 and is inside, while "/p/app2/x" has
// '2' there and is not.
bool isPathInside(const FileURL& path, const FileURL& root) {
  const std::string rootText = pathWithoutTrailingSlashes(root);
  const std::string pathText = path.string();
  // The root "/" already ends in its separator: for "/etc" the last test would find 'e' at index 1
  // and wrongly refuse it.
  if (rootText == "/") return !pathText.empty() && pathText.front() == '/';
  if (pathText.compare(0, rootText.size(), rootText) != 0) return false;
  return pathText.size() == rootText.size() || pathText[rootText.size()] == '/';
}

// MARK: Filespace

Filespace::Snapshot Filespace::Snapshot::of(const EditorContent& editor) {
  // Each line's hash and length mixed in FNV-1a's way, so that ["ab", "c"] and ["a", "bc"] differ.
  // The library's string hash reads words at a time: a byte-wise hash cost milliseconds on a large file.
  std::uint64_t hash = 14695981039346656037ull;
  // Multiplying after each XOR makes the result depend on the order of the words; the unsigned
  // overflow wraps and is well defined.
  const auto mix = [&hash](std::uint64_t word) {
    hash ^= word;
    hash *= 1099511628211ull;
  };
  for (const auto& line : editor.lines) {
    mix(std::hash<std::string_view>{}(line));
    mix(line.size());
  }
  // With no lines the hash is still its starting value, not -1, so the snapshot of an empty editor
  // differs from none().
  return {static_cast<std::int64_t>(hash), editor.cursorPosition};
}

// The watcher starts with an empty handler and gets the real one afterwards, once a weak pointer
// to the finished filespace exists. The pointer must stay weak: the filespace owns the watcher, so
// a strong one in the handler would keep both alive forever.
std::shared_ptr<Filespace> Filespace::make(FileURL fileURL,
                                           std::function<void(std::shared_ptr<Filespace>)> onSave) {
  std::shared_ptr<Filespace> filespace(new Filespace(std::move(fileURL)));
  filespace->fileSaveWatcher_ = FileSaveWatcher::make(filespace->fileURL_, [] {});
  std::weak_ptr<Filespace> weak = filespace;
  filespace->fileSaveWatcher_->setChangeHandler([weak, onSave = std::move(onSave)] {
    // The watcher reports on the main executor; the filespace is touched on ServiceActor only.
    ServiceActor::executor()->post([weak, onSave] {
      // Locked only when the job runs, so a save reported for a filespace that has since gone is
      // dropped; `self` then holds it for the length of onSave.
      if (auto self = weak.lock()) onSave(self);
    });
  });
  return filespace;
}

Filespace::Filespace(FileURL fileURL) : lastSuggestionUpdateTime(now()), fileURL_(std::move(fileURL)) {}

const std::string& Filespace::language() {
  if (!language_) language_ = languageIdentifierFromFileURL(fileURL_.string()).rawValue();
  return *language_;
}

const CodeSuggestion* Filespace::currentSuggestion() const {
  // The size is made signed for the comparison, so a negative index stays negative. With 3
  // suggestions, 0 to 2 are valid and -1 or 3 gives null; an empty list gives null for every
  // index.
  if (suggestionIndex_ < 0 || suggestionIndex_ >= static_cast<std::int64_t>(suggestions_.size()))
    return nullptr;
  return &suggestions_[static_cast<std::size_t>(suggestionIndex_)];
}

// Must follow every change of the list or the index, or lookUpFilespace would judge by a stale
// flag. Other threads may read this flag only, not the list itself.
void Filespace::publishCurrent() {
  hasCurrentSuggestion_.store(currentSuggestion() != nullptr, std::memory_order_release);
}

void Filespace::setSuggestions(std::vector<CodeSuggestion> suggestions, std::int64_t index) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  suggestions_ = std::move(suggestions);
  suggestionIndex_ = index;
  publishCurrent();
}

// An index outside the list is stored as it is; it just leaves no current suggestion.
void Filespace::setSuggestionIndex(std::int64_t index) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  suggestionIndex_ = index;
  publishCurrent();
}

void Filespace::clearSuggestions(bool resettingSnapshot) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  // This publishes the cleared flag before the widget job is posted, so other threads stop seeing
  // a current suggestion without waiting for the widget.
  setSuggestions({}, 0);
  lastSuggestionUpdateTime = now();
  if (resettingSnapshot) suggestionSourceSnapshot = Snapshot::none();
  PresentInWindowSuggestionPresenter().discardSuggestion(fileURL_);
}

void Filespace::takeEditorSettings(const EditorContent& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  // Without a uti, all four earlier settings stay, so old and new values are not mixed.
  if (editor.uti.empty()) return;
  recordEditorSettings(editor);
}

void Filespace::recordEditorSettings(const EditorContent& editor) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  uti = editor.uti;
  tabSize = editor.tabSize;
  indentSize = editor.indentSize;
  usesTabsForIndentation = editor.usesTabsForIndentation;
}

// MARK: The table

Task<Workspace::Found> Workspace::findOrCreate(FileURL fileURL) {
  if (ServiceActor::isIsolated()) return findOrCreateHere(std::move(fileURL));
  return enterAndFind(std::move(fileURL));
}

Task<Workspace::Found> Workspace::enterAndFind(FileURL fileURL) {
  auto found = co_await runOn(ServiceActor::executor(), findOrCreateHere(std::move(fileURL)));
  co_return found;
}

// Tries three sources in order: the workspace Xcode shows now, a registered workspace that already
// has the file, and a project root searched from the file's path. The first makes a filespace even
// for a file outside that workspace's root, as no containment is checked there.
Task<Workspace::Found> Workspace::findOrCreateHere(FileURL fileURL) {
  auto read = runOn(XcodeInspectorActor::executor(), readLiveWorkspaceURL());
  // Other work may change the table during this wait, so every lookup comes after it. Nothing
  // below suspends, so finding no workspace and registering a new one happen in one turn, and two
  // requests cannot both make one for the same key.
  const std::optional<FileURL> workspaceURL = co_await std::move(read);

  if (workspaceURL) {
    Tracker::shared().updateProjectPath(workspaceURL->string());
    auto workspace = registered(*workspaceURL);
    if (!workspace) {
      workspace = make(*workspaceURL);
      registerWorkspace(*workspaceURL, workspace);
    }
    auto filespace = workspace->openFilespace(fileURL);
    co_return Found{std::move(workspace), std::move(filespace)};
  }

  for (const auto& [key, workspace] : registry()) {
    if (auto filespace = workspace->filespace(fileURL)) co_return Found{workspace, std::move(filespace)};
  }
  const auto projectRoot = WorkspaceXcodeWindowInspector::findProjectRootURL(std::nullopt, fileURL);
  if (!projectRoot) throw CantFindWorkspaceError();
  auto workspace = workspaceForProjectRoot(*projectRoot, fileURL);
  auto filespace = workspace->openFilespace(fileURL);
  // If the workspace was found by containment, this gives it a second key. A file whose root is
  // "/p/app/sub", taken by the workspace rooted at "/p/app", leaves that workspace under
  // "/p/app/sub" too, and the next search for that root matches directly.
  registerWorkspace(*projectRoot, workspace);
  workspace->lastSuggestionUpdateTime = now();
  co_return Found{std::move(workspace), std::move(filespace)};
}

// Prefers the exact key, then the first workspace in table order whose root contains the file, and
// only then makes a new one, which the caller has to register.
std::shared_ptr<Workspace> Workspace::workspaceForProjectRoot(const FileURL& projectRoot,
                                                              const FileURL& fileURL) {
  if (auto workspace = registered(projectRoot)) return workspace;
  // Whole path components: the project "/p/app" does not take "/p/app2/notes.txt".
  for (const auto& [key, workspace] : registry()) {
    if (isPathInside(fileURL, workspace->projectRootURL())) return workspace;
  }
  return make(projectRoot);
}

// Collects the matches under the lock and chooses after it. A single match is returned even
// without a suggestion; of two matches with none current, neither is, and the result is null.
std::shared_ptr<Filespace> Workspace::lookUpFilespace(const FileURL& fileURL) {
  std::vector<std::shared_ptr<Filespace>> found;
  {
    std::lock_guard lock(tableMutex());
    for (const auto& [key, workspace] : table()) {
      for (const auto& filespace : workspace->filespaces_) {
        if (filespace->fileURL() != fileURL) continue;
        // One workspace under two keys is one candidate.
        if (std::find(found.begin(), found.end(), filespace) == found.end()) found.push_back(filespace);
      }
    }
  }
  if (found.size() == 1) return found.front();
  for (const auto& filespace : found) {
    if (filespace->hasCurrentSuggestion()) return filespace;
  }
  return nullptr;
}

// Hands out a copy, so callers can loop over it while the table changes, and its pointers keep the
// workspaces alive meanwhile.
std::vector<std::pair<FileURL, std::shared_ptr<Workspace>>> Workspace::registry() {
  std::lock_guard lock(tableMutex());
  return table();
}

void Workspace::registerWorkspace(const FileURL& key, std::shared_ptr<Workspace> workspace) {
  std::lock_guard lock(tableMutex());
  for (auto& entry : table()) {
    // Replacing in place keeps the entry's position, and with it the order in which lookups try
    // workspaces.
    if (entry.first == key) {
      entry.second = std::move(workspace);
      return;
    }
  }
  table().emplace_back(key, std::move(workspace));
}

void Workspace::removeFromRegistry(const FileURL& key) {
  std::lock_guard lock(tableMutex());
  std::erase_if(table(), [&key](const auto& entry) { return entry.first == key; });
}

void Workspace::resetRegistry() {
  // Declared outside the locked block so that the workspaces are released after the mutex is free;
  // their destructors then never run under it.
  std::vector<std::pair<FileURL, std::shared_ptr<Workspace>>> dropped;
  {
    std::lock_guard lock(tableMutex());
    dropped.swap(table());
  }
}

namespace {
// Gathers the services before the first wait, so table changes during the waits do not matter. The
// search by pointer ends a service once even when its workspace stands under two keys.
Task<void> terminateAll() {
  std::vector<std::shared_ptr<SuggestionServiceType>> services;
  for (const auto& [key, workspace] : Workspace::registry()) {
    const auto& service = workspace->existingSuggestionService();
    if (service && std::find(services.begin(), services.end(), service) == services.end())
      services.push_back(service);
  }
  for (const auto& service : services) {
    try {
      co_await service->terminate();
    } catch (const std::exception&) {
      // terminate reports nothing; a failure must not keep the others from ending
    }
  }
}
}  // namespace

Task<void> Workspace::terminateSuggestionServices() {
  co_await runOn(ServiceActor::executor(), terminateAll());
}

void Workspace::setSuggestionServiceFactory(SuggestionServiceFactory newFactory) {
  std::lock_guard lock(factoryMutex);
  factory() = std::move(newFactory);
}

// MARK: A workspace

std::shared_ptr<Workspace> Workspace::make(FileURL workspaceURL) {
  // start() needs shared_from_this, which throws until a shared_ptr owns the object, so it cannot
  // be called from the constructor.
  std::shared_ptr<Workspace> workspace(new Workspace(std::move(workspaceURL)));
  workspace->start();
  return workspace;
}

// The root falls back to the workspace URL when none is found. Members initialize in declaration
// order, so projectRootURL_ must stay declared before storage_, which is built from it.
Workspace::Workspace(FileURL workspaceURL)
    : lastSuggestionUpdateTime(now()),
      workspaceURL_(workspaceURL),
      projectRootURL_(WorkspaceXcodeWindowInspector::findProjectRootURL(workspaceURL, std::nullopt)
                          .value_or(workspaceURL)),
      storage_(projectRootURL_, sharedUserDefaults()) {}

Workspace::~Workspace() = default;

namespace {
// Both parameters are taken by value: the coroutine's own frame then keeps the workspace and the
// list until the task has run.
Task<void> reopen(std::shared_ptr<Workspace> workspace, std::vector<FileURL> files) {
  for (const auto& file : files) workspace->openFilespace(file);
  co_return;
}
}  // namespace

void Workspace::start() {
  spawn(ServiceActor::executor(), reopen(shared_from_this(), storage_.openedFileURLs()));
  const FileURL root = projectRootURL_;
  notify([root](SuggestionServiceType& service) { return service.didOpenWorkspace(root); });
}

std::shared_ptr<Filespace> Workspace::filespace(const FileURL& fileURL) const {
  for (const auto& filespace : filespaces_) {
    if (filespace->fileURL() == fileURL) return filespace;
  }
  return nullptr;
}

std::shared_ptr<SuggestionServiceType> Workspace::suggestionService() {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  if (suggestionService_) return suggestionService_;
  // Weak, so that a service holding the callback does not keep its own workspace alive. The
  // callback posts to ServiceActor because the reopening checks that it runs there.
  std::weak_ptr<Workspace> weak = weak_from_this();
  OnServiceLaunched onLaunched = [weak](std::shared_ptr<SuggestionServiceProvider>) {
    ServiceActor::executor()->post([weak] {
      if (auto self = weak.lock()) self->reopenFilespacesAfterServiceLaunch();
    });
  };
  SuggestionServiceFactory make;
  {
    std::lock_guard lock(factoryMutex);
    // Copied out so that the factory itself runs without the lock.
    make = factory();
  }
  suggestionService_ = make ? make(projectRootURL_, std::move(onLaunched))
                            : SuggestionService::make(projectRootURL_, std::move(onLaunched));
  return suggestionService_;
}

// A file already open only gets its idle time refreshed; it is neither stored nor announced again.
// The save callback holds the workspace weakly, since the workspace owns the filespace that
// carries it.
std::shared_ptr<Filespace> Workspace::openFilespace(const FileURL& fileURL) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  if (auto existing = filespace(fileURL)) {
    existing->lastSuggestionUpdateTime = now();
    return existing;
  }
  std::weak_ptr<Workspace> weak = weak_from_this();
  auto created = Filespace::make(fileURL, [weak](std::shared_ptr<Filespace> saved) {
    if (auto self = weak.lock()) self->noteFileSaved(saved);
  });
  {
    // Only the change needs the lock, for readers on other threads. filespace() reads the list
    // without it because all changes happen on ServiceActor.
    std::lock_guard lock(tableMutex());
    filespaces_.push_back(created);
  }
  lastSuggestionUpdateTime = now();
  storage_.markOpened(fileURL);
  sendDocumentOpened(fileURL);
  return created;
}

void Workspace::noteFileEdited(const std::shared_ptr<Filespace>& filespace, std::string content) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  // Refreshing the filespace's time restarts its idle period, so a file being edited is not
  // closed.
  filespace->lastSuggestionUpdateTime = now();
  lastSuggestionUpdateTime = now();
  const FileURL file = filespace->fileURL();
  notify([file, content = std::move(content)](SuggestionServiceType& service) {
    return service.didChangeDocument(file, content);
  });
}

void Workspace::noteFileSaved(const std::shared_ptr<Filespace>& filespace) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  filespace->lastSuggestionUpdateTime = now();
  lastSuggestionUpdateTime = now();
  const FileURL file = filespace->fileURL();
  notify([file](SuggestionServiceType& service) { return service.didSaveDocument(file); });
}

void Workspace::closeIdleFilespaces(const std::vector<std::string>& openTabNames) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  // The loop erases from filespaces_, so it walks a copy. The copy also holds each erased
  // filespace until the function ends, so none is destroyed under the lock.
  const auto candidates = filespaces_;
  for (const auto& filespace : candidates) {
    const FileURL file = filespace->fileURL();
    // Only file names are compared: a tab "main.swift" keeps both "/p/a/main.swift" and
    // "/p/b/main.swift" open.
    if (std::find(openTabNames.begin(), openTabNames.end(), file.filename().string()) != openTabNames.end())
      continue;
    // `this->` is needed because the loop variable hides the method. A file idle for 180 s stays,
    // one idle for 181 s is closed.
    if (this->filespace(file) && now() - filespace->lastSuggestionUpdateTime <= kFilespaceIdleTime) continue;
    notify([file](SuggestionServiceType& service) { return service.didCloseDocument(file); });
    // Taken off the stored list too, or the next workspace of this project would open the file
    // again.
    storage_.markClosed(file);
    std::lock_guard lock(tableMutex());
    std::erase(filespaces_, filespace);
  }
}

// Announces every open document again, with its text read afresh from disk. The filespaces' own
// times are left alone, so a launch does not prolong the life of idle files.
void Workspace::reopenFilespacesAfterServiceLaunch() {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  for (const auto& filespace : filespaces_) {
    lastSuggestionUpdateTime = now();
    storage_.markOpened(filespace->fileURL());
    sendDocumentOpened(filespace->fileURL());
  }
}

// MARK: Notices

namespace {
// The frame owns the workspace, the operation with its captures, and the service, so all of them
// last through the wait.
Task<void> runNotice(std::shared_ptr<Workspace> workspace,
                     std::function<Task<void>(SuggestionServiceType&)> operation) {
  try {
    // Inside the try because making the service can fail as well. The first notice makes the
    // service if none exists, and start() already sends one.
    auto service = workspace->suggestionService();
    co_await operation(*service);
  } catch (const std::exception&) {
    // notices drop every failure: the agent learns the next state with the next notice
  }
}
}  // namespace

void Workspace::notify(std::function<Task<void>(SuggestionServiceType&)> operation) {
  spawn(ServiceActor::executor(), runNotice(shared_from_this(), std::move(operation)));
}

namespace {
// Read when the task runs; a file that is not UTF-8 text is not announced.
Task<void> announceDocument(SuggestionServiceType* service, FileURL file) {
  // Takes what is on disk at this moment, so unsaved editor text is not part of the announcement.
  auto text = readUTF8File(file);
  if (!text) co_return;
  co_await service->didOpenDocument(file, std::move(*text));
}
}  // namespace

void Workspace::sendDocumentOpened(const FileURL& fileURL) {
  // The raw pointer stays valid because runNotice holds the service until this task is done.
  notify([fileURL](SuggestionServiceType& service) { return announceDocument(&service, fileURL); });
}

void Workspace::sendWorkspaceClosed(const FileURL& url) {
  TARVIX_CHECK_ON_ACTOR(ServiceActor);
  // The task holds the workspace itself, so the caller may drop its last reference right after
  // this call and the notice still goes out.
  notify([url](SuggestionServiceType& service) { return service.didCloseWorkspace(url); });
}

}  // namespace tarvix::service
