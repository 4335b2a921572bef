/*
 * Turns the text of a clicked link into a decision and then carries it out through the workspace.
 * handleLinkClick gives the text and the current project root to linkClickAction, which tries a
 * full web, mail or file URL first, then a path below the project root, then a command link, and
 * answers kind none when nothing fits. File targets of both sorts are resolved before they are
 * judged, and the URL handed on is built from the resolved path. Finding and opening the host app
 * is a separate path that takes no part in link decisions.
 */
#include "ChatPageServices/ChatLinks.h"

#include "AppConfig/AppConfig.h"
#include "AppKit/NSWorkspace.h"
#include "ChatPageServices/ChatProjectRoot.h"
#include "Concurrency/ExecutorCheck.h"
#include "Foundation/Bundle.h"
#include "Foundation/FileURL.h"
#include "HTTPClient/URLText.h"
#include "Logger/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

const Logger& logger() {
  static const Logger log("com.orvan.tarvix", "chatwebview");
  return log;
}

constexpr std::string_view kCommandPrefix = "//command:";

// The fixed pages: Info.plist values of the bundle, else pages of the service hosts.
std::string fixedPage(std::string_view key, const std::string& fallback) {
  return Bundle::main()->string(key).value_or(fallback);
}

std::string internalHelpPage() {
  return fixedPage("TARVIX_INTERNAL_HELP_URL", AppConfig::internalServiceBase() + "/help");
}
std::string publicHelpPage() {
  // The page path is added outside fixedPage, so it follows an Info.plist value as well as the
  // fallback. In internalHelpPage "/help" belongs to the fallback alone, and a configured value is
  // used whole.
  return fixedPage("TARVIX_WEBSITE_URL", AppConfig::productionServiceBase()) + "/readme";
}
std::string publicFeedbackPage() {
  return fixedPage("TARVIX_WEBSITE_URL", AppConfig::productionServiceBase()) + "/?loadFeedback=true";
}

bool hasURLText(std::string_view text) {
  // Taking each byte as unsigned keeps UTF-8 bytes above 0x7F from comparing as negative and so as
  // below the space. Empty text passes, so callers check the length where it matters.
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

// A web, mail or file URL that can be opened as it is.
bool isOpenableURL(const std::string& text) {
  if (text.starts_with("https:") || text.starts_with("http:")) return isValidHTTPURL(text);
  // "mailto:" is 7 characters long, so a bare scheme without an address is refused.
  if (text.starts_with("mailto:")) return text.size() > 7 && hasURLText(text);
  if (text.starts_with("file:")) return hasURLText(text) && localPathOfFileURL(text).has_value();
  return false;
}

bool startsWithLinkScheme(const std::string& text) {
  static constexpr std::array<std::string_view, 4> kSchemes{"https:", "http:", "file:", "mailto:"};
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](std::string_view scheme) { return text.starts_with(scheme); });
}

// Compares whole path components, so root "/work/app" does not hold "/work/app2" although its text
// is a prefix. The root is used up only when every component of it matched, and the root itself
// counts as inside. Both paths must be canonical already, because ".." and links are not resolved
// here.
bool isInside(const fs::path& path, const fs::path& root) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

bool namesABundle(fs::path path) {
  if (!path.has_filename()) path = path.parent_path();  // "X.app/" names the bundle too
  return path.extension() == ".app";                    // the workspace would start it
}

fs::path resolvedPath(const fs::path& path) {
  std::error_code error;
  // Resolves the part of the path that exists and keeps the rest, so a missing file still gets an
  // answer. On failure the path is only tidied as text.
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

// `resolved` is `named` with its links resolved, once, by the caller: the path judged is the path
// that opens. A link named "X.app" is a bundle to the workspace, whatever it points at.
bool isProgramAt(const fs::path& named, const fs::path& resolved) {
  // Names are judged before the disk is asked, so a bundle name is enough even when nothing exists
  // there. Normalizing turns "X.app/." into "X.app/", which namesABundle can read.
  if (namesABundle(named.lexically_normal()) || namesABundle(resolved)) return true;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return false;
  // One execute bit of the three is enough. The regular-file test comes first because folders
  // carry these bits too, where they only mean the folder may be entered.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

bool isProgramPath(const fs::path& path) {
  return isProgramAt(path, resolvedPath(path));
}

std::optional<std::string> checkedFileURL(const std::string& url) {
  const auto path = localPathOfFileURL(url);
  if (!path) return std::nullopt;
  const fs::path resolved = resolvedPath(*path);
  if (isProgramAt(*path, resolved)) return std::nullopt;
  std::error_code error;
  return fileURL(resolved, fs::is_directory(resolved, error));
}

std::optional<std::string> resolveProjectRelativeURL(const std::string& linkText,
                                                     const std::optional<fs::path>& projectRoot) {
  // A std::string can hold a NUL, but file calls that take a C string stop at it, so the text
  // checked and the path used would differ.
  if (!projectRoot || linkText.find('\0') != std::string::npos) return std::nullopt;
  // Joined as text because operator/ would let a link starting with "/" replace the root:
  // "/work/app" and "/src/a.m" must give "/work/app/src/a.m".
  const fs::path joined(projectRoot->string() + linkText);
  std::error_code error;
  if (!fs::exists(joined, error)) return std::nullopt;
  const fs::path resolved = fs::canonical(joined, error);
  if (error) return std::nullopt;
  // The root is resolved as well, or a root reached through a link would not match: with "/tmp"
  // linked to "/private/tmp", the target "/private/tmp/app/a.m" is not inside "/tmp/app" as text.
  const fs::path root = fs::canonical(*projectRoot, error);
  if (error || !isInside(resolved, root)) {
    logger().info("Link outside the project ignored: " + linkText);
    return std::nullopt;
  }
  if (isProgramAt(joined, resolved)) {
    logger().info("Link to a program ignored: " + linkText);
    return std::nullopt;
  }
  return fileURL(resolved, fs::is_directory(resolved, error));
}

LinkAction linkClickAction(const std::string& linkText, const std::optional<fs::path>& projectRoot) {
  if (linkText.find('\0') != std::string::npos) return {};
  if (startsWithLinkScheme(linkText) && isOpenableURL(linkText)) {
    if (!linkText.starts_with("file:")) return {LinkAction::Kind::openURL, linkText};
    auto checked = checkedFileURL(linkText);
    // isOpenableURL has already found a local path in this URL, so an empty answer here means a
    // program.
    if (!checked) {
      logger().info("Link to a program ignored: " + linkText);
      return {};
    }
    return {LinkAction::Kind::openURL, *checked};
  }
  if (auto url = resolveProjectRelativeURL(linkText, projectRoot)) return {LinkAction::Kind::openURL, *url};
  // A command link normally names nothing on disk, so it gets here by failing the project lookup
  // above.
  if (!linkText.starts_with(kCommandPrefix)) return {};
  const std::string command = linkText.substr(kCommandPrefix.size());
  std::string page;
  if (command == "orvan.tarvix.openSettings") return {LinkAction::Kind::openSettings, {}};
  if (command == "orvan.tarvix.visitHelpDocs")
    page = AppConfig::isInternal() ? internalHelpPage() : publicHelpPage();
  if (command == "orvan.tarvix.feedback") page = publicFeedbackPage();
  // An unknown command leaves the page empty and so does nothing.
  if (page.empty() || !isValidHTTPURL(page)) return {};
  return {LinkAction::Kind::openURL, page};
}

std::optional<fs::path> hostAppURL(const fs::path& bundlePath) {
  fs::path current = bundlePath.lexically_normal();
  if (!current.has_filename()) current = current.parent_path();  // a trailing "/"
  // Kept because the loop moves current upwards, while the sibling fallback needs the folder of
  // the bundle itself. From "/A/Host.app/Contents/Helper.app" the loop steps to "Contents" and
  // then returns "/A/Host.app"; from "/A/Helper.app" it finds none, and the name "Host" gives
  // "/A/Host.app".
  const fs::path start = current;
  while (current.has_relative_path() && current.has_filename()) {
    current = current.parent_path();
    if (current.filename().extension() == ".app") return current;
  }
  auto name = Bundle::main()->string("HOST_APP_NAME");
  if (!name) return std::nullopt;
  return start.parent_path() / (*name + ".app");
}

void openHostApp() {
  auto host = hostAppURL(Bundle::main()->bundlePath());
  if (!host) return;
  NSWorkspace::shared()->open(fileURL(*host, true));
}

void handleLinkClick(const JSON& data, const std::function<void()>& openSettings) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!data.is_string()) return;
  const LinkAction action = linkClickAction(data.get<std::string>(), chatPageProjectRoot());
  switch (action.kind) {
    case LinkAction::Kind::none:
      return;
    case LinkAction::Kind::openURL:
      NSWorkspace::shared()->open(action.url);
      return;
    case LinkAction::Kind::openSettings:
      // Calling an empty std::function would throw, so without a callback the click does nothing.
      if (openSettings) openSettings();
      return;
  }
}

}  // namespace tarvix
