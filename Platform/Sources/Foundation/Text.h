// Counting and cutting UTF-8 text the way the platform's strings do: by UTF-16 code units (the unit
// of Accessibility text offsets and editor columns) and by user-perceived characters (extended
// grapheme clusters, through ICU). Every module that measures or cuts text goes through here.
//
// Ill-formed UTF-8 is read as U+FFFD, one per maximal ill-formed subsequence, so every function is
// total. Offsets past the end clamp to the end; a UTF-16 offset that falls inside a surrogate pair
// stands for the start of that code point, so that a prefix and the rest after it always rejoin into
// the whole text. ASCII takes fast paths throughout.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::text {

inline constexpr std::size_t npos = std::string_view::npos;

// UTF-8 well-formedness.

bool isValidUTF8(std::string_view text);
/// The text with every ill-formed subsequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

// ASCII letters.

/// Whether the two texts are the same but for the case of ASCII letters (header names, hex digits,
/// protocol keywords); any other byte must be equal.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// Code points.

/// The text's first code point (U+FFFD when it starts ill-formed); none for the empty text.
std::optional<char32_t> firstCodePoint(std::string_view text);
/// The text without the Unicode white space and line breaks at both ends.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// UTF-16 code units.

std::size_t utf16Length(std::string_view text);
/// The byte offset at which the given number of UTF-16 code units ends.
std::size_t utf16OffsetToByte(std::string_view text, std::size_t utf16Offset);
/// The number of UTF-16 code units before the code point that holds `byteOffset`.
std::size_t byteOffsetToUTF16(std::string_view text, std::size_t byteOffset);
/// The UTF-16 code units [begin, end) of the text; empty when end <= begin.
std::string_view utf16Slice(std::string_view text, std::size_t begin, std::size_t end = npos);

// Grapheme clusters (user-perceived characters).

/// Walks the cluster boundaries of one text. ICU is opened only when a boundary lies next to a
/// non-ASCII byte, so ASCII text is walked byte by byte. The text must outlive the breaker.
class GraphemeBreaker {
 public:
  explicit GraphemeBreaker(std::string_view text);
  ~GraphemeBreaker();
  GraphemeBreaker(const GraphemeBreaker&) = delete;
  GraphemeBreaker& operator=(const GraphemeBreaker&) = delete;

  /// The boundary after the boundary `offset`; the text's size at the end.
  std::size_t following(std::size_t offset) {
    const std::size_t size = text_.size();
    if (offset >= size) return size;
    const auto current = static_cast<unsigned char>(text_[offset]);
    if (current < 0x80) {
      if (offset + 1 == size) return size;
      const auto next = static_cast<unsigned char>(text_[offset + 1]);
      if (current == '\r' && next == '\n') return offset + 2;
      if (next < 0x80) return offset + 1;
    }
    return followingSlow(offset);
  }

  /// The boundary before the boundary `offset`; 0 at the start.
  std::size_t preceding(std::size_t offset);

 private:
  struct Engine;
  std::size_t followingSlow(std::size_t offset);
  Engine& engine();

  std::string_view text_;
  std::unique_ptr<Engine> engine_;
};

std::size_t graphemeCount(std::string_view text);
/// The byte offset at which the given number of clusters ends.
std::size_t graphemeOffsetToByte(std::string_view text, std::size_t graphemeIndex);
/// The first `count` clusters of the text.
std::string_view graphemePrefix(std::string_view text, std::size_t count);
/// The clusters [begin, end) of the text; empty when end <= begin.
std::string_view graphemeSlice(std::string_view text, std::size_t begin, std::size_t end = npos);
/// The text's last cluster; empty for the empty text.
std::string_view lastGrapheme(std::string_view text);
/// The pieces between the clusters that equal `character`, empty pieces kept: n separators give
/// n + 1 pieces. A "\n" inside "\r\n" is no separator, since "\r\n" is one cluster.
std::vector<std::string_view> splitAtGrapheme(std::string_view text, std::string_view character);

}  // namespace tarvix::text
