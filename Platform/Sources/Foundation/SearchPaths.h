// The standard folders that the file manager names on a Mac, laid out the same way under the home
// folder here: the user's Library and Application Support, and the local domain's Applications
// folder, which is a setting of this layer so that tests can scan a folder of their own.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvix {

/// <home>/Library, the home read afresh at each call; empty when there is no home folder.
std::filesystem::path userLibraryDirectory();
/// <home>/Library/Application Support; empty when there is no home folder.
std::filesystem::path applicationSupportDirectory();
/// "/Applications" unless `setLocalApplicationsDirectory` said otherwise.
std::filesystem::path localApplicationsDirectory();
/// None goes back to "/Applications".
void setLocalApplicationsDirectory(std::optional<std::filesystem::path> path);

}  // namespace tarvix
