// Inside the updater: blocking transfers over libcurl for the feed and the archive. The updater's
// thread is the only caller, so a plain easy handle per transfer is all it takes.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::updater {

/// The body of a GET that answered 200. Throws UpdaterError otherwise.
std::string fetch(const std::string& url);
/// Writes the body of a GET that answered 200 to `file`. Throws UpdaterError otherwise.
void download(const std::string& url, const std::filesystem::path& file);

}  // namespace tarvix::updater
