// The links of the chat page's answers and its settings button: web pages, mail addresses, files
// (file URLs and paths of the open project) and a few command links, each opened through the
// workspace, never by the page itself.
//
// A file never opens as a program: a project path opens only when its resolved path (".." and links
// resolved) lies inside the live project root, and no file link, anywhere, opens an application bundle
// or an executable, and what opens is the resolved path that was checked. Refused links are ignored
// with a log line. Main executor.
#pragma once

#include "JSONCoding/JSONCoding.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvix {

/// What a link asks for, decided without opening anything.
struct LinkAction {
  enum class Kind { none, openURL, openSettings };
  Kind kind = Kind::none;
  std::string url;
  bool operator==(const LinkAction&) const = default;
};

/// The project path `linkText` (put after the root as it is, never percent-decoded) as a file URL,
/// when it names something inside `projectRoot` that is neither an application bundle nor an
/// executable.
std::optional<std::string> resolveProjectRelativeURL(const std::string& linkText,
                                                     const std::optional<std::filesystem::path>& projectRoot);

/// The decision for one link of the page, against the project root of this moment.
LinkAction linkClickAction(const std::string& linkText,
                           const std::optional<std::filesystem::path>& projectRoot);

/// Whether `path` (links resolved) is an application bundle or an executable file, or is itself named
/// as a bundle ("X.app", even a link to a plain folder, is started by the workspace): never opened
/// from a link.
bool isProgramPath(const std::filesystem::path& path);

/// The file URL `url` as the resolved path that was checked, when it is no program; the link is
/// opened as this URL, never as given, so what is checked is what opens.
std::optional<std::string> checkedFileURL(const std::string& url);

/// The host app around the bundle at `bundlePath`: the nearest folder above it named "*.app", else a
/// sibling named after the Info.plist's "HOST_APP_NAME" (none without it).
std::optional<std::filesystem::path> hostAppURL(const std::filesystem::path& bundlePath);

/// Opens the host app of the main bundle through the workspace.
void openHostApp();

/// The linkClickEvent handler: `data` is the page's "data"; `openSettings` runs the open-settings step.
void handleLinkClick(const JSON& data, const std::function<void()>& openSettings);

}  // namespace tarvix
