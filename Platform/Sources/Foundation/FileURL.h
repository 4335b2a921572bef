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

}  // namespace tarvix
