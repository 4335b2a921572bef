// The per-language suggestion switch over the shared settings.
#include "XcodeInspector/DisabledLanguageList.h"

#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>

namespace tarvix {

namespace {

// Suggestions count as on for a language until its raw value is in this setting, so an empty list
// leaves them on everywhere. Queries and changes fetch the list afresh through this key and keep
// no copy between calls.
constexpr auto kList = &UserDefaultPreferenceKeys::suggestionFeatureDisabledLanguageList;

}  // namespace

DisabledLanguageList& DisabledLanguageList::shared() {
  static DisabledLanguageList list;
  return list;
}

std::optional<CodeLanguage> DisabledLanguageList::activeDocumentLanguage() const {
  const auto document = XcodeInspector::shared()->activeDocumentURL().get();
  if (!document) return std::nullopt;
  return languageIdentifierFromFileURL(document->string());
}

std::vector<std::string> DisabledLanguageList::list() const {
  return value(*sharedUserDefaults(), kList);
}

bool DisabledLanguageList::isEnabled(const CodeLanguage& language) const {
  const auto listed = list();
  return std::find(listed.begin(), listed.end(), language.rawValue()) == listed.end();
}

void DisabledLanguageList::enable(const CodeLanguage& language) {
  auto listed = list();
  // Removes every equal entry, so duplicates already in the setting go in one call: "a", "b", "a"
  // without "a" leaves "b".
  std::erase(listed, language.rawValue());
  set(*sharedUserDefaults(), listed, kList);
}

void DisabledLanguageList::disable(const CodeLanguage& language) {
  auto listed = list();
  // Keeps a second call from adding a duplicate and from writing an unchanged list.
  if (std::find(listed.begin(), listed.end(), language.rawValue()) != listed.end()) return;
  listed.push_back(language.rawValue());
  set(*sharedUserDefaults(), listed, kList);
}

}  // namespace tarvix
