// Files of the project open in Xcode, as Taskweave reads them. Paths come from the service's search,
// the chat page's contexts and rg's output, so none of them is trusted: every read goes through
// `resolvedProjectPath`, which keeps only files that really lie under the project root once the path
// is normalised and its symbolic links are resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::Taskweave {

/// Whether `path` is `root` or lies below it, compared component by component (so "/p2/x" is not
/// under "/p"). Both should be normalised.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);

/// The existing item that `path` names inside the project at `root`, with every link resolved; none
/// when it does not exist or lies outside the root. An absolute `path` already under the root is
/// taken as it is; any other path (the service's root-relative "/src/a.m", "./a.m", "a.m") is read
/// from the root. `root` must be absolute.
std::optional<std::filesystem::path> resolvedProjectPath(const std::filesystem::path& root,
                                                         std::string_view path);

/// The most bytes of one project file that are read.
inline constexpr std::size_t kMaximumProjectFileSize = 32 * 1024 * 1024;

/// The whole file as UTF-8; none, with the reason in `error` when one is given, when it cannot be
/// read, is no regular file (a FIFO or a device is never waited on), is a link (`file` is a path
/// already resolved inside the project), is larger than `kMaximumProjectFileSize` or is not valid
/// UTF-8.
std::optional<std::string> readUTF8File(const std::filesystem::path& file, std::string* error = nullptr);

/// The text cut at every line break (CR, LF, VT, FF, NEL, U+2028, U+2029); a CR LF pair leaves an
/// empty piece between its two breaks, and empty pieces are kept.
std::vector<std::string_view> splitAtLineBreaks(std::string_view text);

/// The text of a file between two positions (0-based lines, columns in characters): absent when a
/// line lies outside the file; a column past its line's end counts as that end; an end before the
/// start gives "".
std::optional<std::string> rangeText(std::string_view fileText, std::int64_t startLine,
                                     std::int64_t startColumn, std::int64_t endLine, std::int64_t endColumn);

}  // namespace tarvix::Taskweave
