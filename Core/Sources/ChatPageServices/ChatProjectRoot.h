// The project the chat page's file features work on: the project root of the active Xcode, as the
// Xcode model reads it live, while at least one Xcode runs.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvix {

/// None when no Xcode is running or no project root is known.
std::optional<std::filesystem::path> chatPageProjectRoot();

}  // namespace tarvix
