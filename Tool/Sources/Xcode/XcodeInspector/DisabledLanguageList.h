// `DisabledLanguageList`: suggestions switched off per document language. The list is the setting
// "SuggestionFeatureDisabledLanguageList" (raw values of `CodeLanguage`); the active document's
// language comes from the Xcode model. Changes read, change and write the setting without a lock of
// their own, so two changes at once can lose one.
#pragma once

#include "EditorModel/CodeLanguage.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class DisabledLanguageList {
 public:
  static DisabledLanguageList& shared();

  /// The language of `XcodeInspector::shared()`'s active document; none without one.
  std::optional<CodeLanguage> activeDocumentLanguage() const;
  std::vector<std::string> list() const;
  bool isEnabled(const CodeLanguage& language) const;
  /// Writes the list back without every entry of the language, also when there was none.
  void enable(const CodeLanguage& language);
  /// Appends the language when it is not listed; otherwise writes nothing.
  void disable(const CodeLanguage& language);
};

}  // namespace tarvix
