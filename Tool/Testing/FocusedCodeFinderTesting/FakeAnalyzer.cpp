// The table-driven analyzer; see FakeAnalyzer.h.
#include "FocusedCodeFinderTesting/FakeAnalyzer.h"

namespace tarvix {

// Two tables hold the answers: one leads from a name to its occurrence, the other from a path to
// its text. A test asks by name first, and the path inside the returned occurrence then finds the
// text, so names declared at the same path share one text, the last one given. One mutex guards
// the tables and the recorded calls. It is not recursive, which is why declareUnreadable() is
// called here before the lock is taken.
void FakeAnalyzer::declare(const std::string& symbol, const std::string& path, const std::string& fileText) {
  declareUnreadable(symbol, path);
  const std::lock_guard lock(mutex_);
  fileTexts_[path] = fileText;
}

// Stores the occurrence alone. The file counts as unreadable because its path has no entry in
// `fileTexts_`, which holds only as long as no declare() gives text for the same path.
void FakeAnalyzer::declareUnreadable(const std::string& symbol, const std::string& path) {
  SymbolOccurrence occurrence;
  occurrence.symbol = {"c:objc(cs)" + symbol, symbol, SymbolKind::class_};
  occurrence.location.path = path;
  occurrence.location.line = 1;
  occurrence.location.utf8Column = 1;
  occurrence.roles.rawValue = SymbolRoles::declaration;
  const std::lock_guard lock(mutex_);
  occurrences_[symbol] = std::move(occurrence);
}

AnalyzerType& FakeAnalyzer::prepare(const std::string& projectPath) {
  const std::lock_guard lock(mutex_);
  preparedProjectPaths_.push_back(projectPath);
  return *this;
}

std::optional<SymbolOccurrence> FakeAnalyzer::declarationOccurrence(const std::string& symbol) {
  const std::lock_guard lock(mutex_);
  // Recorded before the search, so names missing from the table are listed too.
  lookedUpSymbols_.push_back(symbol);
  const auto found = occurrences_.find(symbol);
  if (found == occurrences_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeAnalyzer::definingFileText(const SymbolOccurrence& occurrence) {
  const std::lock_guard lock(mutex_);
  const auto found = fileTexts_.find(occurrence.location.path);
  if (found == fileTexts_.end()) return std::nullopt;
  return found->second;
}

std::optional<SymbolOccurrence> FakeAnalyzer::typeDefinitionOccurrence(const std::string& symbol) {
  return declarationOccurrence(symbol);
}

std::optional<std::string> FakeAnalyzer::typeDeclarationText(const SymbolOccurrence& occurrence) {
  return definingFileText(occurrence);
}

std::vector<std::string> FakeAnalyzer::preparedProjectPaths() const {
  const std::lock_guard lock(mutex_);
  return preparedProjectPaths_;
}

std::vector<std::string> FakeAnalyzer::lookedUpSymbols() const {
  const std::lock_guard lock(mutex_);
  return lookedUpSymbols_;
}

}  // namespace tarvix
