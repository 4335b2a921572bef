// Language names from ICU's locale data.
#include "Preferences/LocaleNames.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tarvix {
namespace {

/// The display name of `locale`'s language in `displayLocale`; empty when the data has none (ICU
/// then falls back to the code itself).
std::string displayLanguage(const icu::Locale& locale, const icu::Locale& displayLocale) {
  const std::string code = locale.getLanguage();
  if (code.empty()) return {};
  icu::UnicodeString name;
  locale.getDisplayLanguage(displayLocale, name);
  std::string text;
  name.toUTF8String(text);
  return text == code ? std::string() : text;
}

std::string canonicallyNormalized(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

}  // namespace

std::vector<std::string> availableLocalizedLocales() {
  const icu::Locale english("en", "US");
  std::vector<std::pair<std::string, std::string>> names;  // (normalized, name)
  for (const char* const* code = icu::Locale::getISOLanguages(); *code; ++code) {
    std::string name = displayLanguage(icu::Locale(*code), english);
    if (name.empty()) continue;
    names.emplace_back(canonicallyNormalized(name), std::move(name));
  }
  // UTF-8 bytes compare in code point order.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (auto& [normalized, name] : names) sorted.push_back(std::move(name));
  return sorted;
}

std::string languageName(std::string_view localeIdentifier) {
  const icu::Locale locale(std::string(localeIdentifier).c_str());
  if (locale.isBogus()) return {};
  return displayLanguage(locale, locale);
}

}  // namespace tarvix
