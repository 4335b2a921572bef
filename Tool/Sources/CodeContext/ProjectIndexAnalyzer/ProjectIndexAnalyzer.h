// The project index analyzer: the one process-wide `Analyzer` that the language finders ask where a
// type is declared. It follows one project at a time: `prepare` with a new project folder starts the
// set-up in the background (xcodebuild names the build, the newest "<name>-…" folder in DerivedData
// holds the index store, the reader imports it into a database of its own) and returns at once;
// lookups answer nothing until that set-up is done.
//
// Threading: every operation may be called from any thread. One mutex guards the analyzer's state
// and is held for a lookup's index query, never while xcodebuild runs or the store is imported. A
// set-up runs on a thread of its own; one that finishes for a project that is no longer current is
// discarded. The destructor waits for running set-ups (each bounded by xcodebuild's 60 s limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FocusedCodeFinder/AnalyzerType.h"
#include "FocusedCodeFinder/FocusedCodeFinder.h"
#include "IndexStore/IndexStore.h"
#include "ProjectIndexAnalyzer/CommentStripping.h"

namespace tarvix {

struct IndexStorePath {
  /// The project folder.
  std::string projectPath;
  /// The project's build folder inside DerivedData, or empty.
  std::string targetBuildName;

  /// DerivedData root + targetBuildName + "/Index.noindex/DataStore".
  std::filesystem::path storePath() const;
};

namespace FocusedCodeFinder {

/// A project's index: its store path and the reader's open database, which lives in a folder of its
/// own (made owner-only under the temporary folder, removed with the workspace).
class Workspace {
 public:
  /// Opens the index; on failure it has none (logged at debug level). Never throws.
  explicit Workspace(std::optional<IndexStorePath> indexStorePath);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::optional<IndexStorePath>& indexStorePath() const { return indexStorePath_; }
  /// Null when opening failed.
  IndexStoreDB* index() const { return index_.get(); }
  /// The database folder; empty when none was made.
  const std::filesystem::path& databasePath() const { return databasePath_; }

 private:
  std::optional<IndexStorePath> indexStorePath_;
  std::filesystem::path databasePath_;
  std::unique_ptr<IndexStoreDB> index_;
};

}  // namespace FocusedCodeFinder

/// The holder of the workspace that queries go through.
struct SourceKitServer {
  std::shared_ptr<FocusedCodeFinder::Workspace> workspace;
};

/// DerivedData under the user's home: "~/Library/Developer/Xcode/DerivedData/".
std::filesystem::path derivedDataRoot();
/// The index-store library inside the Xcode application.
std::filesystem::path indexStoreLibraryPath();

class Analyzer : public AnalyzerType {
 public:
  /// The process-wide instance, created on first use.
  static const std::shared_ptr<Analyzer>& shared();

  Analyzer() = default;
  ~Analyzer() override;
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  AnalyzerType& prepare(const std::string& projectPath) override;
  std::optional<SymbolOccurrence> declarationOccurrence(const std::string& symbol) override;
  std::optional<SymbolOccurrence> typeDefinitionOccurrence(const std::string& symbol) override;
  std::optional<std::string> definingFileText(const SymbolOccurrence& occurrence) override;
  std::optional<std::string> typeDeclarationText(const SymbolOccurrence& occurrence) override;

  /// The name xcodebuild's "-list -json" gives the workspace, else the project; none when it cannot
  /// run, prints no JSON, or does not end within `kXcodebuildTimeout` on the clock (it is then ended).
  static std::optional<std::string> buildName(const std::string& projectPath);
  /// The entry "<prefix>-…" of `root` modified last (the first listed among equals).
  static std::optional<std::string> newestDerivedDataFolder(const std::filesystem::path& root,
                                                            const std::string& prefix);

  static constexpr std::chrono::seconds kXcodebuildTimeout{60};

  /// Whether the set-up for the current project has finished (tests wait on it).
  bool isReady() const;
  /// Blocks until no set-up runs. Never call it on an executor's thread.
  void waitForSetUps();

 private:
  enum class Flavour { declaration, typeDefinition };

  std::optional<SymbolOccurrence> lookUp(const std::string& symbol, Flavour flavour);
  void setUpWorkspace(std::string projectPath, std::uint64_t generation);

  mutable std::mutex mutex_;
  SourceKitServer sourceKitserver;
  std::shared_ptr<FocusedCodeFinder::Workspace> workSpace;
  std::optional<std::string> projectPath;
  std::vector<std::string> _systemSymbolsCache;
  std::map<std::string, SymbolOccurrence> _customSymbolsCache;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> setUps_;
};

/// Whether `path` lies inside the folder `projectPath`, comparing whole path components.
bool isInProject(const std::string& path, const std::string& projectPath);

}  // namespace tarvix
