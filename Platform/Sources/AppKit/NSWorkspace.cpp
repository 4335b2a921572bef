// The workspace's shared instance, its notifications, and opening URLs: telling application bundles
// from other URLs, and starting programs detached from this process.
#include "AppKit/NSWorkspace.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>

#include "Foundation/ExecutableLookup.h"
#include "Foundation/FileURL.h"
#include "Foundation/PlatformTools.h"
#include "Foundation/Process.h"

namespace tarvix {
namespace {

constexpr std::string_view kSystemSettingsScheme = "x-apple.systempreferences:";

// RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
bool hasScheme(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Starts `program` detached from this process, with its standard input from /dev/null. True once it
// runs (its exec succeeded).
bool launchDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  try {
    Process::launchDetached({.executable = program,
                             .arguments = arguments,
                             .standardInput = StandardInput::null,
                             .standardOutput = StandardOutput::inherit,
                             .standardError = StandardError::inherit});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class SystemURLOpener final : public URLOpener {
 public:
  explicit SystemURLOpener(std::string program) : program_(std::move(program)) {}

  bool openURL(const std::string& url) override {
    // The system's own addresses go to the handler the platform keeps for them, as the Mac opens
    // System Settings for them; the rest to the desktop.
    if (url.starts_with(kSystemSettingsScheme)) {
      const auto settings = platformTool("SystemSettings");
      return isExecutableFile(settings) && launchDetached(settings, {url});
    }
    auto program = findExecutableOnPath(program_);
    return program && launchDetached(*program, {url});
  }
  bool launchApplication(const std::filesystem::path& executable) override {
    return isExecutableFile(executable) && launchDetached(executable, {});
  }

 private:
  std::string program_;
};

std::mutex sharedMutex;
std::shared_ptr<NSWorkspace>& sharedSlot() {
  static auto* slot = new std::shared_ptr<NSWorkspace>();  // never destroyed: in use until the process ends
  return *slot;
}

}  // namespace

std::string workspace_protocol::nameFor(std::int32_t processIdentifier) {
  return std::string(namePrefix) + ".p" + std::to_string(processIdentifier);
}

std::shared_ptr<URLOpener> makeSystemURLOpener(std::string program) {
  return std::make_shared<SystemURLOpener>(std::move(program));
}

std::optional<std::filesystem::path> applicationExecutable(const std::string& url) {
  auto path = localPathOfFileURL(url);
  if (!path) return std::nullopt;
  if (!path->has_filename()) path = path->parent_path();
  if (path->extension() != ".app") return std::nullopt;
  auto folder = *path / "Contents" / "MacOS";
  if (auto named = folder / path->stem(); isExecutableFile(named)) return named;
  std::optional<std::filesystem::path> only;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!isExecutableFile(entry.path())) continue;
    if (only) return std::nullopt;
    only = entry.path();
  }
  return only;
}

std::shared_ptr<NSWorkspace> NSWorkspace::shared() {
  std::lock_guard lock(sharedMutex);
  auto& slot = sharedSlot();
  auto* onBus = dynamic_cast<BusWorkspace*>(slot.get());
  if (slot && (!onBus || onBus->connection()->isOpen())) return slot;
  // On a thread of its own, so that waiting here never holds up the executors the listing needs.
  slot = spawn(makeDedicatedThread("workspace"), BusWorkspace::open(bus::Connection::session())).wait();
  return slot;
}

void NSWorkspace::setShared(std::shared_ptr<NSWorkspace> workspace) {
  std::lock_guard lock(sharedMutex);
  sharedSlot() = std::move(workspace);
}

void NSWorkspace::postApplicationNotification(const char* name,
                                              const std::shared_ptr<RunningApplication>& application) {
  notificationCenter().post(Notification{name, {}, {{applicationUserInfoKey, application}}});
}

bool NSWorkspace::openWith(URLOpener& opener, const std::string& url) {
  if (!hasScheme(url)) return false;
  if (auto executable = applicationExecutable(url)) return opener.launchApplication(*executable);
  return opener.openURL(url);
}

}  // namespace tarvix
