// Reading the project's files under its root.
#include "Taskweave/ProjectFiles.h"

#include "Foundation/ForeignFile.h"
#include "Foundation/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarvix::Taskweave {
namespace fs = std::filesystem;

// Walks both paths together; `path` is within once all components of `root` are matched, so a path
// equal to the root counts too.
bool isWithin(const fs::path& path, const fs::path& root) {
  auto rootEnd = root.end();
  // A trailing separator leaves an empty last component that no path below shares.
  if (!root.empty() && root.filename().empty()) --rootEnd;
  // Both ends are passed because a path shorter than the root must stop the walk early; `rootStop`
  // then falls short of `rootEnd` and the answer is false.
  auto [rootStop, pathStop] = std::mismatch(root.begin(), rootEnd, path.begin(), path.end());
  return rootStop == rootEnd;
}

std::optional<fs::path> resolvedProjectPath(const fs::path& root, std::string_view path) {
  // A NUL would end the path early in the system calls, so the item opened would not be the one
  // named.
  if (!root.is_absolute() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto normalRoot = root.lexically_normal();
  fs::path candidate;
  const fs::path given(path);
  // With root /p, "/p/src/a.m" is taken as given, while "/src/a.m" is absolute but not below the
  // root and becomes /p/src/a.m.
  if (given.is_absolute() && isWithin(given.lexically_normal(), normalRoot)) {
    candidate = given;
  } else {
    // Joining an absolute path with `/` replaces the left side, so the leading slashes must go
    // first.
    auto relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    candidate = normalRoot / fs::path(relative);
  }
  std::error_code error;
  // The root is resolved as well, since a root reached through a link would otherwise not match
  // the resolved candidate.
  const auto resolvedRoot = fs::canonical(normalRoot, error);
  if (error) return std::nullopt;
  auto resolved = fs::canonical(candidate, error);
  // This check decides, once links and ".." are resolved: "../x" gets through the join above but
  // is refused here.
  if (error || !isWithin(resolved, resolvedRoot)) return std::nullopt;
  return resolved;
}

// The project's files are not ours: a FIFO, a device or a huge file among them is refused at once.
// The path was resolved inside the root, so a link in its place now is one swapped in meanwhile.
std::optional<std::string> readUTF8File(const fs::path& file, std::string* error) {
  auto read = readForeignFile(file, {.maximumSize = kMaximumProjectFileSize, .followsLastLink = false});
  if (!read.isRead()) {
    if (error) {
      std::string reason;
      if (read.status == ForeignFile::Status::notRegularFile) reason = " because it is not a regular file";
      if (read.status == ForeignFile::Status::link) reason = " because it is a link";
      if (read.status == ForeignFile::Status::tooLarge) {
        reason = " because it is larger than " + std::to_string(kMaximumProjectFileSize) + " bytes";
      }
      *error = "The file \"" + file.string() + "\" couldn't be opened" + reason + ".";
    }
    return std::nullopt;
  }
  if (!text::isValidUTF8(read.bytes)) {
    if (error)
      *error = "The file \"" + file.string() + "\" couldn't be opened using text encoding Unicode (UTF-8).";
    return std::nullopt;
  }
  return std::move(read.bytes);
}

namespace {

// The byte length of the line break that starts at `offset`, or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t offset) {
  // Where char is signed, bytes from 0x80 up are negative and would never equal 0xC2 or 0xE2
  // without the cast. `offset` must lie inside the text.
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') return 1;
  if (byte == 0xC2 && offset + 1 < text.size() && static_cast<unsigned char>(text[offset + 1]) == 0x85)
    return 2;
  if (byte == 0xE2 && offset + 2 < text.size() && static_cast<unsigned char>(text[offset + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[offset + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

std::string_view columnSuffix(std::string_view line, std::int64_t column) {
  return text::graphemeSlice(line, static_cast<std::size_t>(std::max<std::int64_t>(column, 0)));
}

std::string_view columnPrefix(std::string_view line, std::int64_t column) {
  return text::graphemePrefix(line, static_cast<std::size_t>(std::max<std::int64_t>(column, 0)));
}

}  // namespace

// The pieces are views into `text`, which must outlive them. There is one more piece than there
// are breaks: "a\n" gives "a" and "", and an empty text gives one empty piece, so the result is
// never empty.
std::vector<std::string_view> splitAtLineBreaks(std::string_view text) {
  // Only these bytes can start a line break; the others are passed over without a closer look, which
  // matters on rg's output of tens of megabytes.
  static constexpr auto mayStartBreak = [] {
    std::array<bool, 256> table{};
    for (const unsigned char byte : {'\n', '\r', '\v', '\f', '\xC2', '\xE2'}) table[byte] = true;
    return table;
  }();
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    if (!mayStartBreak[static_cast<unsigned char>(text[offset])]) {
      ++offset;
      continue;
    }
    if (const auto length = lineBreakLength(text, offset)) {
      lines.push_back(text.substr(start, offset - start));
      offset += length;
      start = offset;
    } else {
      // A 0xC2 or 0xE2 that starts some other character, such as the euro sign (E2 82 AC), stays
      // in the current piece.
      ++offset;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::string> rangeText(std::string_view fileText, std::int64_t startLine,
                                     std::int64_t startColumn, std::int64_t endLine, std::int64_t endColumn) {
  const auto lines = splitAtLineBreaks(fileText);
  const auto count = static_cast<std::int64_t>(lines.size());
  // Checked before the order of the lines, so a line outside the file gives none even when the end
  // precedes the start.
  if (startLine < 0 || endLine < 0 || startLine >= count || endLine >= count) return std::nullopt;
  if (endLine < startLine) return std::string();
  if (startLine == endLine) {
    const auto line = lines[static_cast<std::size_t>(startLine)];
    if (endColumn <= startColumn) return std::string();
    return std::string(text::graphemeSlice(line,
                                           static_cast<std::size_t>(std::max<std::int64_t>(startColumn, 0)),
                                           static_cast<std::size_t>(endColumn)));
  }
  std::string range(columnSuffix(lines[static_cast<std::size_t>(startLine)], startColumn));
  for (auto index = startLine + 1; index < endLine; ++index) {
    range += '\n';
    range += lines[static_cast<std::size_t>(index)];
  }
  range += '\n';
  range += columnPrefix(lines[static_cast<std::size_t>(endLine)], endColumn);
  return range;
}

}  // namespace tarvix::Taskweave
