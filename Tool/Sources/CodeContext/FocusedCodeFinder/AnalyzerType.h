// What the tree-based finders ask of the project index analyzer: where in the current project a type
// is declared, and the source of the declaring file. The analyzer follows one project at a time; its
// set-up for a project runs in the background, and until it is done every lookup answers nothing.
#pragma once

#include <optional>
#include <string>

#include "FocusedCodeFinder/SymbolOccurrence.h"

namespace tarvix {

class AnalyzerType {
 public:
  virtual ~AnalyzerType() = default;

  /// Makes the analyzer follow the project folder and returns it; returns at once.
  virtual AnalyzerType& prepare(const std::string& projectPath) = 0;
  /// The first declaration of a symbol with exactly this name; none when there is none, the project
  /// is not set up yet, or the name belongs to the system.
  virtual std::optional<SymbolOccurrence> declarationOccurrence(const std::string& symbol) = 0;
  /// The whole text of the file that holds the occurrence, comments removed; none when it cannot
  /// be read.
  virtual std::optional<std::string> definingFileText(const SymbolOccurrence& occurrence) = 0;
  /// The definition of a struct, class or protocol with exactly this name inside the project folder;
  /// none as for `declarationOccurrence`. Both lookups share one cache of names.
  virtual std::optional<SymbolOccurrence> typeDefinitionOccurrence(const std::string& symbol) = 0;
  /// The text of the class, struct or protocol declaration named like the occurrence's symbol in the
  /// occurrence's file, comments removed; none when it cannot be read or found.
  virtual std::optional<std::string> typeDeclarationText(const SymbolOccurrence& occurrence) = 0;
};

}  // namespace tarvix
