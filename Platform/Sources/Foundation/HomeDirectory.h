// The user's home folder, and the owner-only folders and files that settings and logs keep in it.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarvix {

/// The home folder as a plain file-system path: $HOME, read at each call (tests point it at a
/// temporary folder), else the user database's entry.
std::filesystem::path homeDirectory();

/// Creates `path` and its missing parents, each new folder with mode 0700; folders that exist keep
/// their mode. Returns false (and sets `error`) when a folder cannot be made.
bool createOwnerOnlyDirectories(const std::filesystem::path& path, std::error_code& error);

/// Writes all of `bytes`, resuming after interruptions and short writes. False on an error (errno).
bool writeAll(int fd, std::string_view bytes);

}  // namespace tarvix
