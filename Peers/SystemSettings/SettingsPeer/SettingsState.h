// What the System Settings stand-in shows and changes, without a window: the pane a settings address
// names, the programs that asked for the Accessibility API (the trust store of the Accessibility
// layer), and the editor extensions installed beside it with the switch state that the pluginkit
// stand-in answers from.
//
// The extension states are a per-user file beside the trust store,
// ~/Library/Application Support/PlugInKit/ExtensionStates, one line per extension a person switched:
// "<identifier>\t+|-\t<version>" ("+" on, "-" off). Peers/MacTools/bin/pluginkit reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::settings {

enum class SettingsPane { accessibility, extensions };

/// The pane that an "x-apple.systempreferences:" address names:
/// "com.apple.preference.security?Privacy_Accessibility" the Accessibility pane,
/// "com.apple.ExtensionsPreferences" (with or without a query) the Extensions pane. None for any
/// other address.
std::optional<SettingsPane> paneForAddress(std::string_view url);
/// "accessibility" or "extensions", as the control interface names them.
const char* paneName(SettingsPane pane);

/// An application extension found in an application bundle's Contents/PlugIns.
struct InstalledExtension {
  std::string bundleIdentifier;
  /// CFBundleDisplayName, else CFBundleName, else the identifier.
  std::string name;
  /// CFBundleShortVersionString, else "1.0".
  std::string version;
  std::filesystem::path path;
  friend bool operator==(const InstalledExtension&, const InstalledExtension&) = default;
};

/// The extensions of the application bundles directly in `applicationsFolder` (<folder>/*.app/
/// Contents/PlugIns/*.appex with a bundle identifier), ordered by path.
std::vector<InstalledExtension> installedExtensions(const std::filesystem::path& applicationsFolder);

class ExtensionStates {
 public:
  /// ~/Library/Application Support/PlugInKit/ExtensionStates
  static std::filesystem::path path();
  /// Whether a person switched the extension on (and not off again).
  static bool isEnabled(std::string_view bundleIdentifier);
  /// Throws std::invalid_argument for a bad identifier or version, std::system_error when the file
  /// cannot be written.
  static void setEnabled(const InstalledExtension& extension, bool enabled);
};

}  // namespace tarvix::settings
