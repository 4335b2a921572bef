// Replacing a file whole, so that a reader (another process, or this one after a crash) finds the old
// contents or the new ones, never a mix and never half a file. Every writer of settings, records,
// service files and snapshots goes through here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tarvix {

/// Replaces the file at `path` with `bytes`: they go to a new temporary file in the same folder (its
/// name starts with "." and the file's name, so a reader that looks for the file's extension skips
/// it), which gets `mode`, is flushed to disk and renamed over the file; then the folder is flushed,
/// so that the rename itself survives a crash. The folder must exist. Throws std::system_error
/// ("Cannot write <path>" or "Cannot replace <path>") and leaves no temporary file behind.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace tarvix
