// An analyzer for tests that answers from a table: the occurrence of each declared name and the text
// of each declaring file (which the Swift lookups give as the declaration's text). It records every project
// it is prepared for and every name it is asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FocusedCodeFinder/AnalyzerType.h"

namespace tarvix {

class FakeAnalyzer : public AnalyzerType {
 public:
  /// `symbol` is declared in the file at `path`, whose text (comments removed) is `fileText`.
  void declare(const std::string& symbol, const std::string& path, const std::string& fileText);
  /// `symbol` is declared at `path`, but that file cannot be read.
  void declareUnreadable(const std::string& symbol, const std::string& path);

  AnalyzerType& prepare(const std::string& projectPath) override;
  std::optional<SymbolOccurrence> declarationOccurrence(const std::string& symbol) override;
  std::optional<std::string> definingFileText(const SymbolOccurrence& occurrence) override;
  /// The same table as `declarationOccurrence`, recorded in the same list.
  std::optional<SymbolOccurrence> typeDefinitionOccurrence(const std::string& symbol) override;
  /// The declared file text.
  std::optional<std::string> typeDeclarationText(const SymbolOccurrence& occurrence) override;

  std::vector<std::string> preparedProjectPaths() const;
  /// Every name asked of `declarationOccurrence`, in order.
  std::vector<std::string> lookedUpSymbols() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SymbolOccurrence> occurrences_;
  std::map<std::string, std::string> fileTexts_;
  std::vector<std::string> preparedProjectPaths_;
  std::vector<std::string> lookedUpSymbols_;
};

}  // namespace tarvix
