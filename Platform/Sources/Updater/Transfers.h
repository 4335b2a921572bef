// Inside the updater: the feed and the archive, fetched through the process's HTTP client. Both block
// the updater's thread, their only caller, until the transfer is over.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::updater {

/// The body of a GET that answered 200. Throws UpdaterError otherwise.
std::string fetch(const std::string& url);
/// Writes the body of a GET that answered 200 to `file`. Throws UpdaterError otherwise.
void download(const std::string& url, const std::filesystem::path& file);

}  // namespace tarvix::updater
