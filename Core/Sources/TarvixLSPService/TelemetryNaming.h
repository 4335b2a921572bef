// The text helpers behind telemetry event names, shared by the service core and the agent client:
// the language suffix ("accept_sug" + "_swift") and the line count of a suggestion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

/// `text` followed by "_swift" when the file's language is Swift, else by "_oc" (also without a
/// file, and for plain text). `fileURL` is a file URL or a path.
std::string appendingLanguageSuffix(std::string_view text, const std::optional<std::string>& fileURL);

/// The number of pieces of `text` split at "\n": 1 for the empty text, and a trailing newline adds
/// an empty last piece.
std::size_t lineCount(std::string_view text);

}  // namespace tarvix
