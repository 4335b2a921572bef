// `theme::XcodeThemeSynchronizer`: keeps the service's code colours and font in step with the colour
// themes chosen in Xcode. A pass reads the names of Xcode's light and dark themes from Xcode's own
// defaults, finds each theme file (the user's themes first, then Xcode's built-in ones), writes its
// highlight.js stylesheet into Application Support/<support folder>/Themes by rename, and stores the
// theme's plain-text, background and current-line colours and its font in the app-group settings.
//
// Passes run forced at `start()`, unforced when Xcode or this program is activated and every 60
// seconds while Xcode is frontmost. A pass records the time it started, so that a theme saved while
// a pass runs is taken by the next one.
//
// Threading: `start()` on the main thread; the minute timer runs passes on the main executor, the
// activation watcher on the shared pool, so passes may overlap: they compute the same results, the
// stylesheets are replaced whole, and each theme's settings are written together on the main
// executor.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Foundation/UserDefaults.h"
#include "NotificationCenter/Notification.h"
#include "Preferences/PreferenceKeys.h"
#include "Preferences/StorableFont.h"
#include "Service/ServiceComponents.h"
#include "XcodeThemeController/XcodeTheme.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvix {

class NSWorkspace;
class XcodeInspector;

namespace theme {

/// Xcode's defaults domain and the keys of its current themes' file names.
inline constexpr char kXcodeDefaultsDomain[] = "com.apple.dt.Xcode";
inline constexpr char kXcodeLightThemeKey[] = "XCFontAndColorCurrentTheme";
inline constexpr char kXcodeDarkThemeKey[] = "XCFontAndColorCurrentDarkTheme";
inline constexpr char kLastSyncedKey[] = "LastSyncedHighlightJSThemeCreatedAt";

/// The settings this module keeps in the app-group suite.
using XcodeThemeBox = UserDefaultsStorageBox<std::optional<XcodeTheme>>;
/// "LightXcodeThemeName" / "DarkXcodeThemeName": the file name of the theme last synced ("").
PreferenceKey<std::string> lightXcodeThemeNameKey();
PreferenceKey<std::string> darkXcodeThemeNameKey();
/// "LightXcodeTheme" / "DarkXcodeTheme": the theme last synced, as JSON text (none).
PreferenceKey<XcodeThemeBox> lightXcodeThemeKey();
PreferenceKey<XcodeThemeBox> darkXcodeThemeKey();
/// "LastSyncedHighlightJSThemeCreatedAt": when the last pass started, in seconds since 1970 (0).
PreferenceKey<double> lastSyncedHighlightJSThemeCreatedAtKey();

class XcodeThemeSynchronizer final : public tarvix::XcodeThemeController,
                                     public std::enable_shared_from_this<XcodeThemeSynchronizer> {
 public:
  /// What the controller reads and writes; an unset member takes the process's own.
  struct Environment {
    /// The app-group suite.
    std::shared_ptr<UserDefaults> settings;
    /// Xcode's defaults domain.
    std::shared_ptr<UserDefaults> xcodeDefaults;
    /// Whose activation notifications trigger passes.
    std::shared_ptr<tarvix::NSWorkspace> workspace;
    /// The Xcode model: the latest active Xcode's bundle and the active application.
    std::function<std::shared_ptr<XcodeInspector>()> inspector;
    /// Whether a font of that name is installed (the windowing system's font list by default).
    FontAvailability isFontInstalled;
  };

  static std::shared_ptr<XcodeThemeSynchronizer> make(Environment environment = {});
  /// Ends the watcher and the timer.
  ~XcodeThemeSynchronizer() override;

  /// A forced pass, then (the first time only) the activation watcher and the minute timer.
  void start() override;

  /// One pass; reports failures in the log only.
  void syncXcodeThemeIfNeeded(bool forceRefresh);
  /// (support folder, themes folder), made when missing; none when they cannot be made.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> themeSupportDirectories() const;
  void syncXcodeTheme(const std::string& name, bool isLight, const std::filesystem::path& themesDirectory,
                      bool forceRefresh);
  /// The user's theme of that file name, else Xcode's built-in one.
  std::optional<std::filesystem::path> xcodeThemeFileURL(const std::string& name) const;
  bool shouldSyncTheme(bool forceRefresh, bool isLight, const std::string& name,
                       const std::filesystem::path& stylesheetURL, const std::filesystem::path& themeURL,
                       double lastSynced) const;
  /// Whether the file's modification time (seconds since 1970) is later than `since`; true when it
  /// cannot be read.
  static bool isThemeFileModified(const std::filesystem::path& themeURL, double since);
  /// The latest active Xcode's bundle, else `xcodeApplicationPath()`, else the first application in
  /// the local Applications folder whose bundle identifier is Xcode's.
  std::optional<std::filesystem::path> xcodeApplicationURL() const;

  /// Whether `start()` has set up the triggers.
  bool hasSyncTriggerTask() const;

 private:
  explicit XcodeThemeSynchronizer(Environment environment);
  static Task<void> watchActivations(std::weak_ptr<XcodeThemeSynchronizer> weak,
                                     ChannelReceiver<Notification> activations);
  static Task<void> tickEveryMinute(std::weak_ptr<XcodeThemeSynchronizer> weak);
  std::shared_ptr<XcodeInspector> inspector() const;

  Environment environment_;
  mutable std::mutex mutex_;
  TaskHandle<void> syncTriggerTask_;
  TaskHandle<void> timerTask_;
};

/// Whether the windowing system knows a font family of that name (false without a GUI application).
bool isFontInstalled(std::string_view name);

}  // namespace theme
}  // namespace tarvix
