// The one place where this platform keeps the programs a Mac has in its system folders: launchctl,
// pluginkit, osascript, xcodebuild, killall, sw_vers, networksetup and the System Settings stand-in.
//
// The build fills a folder named "PlatformTools" beside the application bundles it lays out (the
// folder that holds Tarvix_for_Xcode.app), and a program finds it from its own place:
//
//   <root>/Tarvix_for_Xcode.app/Contents/MacOS/Tarvix_for_Xcode              -> <root>/PlatformTools
//   <root>/Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/...  -> <root>/PlatformTools
//   <root>/PlatformTools/SystemSettings                                       -> <root>/PlatformTools
//   <folder>/SomeTest                                                          -> <folder>/PlatformTools
//
// that is, beside the outermost application bundle that holds the running executable; a program that
// lies in a PlatformTools folder itself uses that folder; any other program the folder beside it
// (where a test program finds nothing unless it puts something there). No environment variable and
// no build setting takes part, so a copy of the tree (a test's, or an installed one) carries its tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvix {

inline constexpr char kPlatformToolsFolderName[] = "PlatformTools";

/// The tools folder of the running program (see the file comment), or the one a test set.
std::filesystem::path platformToolsDirectory();
/// The tools folder of the program at `executable`, by the rule of the file comment.
std::filesystem::path platformToolsDirectoryFor(const std::filesystem::path& executable);
/// Makes `platformToolsDirectory()` answer `path`; nullopt goes back to the running program's.
void setPlatformToolsDirectory(std::optional<std::filesystem::path> path);

/// `platformToolsDirectory() / name`: always an absolute path, which may not exist.
std::filesystem::path platformTool(std::string_view name);

/// Appends the tools folder to this process's PATH (once; an entry already there stays where it is),
/// so that commands run through the shell ("sw_vers", "xcodebuild -version") find the tools as they
/// find them in /usr/bin on a Mac, after whatever the user's PATH holds. Call it from main, before
/// other threads start.
void placePlatformToolsOnPath();

}  // namespace tarvix
