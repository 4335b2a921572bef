// The analyzer's set-up, lookups and declaration texts; see ProjectIndexAnalyzer.h.
#include "ProjectIndexAnalyzer/ProjectIndexAnalyzer.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ASTParser/ASTTraversal.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Spawn.h"
#include "Foundation/ForeignFile.h"
#include "Foundation/HomeDirectory.h"
#include "Foundation/Process.h"
#include "Foundation/RequiredOutput.h"
#include "Foundation/Text.h"
#include "Logger/Logger.h"
#include "SwiftSyntax/SwiftSyntax.h"
#include "XcodeRestart/XcodeRestart.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Far above any source file the analysis reads; a larger one is refused unread.
constexpr std::size_t kMaximumSourceFileSize = 64 * 1024 * 1024;

// The kind strings the index records carry, each paired with its enum value. symbolKind scans them
// in order, so the order has no effect while the names stay distinct. A kind that is not listed
// becomes unknown, and a type-definition lookup then passes over it, because that lookup keeps
// structs, classes and protocols alone.
constexpr std::pair<std::string_view, SymbolKind> kSymbolKinds[] = {
    {"module", SymbolKind::module},
    {"namespace", SymbolKind::namespace_},
    {"macro", SymbolKind::macro},
    {"enum", SymbolKind::enum_},
    {"struct", SymbolKind::struct_},
    {"class", SymbolKind::class_},
    {"protocol", SymbolKind::protocol},
    {"extension", SymbolKind::extension},
    {"union", SymbolKind::union_},
    {"typealias", SymbolKind::typealias},
    {"function", SymbolKind::function},
    {"variable", SymbolKind::variable},
    {"field", SymbolKind::field},
    {"enumConstant", SymbolKind::enumConstant},
    {"instanceMethod", SymbolKind::instanceMethod},
    {"classMethod", SymbolKind::classMethod},
    {"staticMethod", SymbolKind::staticMethod},
    {"instanceProperty", SymbolKind::instanceProperty},
    {"constructor", SymbolKind::constructor},
    {"destructor", SymbolKind::destructor},
};

// The comparison is exact and case-sensitive: "enum" gives enum_, while "Enum" or an empty string
// falls through to unknown instead of failing.
SymbolKind symbolKind(std::string_view name) {
  for (const auto& [kindName, kind] : kSymbolKinds) {
    if (kindName == name) return kind;
  }
  return SymbolKind::unknown;
}

SymbolOccurrence symbolOccurrence(const IndexOccurrence& occurrence) {
  SymbolOccurrence result;
  result.symbol = {occurrence.usr, occurrence.name, symbolKind(occurrence.kind)};
  result.location = {occurrence.path, occurrence.moduleName, occurrence.isSystem, occurrence.line,
                     occurrence.utf8Column};
  // The bits are copied unchanged, so the role tests in lookUp rely on SymbolRoles using the same
  // bit layout as the index reader.
  result.roles.rawValue = occurrence.roles;
  return result;
}

/// The whole file; none (and the message on standard output) when it cannot be read. The index names
/// the file, so it is read as one the system does not own.
std::optional<std::string> readFile(const std::string& path) {
  auto file = readForeignFile(path, {.maximumSize = kMaximumSourceFileSize});
  if (file.status == ForeignFile::Status::missing) {
    printRequiredLine("Error:The file “" + path + "” couldn’t be opened because there is no such file.");
    return std::nullopt;
  }
  // A missing file has its own wording above; the other failures share this message, with the
  // reason supplied by problem.
  if (!file.isRead()) {
    printRequiredLine("Error:The file “" + path + "” couldn’t be read: " + file.problem(path));
    return std::nullopt;
  }
  // Invalid bytes are replaced, not refused, so a file with one stray byte still yields text and
  // the parser and the comment stripper receive valid UTF-8.
  return text::replacingInvalidUTF8(file.bytes);
}

// The process is taken by value, so the coroutine frame keeps it alive across suspensions even if
// the caller lets go of it. The loop ends at the first empty optional, and an exception from a
// read travels through the task to whoever waits on it.
Task<std::string> readToEnd(std::shared_ptr<Process> process) {
  auto output = process->takeStandardOutput();
  std::string bytes;
  while (auto chunk = co_await output.next()) bytes += *chunk;
  co_return bytes;
}

/// A folder of our own for an index database: made with mkdtemp, so owner-only and unpredictable.
std::optional<fs::path> makeDatabaseFolder(std::string& failure) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) {
    failure = error.message();
    return std::nullopt;
  }
  // mkdtemp needs the six X at the very end and overwrites them in place, so the template must be
  // a writable string, which is read back below as the real path. For process 412 it ends in
  // "index_412_XXXXXX".
  std::string pattern = (temporary / ("index_" + std::to_string(getpid()) + "_XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    failure = std::string("cannot make a database folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  return fs::path(pattern);
}

/// Finds the declaration of a class, struct or protocol by name; the last one in source order wins.
class ClassDeclarationVisitor : public ASTTreeVisitor {
 public:
  ClassDeclarationVisitor(ASTTree tree, std::string targetName)
      : ASTTreeVisitor(std::move(tree)), targetName(std::move(targetName)) {}

  ASTTreeVisitorContinueKind visit(TSNode node) override {
    const std::string keyword = swiftDeclarationKeyword(node);
    // A mismatch in keyword or name still descends, so a struct nested in another type or in an
    // extension is reachable. A match stops the descent but not the walk, so a type of the same
    // name inside the match is not considered.
    if (keyword != "class" && keyword != "struct" && keyword != "protocol") {
      return ASTTreeVisitorContinueKind::visitChildren;
    }
    const auto name = swiftDeclarationName(node);
    if (!name || substring(tree().source(), nsRange(*name)).value_or("") != targetName) {
      return ASTTreeVisitorContinueKind::visitChildren;
    }
    // Stripping comes after slicing, because the node's ranges index the source with its comments
    // still in place.
    declaration = strippingComments(fullText(node), CommentDialect::swift);
    return ASTTreeVisitorContinueKind::skipChildren;
  }

  const std::string targetName;
  std::optional<std::string> declaration;

 private:
  /// The declaration with its trivia: what lies between the token before it (and that token's own
  /// spaces and comment on its line) and its first token, so comments above it come along, and its
  /// own spaces and comment after its last token on that line.
  std::string fullText(TSNode node) const {
    // Node ranges count UTF-16 units, so they index this string and must not be applied to the
    // UTF-8 text.
    const std::u16string& source = tree().source();
    std::size_t start = 0;
    TSNode previous = ts_node_prev_sibling(node);
    // Comments are siblings in the tree. Stepping back over them finds the last real token or node
    // before the declaration, whose end bounds the leading text.
    while (!ts_node_is_null(previous) && (swiftNodeKind(previous) == SwiftNodeKind::comment ||
                                          swiftNodeKind(previous) == SwiftNodeKind::multilineComment)) {
      previous = ts_node_prev_sibling(previous);
    }
    if (!ts_node_is_null(previous)) {
      // Starting after the neighbour's line tail leaves that neighbour's own comment behind. With
      // "let a = 1 // one" on one line and "struct B {}" on the next, the slice starts at the line
      // break after "one".
      start = skipTrailingTrivia(source, nsRange(previous).end(), nsRange(node).location);
    } else if (const TSNode parent = ts_node_parent(node); !ts_node_is_null(parent)) {
      // When nothing but comments precedes the node, the text starts where its parent does; a node
      // without a parent starts at offset zero.
      start = nsRange(parent).location;
    }
    const std::size_t end = skipTrailingTrivia(source, nsRange(node).end(), source.size());
    return substring(source, {start, end - start}).value_or("");
  }

  /// Past the spaces and the line comment that follow a token on its line, up to `limit`.
  static std::size_t skipTrailingTrivia(const std::u16string& source, std::size_t position,
                                        std::size_t limit) {
    while (position < limit && (source[position] == u' ' || source[position] == u'\t')) ++position;
    // Testing position + 1 keeps the read of the second slash inside the limit. A lone slash or a
    // block comment ends the skip here.
    if (position + 1 < limit && source[position] == u'/' && source[position + 1] == u'/') {
      while (position < limit && source[position] != u'\n' && source[position] != u'\r') ++position;
    }
    return position;
  }
};

}  // namespace

// An empty targetBuildName still gives a path, directly under the DerivedData root; opening the
// workspace settles whether a store can be used there.
fs::path IndexStorePath::storePath() const {
  return derivedDataRoot() / targetBuildName / "Index.noindex" / "DataStore";
}

fs::path derivedDataRoot() {
  return homeDirectory() / "Library" / "Developer" / "Xcode" / "DerivedData";
}

fs::path indexStoreLibraryPath() {
  return xcodeApplicationPath() / "Contents" / "Developer" / "Toolchains" / "XcodeDefault.xctoolchain" /
         "usr" / "lib" / "libIndexStore.dylib";
}

bool isInProject(const std::string& path, const std::string& projectPath) {
  // An empty folder has no components to compare, so without this line any non-empty path would
  // count as inside.
  if (projectPath.empty()) return false;
  const fs::path file = fs::path(path).lexically_normal();
  const fs::path folder = fs::path(projectPath).lexically_normal();
  auto fileIt = file.begin();
  for (auto folderIt = folder.begin(); folderIt != folder.end(); ++folderIt) {
    if (folderIt->empty()) continue;  // the trailing separator of "/project/"
    if (fileIt == file.end() || *fileIt != *folderIt) return false;
    ++fileIt;
  }
  // Something must be left over after the folder's components: /work/App is not inside /work/App.
  return fileIt != file.end();
}

// The workspace.

FocusedCodeFinder::Workspace::Workspace(std::optional<IndexStorePath> indexStorePath)
    : indexStorePath_(std::move(indexStorePath)) {
  // Without a store path the object is still valid: index() gives null and the destructor has no
  // folder to remove.
  if (!indexStorePath_) return;
  const fs::path storePath = indexStorePath_->storePath();
  try {
    // The library loads before the folder is made, so an exception from the load leaves nothing on
    // disk.
    const auto library = IndexStoreLibrary::load(indexStoreLibraryPath());
    std::string failure;
    const auto folder = makeDatabaseFolder(failure);
    if (!folder) throw IndexStoreError(failure);
    // Recorded before the database opens, so the folder is known even if opening throws. The
    // handler swallows the exception, the object is therefore complete, and its destructor removes
    // the folder.
    databasePath_ = *folder;
    index_ = std::make_unique<IndexStoreDB>(storePath, databasePath_, library);
    Logger::service().debug("Opened the index database at " + databasePath_.string() + " for the store " +
                            storePath.string());
  } catch (const std::exception& error) {
    index_.reset();
    Logger::service().debug(std::string("Failed to open the index database: ") + error.what());
  }
}

FocusedCodeFinder::Workspace::~Workspace() {
  // The database must be closed before its folder is deleted, so this order is fixed.
  index_.reset();
  if (databasePath_.empty()) return;
  // A failed removal is ignored through the error code, since an exception leaving a destructor
  // would end the process.
  std::error_code error;
  fs::remove_all(databasePath_, error);
}

// Preparing and setting up.

const std::shared_ptr<Analyzer>& Analyzer::shared() {
  // The language makes this initialisation thread-safe, so callers racing on first use get the
  // same instance.
  static const std::shared_ptr<Analyzer> instance = std::make_shared<Analyzer>();
  return instance;
}

Analyzer::~Analyzer() {
  // The set-up threads hold a plain pointer to this object, and destroying a joinable std::thread
  // terminates the process, so they must be joined before the members go.
  waitForSetUps();
}

// The whole switch happens under one lock, so a lookup sees either the old project complete or the
// new one still empty, not a mixture.
AnalyzerType& Analyzer::prepare(const std::string& path) {
  const std::lock_guard lock(mutex_);
  // The current project keeps its workspace, its cache and any set-up in progress, which lets
  // callers run prepare before every query.
  if (projectPath && *projectPath == path) return *this;
  projectPath = path;
  workSpace.reset();
  sourceKitserver = SourceKitServer{};
  _customSymbolsCache.clear();
  // The number tells set-ups apart where the path cannot. Going from A to B and back to A gives 1,
  // 2 and 3; if number 1 is still running by then, it is discarded although its path is current
  // again.
  const std::uint64_t generation = ++generation_;
  // The path is captured by copy because the caller's string may be gone when the thread runs. The
  // thread takes the mutex only to publish, so starting it with the lock held cannot deadlock.
  setUps_.emplace_back([this, path, generation] { setUpWorkspace(path, generation); });
  return *this;
}

// The slow steps run without the lock, and only the closing block touches shared state. When no
// build name is found or the index does not open, a workspace is still published; lookups then
// leave the "not ready" state and answer from whatever index there is, or none.
void Analyzer::setUpWorkspace(std::string path, std::uint64_t generation) {
  std::string targetBuildName;
  if (auto name = buildName(path)) {
    // Build folders have underscores where the name has spaces, so "My App" is searched for as
    // "My_App".
    std::replace(name->begin(), name->end(), ' ', '_');
    targetBuildName = newestDerivedDataFolder(derivedDataRoot(), *name).value_or("");
  }
  auto workspace = std::make_shared<FocusedCodeFinder::Workspace>(IndexStorePath{path, targetBuildName});
  if (IndexStoreDB* index = workspace->index()) {
    try {
      // The import finishes before the workspace is published, so lookups do not query a database
      // that is still being filled.
      const IndexPollResult result = index->pollForUnitChangesAndWait();
      for (const std::string& rejected : result.rejected) {
        Logger::service().info("Index record left out: " + rejected);
      }
    } catch (const IndexStoreError& error) {
      Logger::service().info(std::string("Importing the index store failed: ") + error.what());
    }
  }
  // The number is checked and the result published under the same lock, or a switch in between
  // could be overwritten by the old project. A discarded workspace is destroyed after the lock is
  // released, since it was declared before it.
  const std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // the project changed meanwhile
  workSpace = workspace;
  sourceKitserver = SourceKitServer{workspace};
}

// Becomes true even when no index could be opened, and false again from a project switch until the
// new set-up publishes.
bool Analyzer::isReady() const {
  const std::lock_guard lock(mutex_);
  return workSpace != nullptr;
}

// Joining happens outside the lock, because a set-up needs the mutex to publish and would
// otherwise wait on this thread forever. The loop repeats because prepare may add threads during
// the joins.
void Analyzer::waitForSetUps() {
  while (true) {
    std::vector<std::thread> running;
    {
      const std::lock_guard lock(mutex_);
      running.swap(setUps_);
    }
    if (running.empty()) return;
    for (std::thread& thread : running) thread.join();
  }
}

std::optional<std::string> Analyzer::buildName(const std::string& path) {
  std::shared_ptr<Process> process;
  try {
    // The folder is the child's working directory, never part of a command line.
    process = Process::launch({.executable = "/usr/bin/env",
                               .arguments = {"xcodebuild", "-list", "-json"},
                               .currentDirectory = path,
                               .standardError = StandardError::discard});
  } catch (const std::exception& error) {
    Logger::service().info(std::string("xcodebuild could not be started: ") + error.what());
    return std::nullopt;
  }
  const auto clock = Clock::current();
  // The timer may fire on the clock's thread while this one waits: it shares only this flag.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  // The timer holds its own references, so it stays valid if it fires late. The flag is set before
  // the kill, so whoever sees the child end because of it also finds the flag set.
  const auto timer = clock->schedule(clock->now() + kXcodebuildTimeout, [process, timedOut] {
    timedOut->store(true);
    process->kill();  // through the pidfd: only ever this child
  });
  // Output is drained before the wait for exit: a child blocked on a full pipe would never exit.
  auto reading = spawn(sharedPool(), readToEnd(process));
  std::string output;
  // A read error leaves the output empty or unset, and the parser below then reports it as invalid
  // JSON.
  try {
    output = reading.wait();
  } catch (const std::exception&) {
  }
  process->waitUntilExit();
  clock->cancel(timer);
  // Tested before parsing, because a killed child may have written only part of its reply.
  if (timedOut->load()) {
    Logger::service().info("xcodebuild did not answer within 60 s in " + path + "; it was ended");
    return std::nullopt;
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& error) {
    printRequiredLine(std::string("JSON parsing error: ") + error.what());
    return std::nullopt;
  }
  if (!json.is_object()) return std::nullopt;
  // The workspace comes first and wins when both have a name. An unusable member is passed over:
  // {"workspace": {}, "project": {"name": "App"}} gives "App".
  for (const char* member : {"workspace", "project"}) {
    const auto found = json.find(member);
    if (found == json.end() || !found->is_object()) continue;
    const auto name = found->find("name");
    if (name != found->end() && name->is_string()) return name->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> Analyzer::newestDerivedDataFolder(const fs::path& root,
                                                             const std::string& prefix) {
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) {
    printRequiredLine("Failed to enumerate directory at path: " + root.string());
    return std::nullopt;
  }
  // Xcode names a build folder "<name>-<hash>": a bare prefix would take "AppKitDemo-…" for "App".
  const std::string wanted = prefix + "-";
  std::optional<std::string> newest;
  // Has no meaning until newest is set, which is why the comparison below tests newest first.
  fs::file_time_type newestTime;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    // A failed step ends the scan and keeps the best entry found so far.
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(wanted)) continue;
    // A separate error variable lets an entry that vanished be skipped without disturbing the
    // loop's own error.
    std::error_code attributes;
    const auto time = fs::last_write_time(it->path(), attributes);
    if (attributes) {
      printRequiredLine("Error while retrieving attributes for folder at path " + it->path().string() + ": " +
                        attributes.message());
      continue;
    }
    // Only a strictly later time replaces the choice: App-a at 10:00, then App-b and App-c both at
    // 12:00, gives App-b.
    if (!newest || time > newestTime) {
      newest = name;
      newestTime = time;
    }
  }
  return newest;
}

// Lookups.

std::optional<SymbolOccurrence> Analyzer::declarationOccurrence(const std::string& symbol) {
  return lookUp(symbol, Flavour::declaration);
}

std::optional<SymbolOccurrence> Analyzer::typeDefinitionOccurrence(const std::string& symbol) {
  return lookUp(symbol, Flavour::typeDefinition);
}

// Answers come from the known system symbols, then the remembered occurrences, then the index. A
// symbol with no match is not remembered, so it is queried again next time. The lock is held
// throughout, so the project cannot change between the query and the path checks.
std::optional<SymbolOccurrence> Analyzer::lookUp(const std::string& symbol, Flavour flavour) {
  const std::lock_guard lock(mutex_);
  // Both are tested because prepare sets projectPath at once, while workSpace stays null until the
  // set-up publishes.
  if (!workSpace || !projectPath) return std::nullopt;
  if (std::find(_systemSymbolsCache.begin(), _systemSymbolsCache.end(), symbol) !=
      _systemSymbolsCache.end()) {
    return std::nullopt;
  }
  if (const auto cached = _customSymbolsCache.find(symbol); cached != _customSymbolsCache.end()) {
    return cached->second;
  }
  std::vector<SymbolOccurrence> kept;
  const auto& workspace = sourceKitserver.workspace;
  if (IndexStoreDB* index = workspace ? workspace->index() : nullptr) {
    index->forEachCanonicalSymbolOccurrence(symbol, [&](const IndexOccurrence& each) {
      SymbolOccurrence occurrence = symbolOccurrence(each);
      if (flavour == Flavour::declaration) {
        // Declarations are filtered by role alone; where they lie is checked after the query, on
        // the first one kept.
        if (occurrence.roles.contains(SymbolRoles::declaration)) kept.push_back(std::move(occurrence));
        return true;
      }
      const SymbolKind kind = occurrence.symbol.kind;
      // The project test is part of this filter, so a definition in a library that is listed
      // earlier cannot take first place.
      if (occurrence.roles.contains(SymbolRoles::definition) &&
          isInProject(occurrence.location.path, *projectPath) &&
          (kind == SymbolKind::struct_ || kind == SymbolKind::class_ || kind == SymbolKind::protocol)) {
        kept.push_back(std::move(occurrence));
      }
      return true;
    });
  }
  if (kept.empty()) return std::nullopt;
  // The first occurrence kept decides alone. If it belongs to the system, the name is remembered
  // and later lookups stop before reaching the index.
  SymbolOccurrence& first = kept.front();
  if (first.location.isSystem) {
    _systemSymbolsCache.push_back(symbol);
    return std::nullopt;
  }
  // The index is read as it is: a project file is never looked for outside the project folder.
  if (!isInProject(first.location.path, *projectPath)) {
    Logger::service().info("The index places " + symbol + " outside the project, at " + first.location.path);
    return std::nullopt;
  }
  _customSymbolsCache[symbol] = first;
  return first;
}

// Declaration texts.

std::optional<std::string> Analyzer::definingFileText(const SymbolOccurrence& occurrence) {
  // Neither this method nor typeDeclarationText uses the analyzer's state, so both read the disk
  // without the mutex.
  const auto text = readFile(occurrence.location.path);
  if (!text) return std::nullopt;
  return strippingComments(*text, CommentDialect::c);
}

std::optional<std::string> Analyzer::typeDeclarationText(const SymbolOccurrence& occurrence) {
  const auto text = readFile(occurrence.location.path);
  if (!text) return std::nullopt;
  // The declaration is found by name in the parsed file, not by the recorded line and column, so
  // lines that moved since indexing do not matter.
  ClassDeclarationVisitor visitor(parseSwift(*text), occurrence.symbol.name);
  visitor.walk();
  if (!visitor.declaration) {
    printRequiredLine("Class A declaration not found.");
    return std::nullopt;
  }
  return visitor.declaration;
}

}  // namespace tarvix
