// Language names for the language pickers of the settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

/// The name, in US English, of every ISO language code the locale data lists; codes without a
/// name are left out, duplicates kept, sorted by code point after canonical normalisation.
std::vector<std::string> availableLocalizedLocales();

/// The name of the locale's own language in that same locale ("français" for "fr_FR"); empty when
/// the locale has no language code or no name for it.
std::string languageName(std::string_view localeIdentifier);

}  // namespace tarvix
