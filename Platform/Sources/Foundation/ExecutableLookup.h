// Finding a program the way a shell does: a name is looked up in the folders of PATH, in order; a
// path (a name with a "/") is taken as it is. Process never looks anything up, so a caller that has
// only a program's name asks here first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvix {

/// Whether `path` is a regular file this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

/// The first executable regular file named `program` in the folders of PATH (or
/// "/usr/local/bin:/usr/bin:/bin" when PATH is not set); `program` itself when it holds a "/" and is
/// executable; none otherwise.
std::optional<std::filesystem::path> findExecutableOnPath(const std::string& program);

}  // namespace tarvix
