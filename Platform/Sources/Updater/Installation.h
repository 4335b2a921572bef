// Inside the updater: verifying a downloaded archive and putting the release it holds in place of
// the host bundle.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::updater {

/// The lowercase hex SHA-256 of the file's bytes. Throws UpdaterError when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& file);

/// Unpacks `archive` (gzip-compressed tar) inside `workFolder` and swaps the bundle of the same name
/// as `hostBundle` for the one it holds; on any failure the old bundle stays. Throws UpdaterError.
void installBundle(const std::filesystem::path& archive, const std::filesystem::path& workFolder,
                   const std::filesystem::path& hostBundle);

}  // namespace tarvix::updater
