// Writing, loading and removing the service's launch agent.
#include "LaunchAgentManager/LaunchAgentManager.h"

#include "AppConfig/AppConfig.h"
#include "Foundation/Bundle.h"
#include "Foundation/HomeDirectory.h"
#include "Foundation/Process.h"
#include "Foundation/PropertyList.h"
#include "Foundation/Text.h"
#include "Foundation/UserDefaults.h"
#include "Launchd/Launchd.h"
#include "Preferences/UserDefaultsStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Kept in the shared defaults next to the setting it guards; true means the reset has been done.
constexpr char kSuggestionQualityResetKey[] = "SuggestionQualityResetKey";

// None both for a bundle without the entry and for text that parseBuildNumber() rejects; callers
// choose their own fallback.
std::optional<std::int64_t> buildNumber() {
  auto text = Bundle::main()->string("CFBundleVersion");
  return text ? parseBuildNumber(*text) : std::nullopt;
}

// The one-time reset of the suggestion quality on the internal platform, flagged in the app group.
void resetSuggestionQualityOnce() {
  // Returns before the flag is touched, so elsewhere the reset stays pending rather than being
  // marked done.
  if (!AppConfig::isInternal()) return;
  auto defaults = sharedUserDefaults();
  auto done = defaults->object(kSuggestionQualityResetKey);
  // get<bool>() gives a pointer, null for a value of another type; a missing, non-boolean or false
  // flag all count as not yet done.
  if (done && done->get<bool>() && *done->get<bool>()) return;
  set(*defaults, SuggestionQuality::extremeAccurate, &UserDefaultPreferenceKeys::suggestionQuality);
  // Set after the quality is written: an interruption between the two repeats the reset instead of
  // skipping it.
  defaults->set(kSuggestionQualityResetKey, true);
}

// Writes in place, so an existing file keeps its permissions; 0644, less the umask, applies only
// to a file created here.
void writeFileReplacing(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw fs::filesystem_error("Cannot write the launch agent", path, {errno, std::generic_category()});
  const bool written = writeAll(fd, bytes);
  // Saved before close(), which may overwrite errno and hide why the write failed.
  const int writeError = errno;
  // close() comes first in the condition so that the descriptor is released after a failed write
  // too. A failed close counts as a failed write, because some file systems report write errors
  // only then.
  if (::close(fd) != 0 || !written) {
    throw fs::filesystem_error("Cannot write the launch agent", path,
                               {written ? errno : writeError, std::generic_category()});
  }
}

// Runs launchctl with PATH=/usr/bin as its whole environment and waits for its end.
Task<void> runProcess(fs::path launchPath, std::vector<std::string> arguments) {
  ProcessSpec options{.executable = std::move(launchPath),
                      .arguments = std::move(arguments),
                      .environment = ProcessEnvironment{{"PATH", "/usr/bin"}},
                      .standardOutput = StandardOutput::pipe,
                      .standardError = StandardError::inherit};
  // Standard output is piped because it becomes the error text below; standard error goes wherever
  // the host app's own goes.
  auto result = co_await Process::runAsync(std::move(options));
  if (result.termination.succeeded()) co_return;
  if (text::isValidUTF8(result.standardOutput)) throw LaunchAgentManager::E(result.standardOutput);
  throw LaunchAgentManager::E(std::string("Unknown error."));
}

}  // namespace

// "+42" loses its sign, passes the digit test and gives 42; "-7" gets its sign back and gives -7;
// a lone "-" leaves no digits and gives none.
std::optional<std::int64_t> parseBuildNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // Takes off one sign only, so "+-5" leaves "-5" and fails the digit test.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but no "+": parse the digits with their sign put back.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Only the range can fail by now: "9223372036854775808" is one too large and gives none. Its
  // negative is accepted, because the sign is parsed with the digits and not applied afterwards.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

fs::path LaunchAgentManager::launchAgentPath() const {
  return homeDirectory() / "Library" / "LaunchAgents" / (serviceIdentifier + ".plist");
}

// Both inserted values are escaped, since a path may contain "&" or "<", which would break the
// XML. Label and Mach service share one identifier, so clients look the service up by the agent's
// label.
std::string LaunchAgentManager::launchAgentPlist() const {
  const auto identifier = escapedPropertyListText(serviceIdentifier);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>" +
         identifier +
         "</string>\n"
         "    <key>Program</key>\n"
         "    <string>" +
         escapedPropertyListText(executablePath) +
         "</string>\n"
         "    <key>MachServices</key>\n"
         "    <dict>\n"
         "        <key>" +
         identifier +
         "</key>\n"
         "        <true/>\n"
         "    </dict>\n"
         "</dict>\n"
         "</plist>";
}

// An unreadable build number counts as 1 and a missing stored one as 0, so a first run installs
// even then.
Task<void> LaunchAgentManager::setupLaunchAgentIfNeeded(bool force) const {
  const std::int64_t build = buildNumber().value_or(1);
  resetSuggestionQualityOnce();
  if (!force) {
    auto stored = UserDefaults::standard()->object(lastLaunchAgentVersionKey);
    const auto* number = stored ? stored->get<std::int64_t>() : nullptr;
    // Stored 120 with build 120 ends here, while build 121 reinstalls. A build older than the
    // stored one also ends here, unless forced.
    if ((number ? *number : 0) >= build) co_return;
  }
  // The old agent goes first because launchctl unloads it by its file, which the setup then
  // overwrites.
  co_await removeLaunchAgent();
  co_await setupLaunchAgent();
}

Task<void> LaunchAgentManager::setupLaunchAgent() const {
  const auto path = launchAgentPath();
  const auto folder = path.parent_path();
  std::error_code error;
  if (!fs::exists(folder, error)) {
    // Creates the last level only, so a missing Library folder is an error. A folder that appeared
    // since the test is not.
    fs::create_directory(folder, error);
    if (error) throw fs::filesystem_error("Cannot create the folder", folder, error);
  }
  // Until the new agent is loaded no installation is known good, so a failure below is retried.
  auto defaults = UserDefaults::standard();
  defaults->removeObject(lastLaunchAgentVersionKey);
  writeFileReplacing(path, launchAgentPlist());
  std::vector<std::string> arguments{"load", path.string()};
  co_await runProcess(launchd::launchctlPath(), std::move(arguments));
  // Reached only when the load did not throw. An unreadable build number stores nothing, so the
  // next unforced call installs again.
  if (auto build = buildNumber()) defaults->set(lastLaunchAgentVersionKey, *build);
}

Task<void> LaunchAgentManager::removeLaunchAgent() const {
  const auto path = launchAgentPath();
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at this path still counts as present
  // and is removed; testing the path itself would miss it.
  if (!fs::exists(fs::symlink_status(path, error))) co_return;
  std::vector<std::string> arguments{"unload", path.string()};
  // Has to precede the deletion, since launchctl needs the file. If it throws, the file stays and
  // a setup in progress stops here.
  co_await runProcess(launchd::launchctlPath(), std::move(arguments));
  // A file already gone is no error: remove() then returns false and leaves `error` clear.
  fs::remove(path, error);
  if (error) throw fs::filesystem_error("Cannot delete the launch agent", path, error);
}

LaunchAgentManager makeLaunchAgentManager() {
  auto bundle = Bundle::main();
  auto base = bundle->string("BUNDLE_IDENTIFIER_BASE");
  if (!base) throw std::runtime_error("The host app's Info.plist has no BUNDLE_IDENTIFIER_BASE.");
  LaunchAgentManager manager;
  manager.serviceIdentifier = *base + ".xpcservice";
  manager.executablePath =
      (bundle->bundlePath() / "Contents" / "Applications" / "TarvixService.app/Contents/MacOS/TarvixService")
          .string();
  return manager;
}

}  // namespace tarvix
