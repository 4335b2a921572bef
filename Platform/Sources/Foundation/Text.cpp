// ICU-backed text counting and cutting; see Text.h.
#include "Foundation/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarvix::text {
namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

bool isASCII(unsigned char byte) {
  return byte < 0x80;
}

/// How many bytes from `offset` on are ASCII, counted in whole eight-byte words: most text that is
/// checked (an editor's buffer, every text that crosses the Accessibility link) is ASCII.
std::size_t asciiWordsLength(std::string_view text, std::size_t offset) {
  // The top bit of each of the eight bytes. ASCII bytes have it clear, so one test covers the
  // whole word.
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  const std::size_t start = offset;
  for (; offset + sizeof(std::uint64_t) <= text.size(); offset += sizeof(std::uint64_t)) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because the offset need not be aligned for
    // an eight-byte load.
    std::memcpy(&word, text.data() + offset, sizeof(word));
    if ((word & highBits) != 0) break;
  }
  return offset - start;
}

/// Decodes the code point at `offset` and moves `offset` past it, or past the maximal ill-formed
/// subsequence there, for which it gives a negative value.
UChar32 nextCodePointOrError(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 codePoint = 0;
  // U8_NEXT reads the byte at offset before it checks anything, so callers make sure that offset
  // is below the length.
  U8_NEXT(bytes, offset, length, codePoint);
  return codePoint;
}

/// The same, reading an ill-formed subsequence as U+FFFD.
UChar32 nextCodePoint(std::string_view text, std::size_t& offset) {
  const UChar32 codePoint = nextCodePointOrError(text, offset);
  return codePoint < 0 ? 0xFFFD : codePoint;
}

/// Character break iterators are costly to create; each thread keeps one for reuse.
thread_local std::unique_ptr<icu::BreakIterator> cachedIterator;

// Moves the iterator out and leaves the slot null, so a second breaker alive on the same thread
// creates its own instead of sharing a position with the first.
std::unique_ptr<icu::BreakIterator> takeIterator() {
  if (cachedIterator) return std::move(cachedIterator);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator) throw std::runtime_error("ICU has no character break iterator");
  return iterator;
}

/// Control characters, CR and LF always stand alone as clusters, except CR followed by LF.
bool isStandaloneCharacter(std::string_view character) {
  if (character == "\r\n") return true;
  std::size_t end = 0;
  const UChar32 codePoint = nextCodePointOrError(character, end);
  // The string must be exactly one well-formed code point; anything longer or broken takes the
  // cluster-by-cluster path.
  if (codePoint < 0 || end != character.size()) return false;
  const auto kind = u_getIntPropertyValue(codePoint, UCHAR_GRAPHEME_CLUSTER_BREAK);
  return kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF;
}

// A plain byte search is enough here, because such a character never joins its neighbours except
// in CR LF. Splitting "a\r\nb\nc" at "\n" skips the line feed at byte 2 and cuts at byte 4, giving
// "a\r\nb" and "c".
std::vector<std::string_view> splitAtStandaloneCharacter(std::string_view text, std::string_view character) {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  std::size_t searchFrom = 0;
  while (true) {
    const std::size_t found = text.find(character, searchFrom);
    if (found == std::string_view::npos) break;
    searchFrom = found + character.size();
    const bool lineFeedAfterReturn = character == "\n" && found > 0 && text[found - 1] == '\r';
    const bool returnBeforeLineFeed =
        character == "\r" && searchFrom < text.size() && text[searchFrom] == '\n';
    // Only searchFrom has moved on; pieceStart stays, so the CR LF remains inside the current
    // piece.
    if (lineFeedAfterReturn || returnBeforeLineFeed) continue;
    pieces.push_back(text.substr(pieceStart, found - pieceStart));
    pieceStart = searchFrom;
  }
  // The rest is added even when empty: a separator at the end gives an empty last piece, and text
  // without the separator comes back as one piece.
  pieces.push_back(text.substr(pieceStart));
  return pieces;
}

}  // namespace

// UTF-8 well-formedness.

bool isValidUTF8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    offset += asciiWordsLength(text, offset);
    if (offset == text.size()) break;
    // The word scan also stops before ASCII bytes, when fewer than eight remain or a later byte of
    // the word is not ASCII. These are stepped over singly.
    if (isASCII(static_cast<unsigned char>(text[offset]))) {
      ++offset;
      continue;
    }
    if (nextCodePointOrError(text, offset) < 0) return false;
  }
  return true;
}

std::string replacingInvalidUTF8(std::string_view text) {
  std::string result;
  // Only a starting size: a single stray byte becomes the three bytes of U+FFFD, so the result can
  // outgrow the input.
  result.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    // Each ill-formed subsequence gives one replacement: a euro sign cut to its first two bytes
    // becomes one U+FFFD, not two.
    if (nextCodePointOrError(text, offset) < 0) {
      result += kReplacementCharacter;
    } else {
      result.append(text.substr(start, offset - start));
    }
  }
  return result;
}

// ASCII letters.

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // Folds A to Z only, whatever the locale. Other bytes must be identical, so "É" and "é" differ.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal takes no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Code points.

std::optional<char32_t> firstCodePoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t offset = 0;
  return static_cast<char32_t>(nextCodePoint(text, offset));
}

// One forward pass notes where the first code point to keep starts and where the last one ends: "
// a b " gives first 1 and last 4, so "a b". Ill-formed bytes count as content and are kept.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const UChar32 codePoint = nextCodePointOrError(text, offset);
    if (codePoint >= 0 && u_isUWhiteSpace(codePoint)) continue;
    if (first == std::string_view::npos) first = start;
    last = offset;
  }
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last - first);
}

// UTF-16 code units.

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (isASCII(static_cast<unsigned char>(text[offset]))) {
      ++offset;
      ++units;
      continue;
    }
    // One unit up to U+FFFF, two above it. An ill-formed subsequence counts as the one unit of
    // U+FFFD, which keeps these counts in step with the other UTF-16 functions here.
    units += U16_LENGTH(nextCodePoint(text, offset));
  }
  return units;
}

// An offset past the end gives text.size(), and one inside a surrogate pair goes back to the start
// of its code point. In "a😀b" offset 3 is byte 5, while offset 2 gives byte 1.
std::size_t utf16OffsetToByte(std::string_view text, std::size_t utf16Offset) {
  std::size_t units = 0;
  std::size_t offset = 0;
  while (offset < text.size() && units < utf16Offset) {
    if (isASCII(static_cast<unsigned char>(text[offset]))) {
      ++offset;
      ++units;
      continue;
    }
    const std::size_t start = offset;
    units += U16_LENGTH(nextCodePoint(text, offset));
    if (units > utf16Offset) return start;  // inside a surrogate pair
  }
  return offset;
}

// The reverse of utf16OffsetToByte, also rounding down: in "aé" byte offset 2 falls inside the "é"
// and gives 1.
std::size_t byteOffsetToUTF16(std::string_view text, std::size_t byteOffset) {
  std::size_t units = 0;
  std::size_t offset = 0;
  const std::size_t limit = std::min(byteOffset, text.size());
  while (offset < limit) {
    if (isASCII(static_cast<unsigned char>(text[offset]))) {
      ++offset;
      ++units;
      continue;
    }
    const std::size_t start = offset;
    const UChar32 codePoint = nextCodePoint(text, offset);
    if (offset > limit) {
      offset = start;  // inside a code point: count only what lies before it
      break;
    }
    units += U16_LENGTH(codePoint);
  }
  return units;
}

std::string_view utf16Slice(std::string_view text, std::size_t begin, std::size_t end) {
  if (end <= begin) return text.substr(0, 0);
  const std::size_t beginByte = utf16OffsetToByte(text, begin);
  const std::string_view rest = text.substr(beginByte);
  // The end is counted on from beginByte, so the part before the slice is not walked twice.
  return rest.substr(0, utf16OffsetToByte(rest, end - begin));
}

// Grapheme clusters.

struct GraphemeBreaker::Engine {
  explicit Engine(std::string_view text) : iterator(takeIterator()) {
    // BreakIterator speaks int32_t offsets.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
      // Checked once here, which lets followingSlow and preceding cast their offsets to int32_t.
      throw std::length_error("text too long for grapheme cluster breaking");
    }
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) iterator->setText(&utext, status);
    if (U_FAILURE(status)) {
      // A constructor that throws gets no destructor call, so the UText is closed and the iterator
      // handed back by hand.
      utext_close(&utext);
      cachedIterator = std::move(iterator);
      throw std::runtime_error(std::string("ICU could not read the text: ") + u_errorName(status));
    }
  }
  ~Engine() {
    utext_close(&utext);
    // With nested breakers the slot may already be filled; the extra iterator is then destroyed
    // with this Engine. A cached iterator still refers to its old text and must get a new one
    // before use, as the constructor does.
    if (!cachedIterator) cachedIterator = std::move(iterator);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::unique_ptr<icu::BreakIterator> iterator;
  // ICU requires this initial value for a UText that it did not allocate itself; utext_openUTF8
  // then fills it in place.
  UText utext = UTEXT_INITIALIZER;
};

GraphemeBreaker::GraphemeBreaker(std::string_view text) : text_(text) {}
// Defaulted below Engine, where that type is complete.
GraphemeBreaker::~GraphemeBreaker() = default;

// Built on first need, so text whose boundaries can be told from ASCII bytes alone costs no
// iterator.
GraphemeBreaker::Engine& GraphemeBreaker::engine() {
  if (!engine_) engine_ = std::make_unique<Engine>(text_);
  return *engine_;
}

std::size_t GraphemeBreaker::followingSlow(std::size_t offset) {
  const int32_t next = engine().iterator->following(static_cast<int32_t>(offset));
  return next == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(next);
}

// Finds the cluster start before offset. Between two ASCII bytes there is a boundary unless they
// are CR LF, so in "ab\r\n" offset 4 gives 2 and offset 2 gives 1 without ICU. A non-ASCII byte on
// either side needs the iterator: a combining mark belongs to the letter before it, and some
// characters join the one after them.
std::size_t GraphemeBreaker::preceding(std::size_t offset) {
  offset = std::min(offset, text_.size());
  if (offset == 0) return 0;
  const auto last = static_cast<unsigned char>(text_[offset - 1]);
  if (isASCII(last)) {
    if (offset == 1) return 0;
    const auto beforeLast = static_cast<unsigned char>(text_[offset - 2]);
    if (last == '\n' && beforeLast == '\r') return offset - 2;
    if (isASCII(beforeLast)) return offset - 1;
  }
  const int32_t previous = engine().iterator->preceding(static_cast<int32_t>(offset));
  return previous == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(previous);
}

std::size_t graphemeCount(std::string_view text) {
  GraphemeBreaker breaker(text);
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); offset = breaker.following(offset)) ++count;
  return count;
}

// An index past the last cluster gives text.size(), so graphemePrefix returns the whole text when
// asked for too many.
std::size_t graphemeOffsetToByte(std::string_view text, std::size_t graphemeIndex) {
  GraphemeBreaker breaker(text);
  std::size_t offset = 0;
  for (std::size_t index = 0; index < graphemeIndex && offset < text.size(); ++index) {
    offset = breaker.following(offset);
  }
  return offset;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
  return text.substr(0, graphemeOffsetToByte(text, count));
}

std::string_view graphemeSlice(std::string_view text, std::size_t begin, std::size_t end) {
  if (end <= begin) return text.substr(0, 0);
  GraphemeBreaker breaker(text);
  std::size_t offset = 0;
  std::size_t index = 0;
  for (; index < begin && offset < text.size(); ++index) offset = breaker.following(offset);
  const std::size_t beginByte = offset;
  // Goes on from the index and offset of the first loop, so the text is walked once. In "aébc" the
  // slice 1 to 3 begins at byte 1 and ends at byte 4, giving "éb"; a begin past the end gives an
  // empty view.
  for (; index < end && offset < text.size(); ++index) offset = breaker.following(offset);
  return text.substr(beginByte, offset - beginByte);
}

std::string_view lastGrapheme(std::string_view text) {
  GraphemeBreaker breaker(text);
  // For empty text preceding gives 0 and the result is empty.
  return text.substr(breaker.preceding(text.size()));
}

std::vector<std::string_view> splitAtGrapheme(std::string_view text, std::string_view character) {
  if (character.empty()) return {text};
  if (isStandaloneCharacter(character)) return splitAtStandaloneCharacter(text, character);

  std::vector<std::string_view> pieces;
  GraphemeBreaker breaker(text);
  std::size_t pieceStart = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t next = breaker.following(offset);
    // Compares whole clusters byte by byte: "e" does not split at an "e" that carries a combining
    // accent, precomposed and decomposed forms differ, and a separator of several clusters never
    // matches.
    if (text.substr(offset, next - offset) == character) {
      pieces.push_back(text.substr(pieceStart, offset - pieceStart));
      pieceStart = next;
    }
    offset = next;
  }
  pieces.push_back(text.substr(pieceStart));
  return pieces;
}

}  // namespace tarvix::text
