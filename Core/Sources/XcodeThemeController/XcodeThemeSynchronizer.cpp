// The theme sync's passes, its two triggers and where it finds themes and writes stylesheets.
#include "XcodeThemeController/XcodeThemeSynchronizer.h"

#include "AppKit/NSWorkspace.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/Bundle.h"
#include "Foundation/FileReplacement.h"
#include "Foundation/PropertyList.h"
#include "Foundation/SearchPaths.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeRestart/XcodeRestart.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

namespace tarvix::theme {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimerInterval = 60s;
constexpr char kXcodeBundleIdentifier[] = "com.apple.dt.Xcode";
constexpr char kBuiltInThemesFolder[] =
    "Contents/SharedFrameworks/DVTUserInterfaceKit.framework/Versions/A/Resources/FontAndColorThemes";

// The stored start of a pass and a theme file's modification time both go through here, so the two
// compare as fractional seconds on one scale.
double secondsSince1970(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A theme's name is a file name: anything that would lead out of a themes folder finds nothing.
bool isPlainFileName(const std::string& name) {
  // The name is later joined to a folder path. "../x" fails on its slash, an empty name would give
  // the folder itself, and a NUL would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The error-code overload does not throw: a path that cannot be examined, for example for lack of
// permission, counts as absent.
bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Writes `text` beside `path` and renames it into place, so that readers see the old or the new file.
void writeAtomically(const fs::path& path, const std::string& text) {
  try {
    // Mode 0644 lets the owner write the stylesheet and everyone read it.
    replaceFileAtomically(path, text, 0644);
  } catch (const std::system_error& failure) {
    // Puts the path into the message, which `syncXcodeTheme` logs. Exceptions other than
    // `std::system_error` pass through unchanged.
    throw std::runtime_error(std::string("Could not replace ") + path.string() + ": " +
                             failure.code().message());
  }
}

StorableColorBox storable(const XcodeTheme::ThemeColor& color) {
  return StorableColorBox(StorableColor{color.red, color.green, color.blue, color.alpha});
}

// All that `writeSettings` needs, held by value. The job may run after the pass that queued it has
// returned, and the shared pointer keeps the settings store alive until then.
struct WriteBack {
  std::shared_ptr<UserDefaults> settings;
  FontAvailability isFontInstalled;
  bool isLight;
  std::string name;
  XcodeTheme theme;
};

// `job` is taken by value and so lives in the coroutine's frame, where the references below point.
// There is no suspension between the writes: on the main executor one theme's name, colours and
// font go in without another job's writes in between.
Task<void> writeSettings(WriteBack job) {
  auto& settings = *job.settings;
  const XcodeTheme& theme = job.theme;
  const UserDefaultPreferenceKeys keys;
  const bool light = job.isLight;
  set(settings, job.name, light ? lightXcodeThemeNameKey() : darkXcodeThemeNameKey());
  set(settings, XcodeThemeBox(theme), light ? lightXcodeThemeKey() : darkXcodeThemeKey());
  set(settings, storable(theme.plainTextColor),
      light ? keys.codeForegroundColorLight() : keys.codeForegroundColorDark());
  set(settings, storable(theme.backgroundColor),
      light ? keys.codeBackgroundColorLight() : keys.codeBackgroundColorDark());
  set(settings,
      StorableFontBox(
          StorableFont::named(theme.plainTextFont.name, theme.plainTextFont.size, job.isFontInstalled)),
      light ? keys.codeFontLight() : keys.codeFontDark());
  set(settings, storable(theme.currentLineColor),
      light ? keys.currentLineBackgroundColorLight() : keys.currentLineBackgroundColorDark());
  Logger::service().info(
      std::string(light ? "CurrentLineBackgroundColorLight: " : "currentLineBackgroundColorDark: ") +
      theme.currentLineColor.hexString());
  co_return;
}

}  // namespace

PreferenceKey<std::string> lightXcodeThemeNameKey() {
  return {"", "LightXcodeThemeName"};
}
PreferenceKey<std::string> darkXcodeThemeNameKey() {
  return {"", "DarkXcodeThemeName"};
}
PreferenceKey<XcodeThemeBox> lightXcodeThemeKey() {
  return {{}, "LightXcodeTheme"};
}
PreferenceKey<XcodeThemeBox> darkXcodeThemeKey() {
  return {{}, "DarkXcodeTheme"};
}
// With the default of 0, a theme file modified after 1970 counts as newer than the last pass.
PreferenceKey<double> lastSyncedHighlightJSThemeCreatedAtKey() {
  return {0, "LastSyncedHighlightJSThemeCreatedAt"};
}

bool isFontInstalled(std::string_view name) {
  if (!QGuiApplication::instance()) return false;
  // A `string_view` need not end in NUL, so its length is passed along with its bytes.
  return QFontDatabase::hasFamily(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

// Fills the unset members except `workspace`, which `start()` looks up because that can fail. The
// object must be owned by a `shared_ptr`, since `start()` hands out weak pointers to it; plain
// `new` is used because `make_shared` cannot reach the private constructor.
std::shared_ptr<XcodeThemeSynchronizer> XcodeThemeSynchronizer::make(Environment environment) {
  if (!environment.settings) environment.settings = sharedUserDefaults();
  if (!environment.xcodeDefaults) environment.xcodeDefaults = UserDefaults::suite(kXcodeDefaultsDomain);
  // The shared inspector is asked for at each use, not here, so making a synchronizer does not
  // touch it.
  if (!environment.inspector) environment.inspector = [] { return XcodeInspector::shared(); };
  if (!environment.isFontInstalled) environment.isFontInstalled = &isFontInstalled;
  return std::shared_ptr<XcodeThemeSynchronizer>(new XcodeThemeSynchronizer(std::move(environment)));
}

XcodeThemeSynchronizer::XcodeThemeSynchronizer(Environment environment)
    : environment_(std::move(environment)) {}

// Can run while both loops are waiting, because they hold weak pointers and take a strong one just
// for the length of a pass.
XcodeThemeSynchronizer::~XcodeThemeSynchronizer() {
  syncTriggerTask_.cancel();
  timerTask_.cancel();
}

// The result may be null. The timer then skips its pass, and `xcodeApplicationURL` goes on to the
// installed copies.
std::shared_ptr<XcodeInspector> XcodeThemeSynchronizer::inspector() const {
  return environment_.inspector ? environment_.inspector() : nullptr;
}

// `start()` sets the handle under the same lock, so this may be asked from another thread.
bool XcodeThemeSynchronizer::hasSyncTriggerTask() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(syncTriggerTask_);
}

// MARK: Triggers

void XcodeThemeSynchronizer::start() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // Comes before the check for a repeated call, so a second `start()` still refreshes the themes
  // but adds no second watcher or timer. It also runs before the lock is taken, which keeps file
  // work out of the locked part.
  syncXcodeThemeIfNeeded(true);
  std::lock_guard lock(mutex_);
  if (syncTriggerTask_) {
    Logger::service().error("XcodeThemeController.start() invoked multiple times.");
    return;
  }
  auto workspace = environment_.workspace;
  if (!workspace) {
    // A workspace that cannot be had costs the activation trigger alone; the error is logged and
    // the timer below is still started.
    try {
      workspace = tarvix::NSWorkspace::shared();
    } catch (const std::exception& error) {
      Logger::service().error(std::string("Xcode theme sync cannot follow activations: ") + error.what());
    }
  }
  ChannelReceiver<Notification> activations;
  if (workspace) {
    // Subscribed before the task starts, so that no activation after `start()` is missed.
    activations = workspace->notificationCenter().notifications(
        std::string(tarvix::NSWorkspace::didActivateApplicationNotification));
  }
  syncTriggerTask_ = spawn(sharedPool(), watchActivations(weak_from_this(), std::move(activations)));
  timerTask_ = spawn(MainExecutor::shared(), tickEveryMinute(weak_from_this()));
}

// Waits for activations until the channel ends, the task is cancelled or the synchronizer is gone.
// It is static and holds a weak pointer, so that waiting does not keep the synchronizer alive.
Task<void> XcodeThemeSynchronizer::watchActivations(std::weak_ptr<XcodeThemeSynchronizer> weak,
                                                    ChannelReceiver<Notification> activations) {
  while (true) {
    auto notification = co_await activations.next();
    if (!notification) co_return;
    // Cancellation may have come during the wait, so it is checked before the notification is
    // acted on.
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    // Points into `notification`, so it must not be kept beyond this turn of the loop.
    const auto* application = notification->userInfoValue<std::shared_ptr<RunningApplication>>(
        tarvix::NSWorkspace::applicationUserInfoKey);
    if (!application || !*application) continue;
    if (!isCurrentApp(**application) && !isXcode(**application)) continue;
    // Locked after the filters and released at the end of the turn, before the next wait.
    auto self = weak.lock();
    if (!self) co_return;
    self->syncXcodeThemeIfNeeded(false);
  }
}

// Sleeps before the first check, as `start()` has just made a pass: the first timed pass comes 60
// seconds later at the earliest. A turn with another application in front, or none known, does
// nothing.
Task<void> XcodeThemeSynchronizer::tickEveryMinute(std::weak_ptr<XcodeThemeSynchronizer> weak) {
  while (true) {
    co_await sleepFor(kTimerInterval);
    auto self = weak.lock();
    if (!self) co_return;
    auto model = self->inspector();
    auto active = model ? model->activeApplication().get() : nullptr;
    if (active && active->isXcode()) self->syncXcodeThemeIfNeeded(false);
  }
}

// MARK: A pass

void XcodeThemeSynchronizer::syncXcodeThemeIfNeeded(bool forceRefresh) {
  // Even a forced pass stops here when all three sync preferences are off; one that is on is
  // enough to go ahead. Neither this return nor the one for missing folders moves the stored pass
  // time.
  auto& settings = *environment_.settings;
  const UserDefaultPreferenceKeys keys;
  if (!value(settings, keys.syncSuggestionHighlightTheme()) &&
      !value(settings, keys.syncPromptToCodeHighlightTheme()) &&
      !value(settings, keys.syncChatCodeHighlightTheme()))
    return;
  // Taken before anything is read: a theme file saved while this pass runs is newer than what the
  // next pass compares with.
  const double startedAt = secondsSince1970(Clock::current()->wallNow());
  const auto directories = themeSupportDirectories();
  if (!directories) return;
  const auto& xcodeDefaults = *environment_.xcodeDefaults;
  // Dark and light are handled independently. A missing key or a value that is not a string leaves
  // that appearance's stylesheet and settings as they are.
  if (auto dark = xcodeDefaults.object(kXcodeDarkThemeKey)) {
    if (const auto* name = dark->get<std::string>())
      syncXcodeTheme(*name, false, directories->second, forceRefresh);
  }
  if (auto light = xcodeDefaults.object(kXcodeLightThemeKey)) {
    if (const auto* name = light->get<std::string>())
      syncXcodeTheme(*name, true, directories->second, forceRefresh);
  }
  set(settings, startedAt, lastSyncedHighlightJSThemeCreatedAtKey());
}

std::optional<std::pair<fs::path, fs::path>> XcodeThemeSynchronizer::themeSupportDirectories() const {
  const auto base = applicationSupportDirectory();
  if (base.empty()) {
    Logger::service().error("Could not determine support directory for Xcode theme synching");
    return std::nullopt;
  }
  // Used unless the main bundle names its own support folder.
  std::string folder = "com.orvan.tarvix";
  if (auto bundle = Bundle::main()) {
    if (auto named = bundle->string("APPLICATION_SUPPORT_FOLDER")) folder = *named;
  }
  const auto support = base / folder;
  const auto themes = support / "Themes";
  std::error_code error;
  // One `error` serves both steps: if the support folder cannot be made, the themes folder is not
  // tried and the first failure is the one logged.
  if (!fileExists(support)) fs::create_directories(support, error);
  if (!error && !fileExists(themes)) fs::create_directories(themes, error);
  if (error) {
    Logger::service().error("Failed to create support directories for Xcode theme synching: " +
                            error.message());
    return std::nullopt;
  }
  return std::make_pair(support, themes);
}

// Finds the file, decides whether work is due, writes the stylesheet and last of all queues the
// settings. The order matters: the theme's name is stored just for a stylesheet that was written,
// so a newly chosen theme that fails to parse still differs from the stored name and is tried
// again by the next pass.
void XcodeThemeSynchronizer::syncXcodeTheme(const std::string& name, bool isLight,
                                            const fs::path& themesDirectory, bool forceRefresh) {
  const auto themeURL = xcodeThemeFileURL(name);
  if (!themeURL) {
    Logger::service().error("Xcode theme not found: " + name);
    return;
  }
  // There is one stylesheet per appearance, not per theme, so a newly chosen theme replaces the
  // previous one's file.
  const auto stylesheetURL = themesDirectory / (isLight ? "highlightjs-light" : "highlightjs-dark");
  const double lastSynced = value(*environment_.settings, lastSyncedHighlightJSThemeCreatedAtKey());
  if (!shouldSyncTheme(forceRefresh, isLight, name, stylesheetURL, *themeURL, lastSynced)) return;
  Logger::service().info("Syncing Xcode theme: " + name);
  XcodeTheme theme;
  // Parse and write failures both end here, so a broken dark theme does not stop the light one
  // from being synced.
  try {
    theme = XcodeThemeParser::parse(*themeURL);
    writeAtomically(stylesheetURL, theme.minifiedCSS());
  } catch (const std::exception& error) {
    Logger::service().error("Failed to sync Xcode theme \"" + name + "\": " + error.what());
    return;
  }
  // The job gets copies and no pointer to this object, so it can finish after the synchronizer is
  // gone.
  spawn(MainExecutor::shared(), writeSettings(WriteBack{environment_.settings, environment_.isFontInstalled,
                                                        isLight, name, std::move(theme)}));
}

// Work is due when forced, when another theme was chosen, when the stylesheet has disappeared or
// when the theme file changed. The file's time is read last, after the other reasons have been
// ruled out.
bool XcodeThemeSynchronizer::shouldSyncTheme(bool forceRefresh, bool isLight, const std::string& name,
                                             const fs::path& stylesheetURL, const fs::path& themeURL,
                                             double lastSynced) const {
  if (forceRefresh) return true;
  const auto stored =
      value(*environment_.settings, isLight ? lightXcodeThemeNameKey() : darkXcodeThemeNameKey());
  if (stored != name) return true;
  if (!fileExists(stylesheetURL)) return true;
  return isThemeFileModified(themeURL, lastSynced);
}

// With `since` at 1000, a file saved at 1000.5 is modified, while one saved at 1000 or 999 is not.
// An unreadable time answers true, so that the sync goes on to parse the file and logs what fails
// there.
bool XcodeThemeSynchronizer::isThemeFileModified(const fs::path& themeURL, double since) {
  std::error_code error;
  const auto modified = fs::last_write_time(themeURL, error);
  if (error) return true;
  // The file clock may count from another epoch than the system clock, so its time is converted
  // before the comparison.
  const auto wall = std::chrono::file_clock::to_sys(modified);
  return secondsSince1970(std::chrono::time_point_cast<Clock::WallTime::duration>(wall)) > since;
}

// MARK: Where themes are

std::optional<fs::path> XcodeThemeSynchronizer::xcodeThemeFileURL(const std::string& name) const {
  if (!isPlainFileName(name)) return std::nullopt;
  // A user theme hides a built-in one of the same name. The search for Xcode itself, which may
  // scan a whole folder, is left until this lookup fails.
  if (const auto library = userLibraryDirectory(); !library.empty()) {
    const auto user = library / "Developer/Xcode/UserData/FontAndColorThemes" / name;
    if (fileExists(user)) return user;
  }
  const auto application = xcodeApplicationURL();
  if (!application) return std::nullopt;
  const auto builtIn = *application / kBuiltInThemesFolder / name;
  if (fileExists(builtIn)) return builtIn;
  return std::nullopt;
}

// With two Xcodes side by side, built-in themes come from the one last active. Without a known
// active Xcode, or when its URL gives no path, the search falls through to the copies on disk.
std::optional<fs::path> XcodeThemeSynchronizer::xcodeApplicationURL() const {
  if (auto model = inspector()) {
    if (auto latest = model->latestActiveXcode().get()) {
      if (const auto& url = latest->bundleURL()) {
        if (auto path = pathOfFileURL(*url)) return path;
      }
    }
  }
  const auto installed = xcodeApplicationPath();
  if (fileExists(installed)) return installed;

  std::error_code error;
  // A folder that cannot be opened gives no entries, and an error while advancing ends the loop;
  // both lead to no result. Directory order is unspecified, so with several copies of Xcode here
  // any of them may be returned.
  for (fs::directory_iterator entry(localApplicationsDirectory(), error), end; !error && entry != end;
       entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (name.starts_with(".")) continue;
    try {
      const auto info = PropertyList::readFile(entry->path() / "Contents/Info.plist");
      const auto* identifier = info.find("CFBundleIdentifier");
      // The value is checked to be a string before it is compared, as a property list may hold
      // another type under this key.
      if (identifier && identifier->get<std::string>() &&
          *identifier->get<std::string>() == kXcodeBundleIdentifier)
        return entry->path();
    } catch (const std::exception&) {
      // an entry without a readable Info.plist is no Xcode
    }
  }
  return std::nullopt;
}

}  // namespace tarvix::theme
