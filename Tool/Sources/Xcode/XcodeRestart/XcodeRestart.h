// Helping the user through enabling the extension: opening the Extensions pane of System Settings on
// Xcode's source-editor extensions, and quitting and relaunching Xcode.
//
// Both are called from button actions on the main thread and return without waiting for System
// Settings or Xcode. Nothing is reported to the user or to the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvix {

inline constexpr char kXcodeSourceEditorExtensionPoint[] = "com.apple.dt.Xcode.extension.source-editor";

/// How long a restart waits for Xcode to quit before it gives up reopening it.
inline constexpr std::chrono::seconds kXcodeQuitTimeout{30};

/// "x-apple.systempreferences:com.apple.ExtensionsPreferences", with "?extensionPointIdentifier="
/// and the identifier (as given, not percent-encoded) when there is one.
std::string extensionsPreferencesURL(const std::optional<std::string>& extensionPointIdentifier);

/// Opens the Extensions pane; nothing when the identifier does not make a valid URL.
void openExtensionsPreferences(const std::optional<std::string>& extensionPointIdentifier);
/// The pane filtered to Xcode's source-editor extensions.
void openXcodeExtensionsPreferences();

/// Quits Xcode with the AppleScript "tell application "Xcode" to quit" (run synchronously, errors
/// discarded) and, once the Xcode found has terminated, opens it again from where it was found: the
/// first running application with Xcode's bundle identifier, else the bundle at
/// `xcodeApplicationPath()` if it exists. Neither: nothing happens. An Xcode that does not quit within
/// `kXcodeQuitTimeout` (on the clock) is still running and is left alone.
void restartXcode();

/// Where Xcode is looked for when none runs: "/Applications/Xcode.app" unless a test says otherwise.
std::filesystem::path xcodeApplicationPath();
void setXcodeApplicationPath(std::optional<std::filesystem::path> path);

}  // namespace tarvix
