// Settings addresses, installed extensions and their switch states.
#include "SettingsPeer/SettingsState.h"

#include "Accessibility/AXTrust.h"
#include "Foundation/Bundle.h"
#include "Foundation/SearchPaths.h"

#include <algorithm>

namespace tarvix::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "x-apple.systempreferences:";

// An empty name is treated like a missing one, so the search moves on from CFBundleDisplayName to
// CFBundleName and then to the fallback.
std::string firstName(const Bundle& bundle, const std::string& fallback) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto name = bundle.string(key);
    if (name && !name->empty()) return *name;
  }
  return fallback;
}

// Directory order is unspecified, so the sort is what makes the result repeatable. A folder that
// cannot be opened sets the error code and gives an empty list instead of an exception.
std::vector<fs::path> sortedChildren(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == extension && entry.is_directory(error)) children.push_back(entry.path());
  }
  std::sort(children.begin(), children.end());
  return children;
}

}  // namespace

// For "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility" the part
// before "?" is the pane and the part after it the anchor. Both must match for the accessibility
// pane, while the extensions pane is accepted with any anchor or none.
std::optional<SettingsPane> paneForAddress(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  const auto rest = url.substr(kScheme.size());
  const auto query = rest.find('?');
  // Without a "?" query is npos, and substr then takes the whole rest as the pane.
  const auto pane = rest.substr(0, query);
  const auto anchor = query == std::string_view::npos ? std::string_view() : rest.substr(query + 1);
  if (pane == "com.apple.preference.security" && anchor == "Privacy_Accessibility") {
    return SettingsPane::accessibility;
  }
  if (pane == "com.apple.ExtensionsPreferences") return SettingsPane::extensions;
  return std::nullopt;
}

const char* paneName(SettingsPane pane) {
  return pane == SettingsPane::accessibility ? "accessibility" : "extensions";
}

// The order is by application path, then by plug-in path. Nothing merges duplicates: an identifier
// found in two applications is listed twice.
std::vector<InstalledExtension> installedExtensions(const fs::path& applicationsFolder) {
  std::vector<InstalledExtension> extensions;
  for (const auto& application : sortedChildren(applicationsFolder, ".app")) {
    for (const auto& plugIn : sortedChildren(application / "Contents" / "PlugIns", ".appex")) {
      const auto bundle = Bundle::atPath(plugIn);
      const auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
      // A plug-in without a readable bundle has no identifier either, so this check also guards
      // the uses of bundle below.
      if (!identifier || !AXTrustList::isValidBundleIdentifier(*identifier)) continue;
      const auto version = bundle->string("CFBundleShortVersionString");
      extensions.push_back({*identifier, firstName(*bundle, *identifier),
                            version && !version->empty() ? *version : "1.0", plugIn});
    }
  }
  return extensions;
}

fs::path ExtensionStates::path() {
  return applicationSupportDirectory() / "PlugInKit" / "ExtensionStates";
}

// An entry's fields are the identifier, the sign and the version, as setEnabled writes them, so
// the sign is at index 1. An extension without an entry, or with one too short to hold a sign,
// counts as off.
bool ExtensionStates::isEnabled(std::string_view bundleIdentifier) {
  const auto entry = IdentifierListFile(path()).entry(bundleIdentifier);
  return entry && entry->size() > 1 && (*entry)[1] == "+";
}

// Switching off writes a "-" entry rather than removing the extension's record.
void ExtensionStates::setEnabled(const InstalledExtension& extension, bool enabled) {
  IdentifierListFile(path()).put({extension.bundleIdentifier, enabled ? "+" : "-", extension.version});
}

}  // namespace tarvix::settings
