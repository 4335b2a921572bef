#include "TarvixLSPService/TelemetryNaming.h"

#include "EditorModel/CodeLanguage.h"

#include <algorithm>

namespace tarvix {

std::string appendingLanguageSuffix(std::string_view text, const std::optional<std::string>& fileURL) {
  // A built-in Swift and a language otherwise named "swift" compare equal.
  const bool swift =
      fileURL && languageIdentifierFromFileURL(*fileURL) == CodeLanguage::builtIn(LanguageIdentifier::swift);
  return std::string(text) + (swift ? "_swift" : "_oc");
}

std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace tarvix
