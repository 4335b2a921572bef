// File URLs and local paths, both ways: the one encoder and the one parser every module uses, so
// that a path written as a URL reads back as the same path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvix {

/// A file URL for a local path: "file://" and the path, every byte percent-encoded but letters,
/// digits and "-._~/!$&'()*+,;=:@"; a folder's URL ends with "/".
std::string fileURL(const std::filesystem::path& path, bool isDirectory);

/// The local path of a "file:" URL (with an empty host or "localhost"), without its query and
/// fragment, percent-decoded and made lexically normal; none for another URL, a malformed escape or
/// an escaped NUL.
std::optional<std::filesystem::path> localPathOfFileURL(const std::string& url);

/// A path as a URL's path spells it: without trailing slashes ("/" stays "/"). Paths that name the
/// same folder with and without the slash then give one key, one comparison, one text for a peer.
std::string pathWithoutTrailingSlashes(const std::filesystem::path& path);

/// The path of a "file:" URL as a URL's path reads: `localPathOfFileURL` without trailing slashes, so
/// "file:///Applications/Xcode.app/" gives "/Applications/Xcode.app".
std::optional<std::filesystem::path> pathOfFileURL(const std::string& url);

}  // namespace tarvix
