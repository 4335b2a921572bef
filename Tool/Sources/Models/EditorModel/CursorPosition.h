// Places in an editor buffer: `CursorPosition`, the zero-based (line, character) of the Language
// Server Protocol, and `CursorRange`, a start and an end position. Plain values; a range is never
// normalised, so a reversed range is kept and measured as it is.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct CursorPosition {
  std::int64_t line = 0;
  /// UTF-16 code units where the position comes from or cuts Accessibility text; user-perceived
  /// characters in the operations on `EditorContent`.
  std::int64_t character = 0;

  static constexpr CursorPosition zero() { return {0, 0}; }
  /// Stands for a missing position, such as the caret of an editor without a selection.
  static constexpr CursorPosition outOfScope() { return {-1, -1}; }

  constexpr bool isOutOfScope() const { return line == -1 && character == -1; }
  /// The line one-based, the character zero-based: "[1, 0]" for `zero()`.
  std::string readableText() const;

  friend constexpr bool operator==(const CursorPosition&, const CursorPosition&) = default;
  /// By line, then by character.
  friend constexpr auto operator<=>(const CursorPosition&, const CursorPosition&) = default;

  JSON toJSON() const;
  static CursorPosition fromJSON(const JSONDecoder& decoder);
};

struct CursorRange {
  using Pair = std::pair<std::int64_t, std::int64_t>;

  CursorPosition start;
  CursorPosition end;

  constexpr CursorRange() = default;
  constexpr CursorRange(CursorPosition start, CursorPosition end) : start(start), end(end) {}
  /// From (line, character) pairs.
  static constexpr CursorRange withPairs(Pair startPair, Pair endPair) {
    return {{startPair.first, startPair.second}, {endPair.first, endPair.second}};
  }
  static constexpr CursorRange zero() { return {CursorPosition::zero(), CursorPosition::zero()}; }
  static constexpr CursorRange outOfScope() {
    return {CursorPosition::outOfScope(), CursorPosition::outOfScope()};
  }
  /// The empty range at a caret.
  static constexpr CursorRange cursor(CursorPosition position) { return {position, position}; }

  constexpr bool isEmpty() const { return start == end; }
  constexpr bool isOneLine() const { return start.line == end.line; }
  constexpr std::int64_t lineCount() const { return end.line - start.line + 1; }
  /// One less than `lineCount()`; the characters play no part.
  constexpr std::int64_t length() const { return end.line - start.line; }

  /// Strictly inside: a caret at the start or the end is not contained.
  constexpr bool contains(CursorPosition position) const { return start < position && position < end; }
  /// Both ends included, so a range contains itself.
  constexpr bool contains(const CursorRange& range) const { return range.start >= start && range.end <= end; }
  constexpr bool strictlyContains(const CursorRange& range) const {
    return start < range.start && range.end < end;
  }
  /// Whether either end of `other` lies strictly inside this range. A range that covers this one,
  /// equals it or only touches its ends does not intersect it. `other` may be any range of the same
  /// shape, such as a Language Server Protocol range.
  template <class Range>
  constexpr bool intersects(const Range& other) const {
    if (start < other.start && other.start < end) return true;
    if (start < other.end) return other.end < end;
    return false;
  }

  /// "[3, 4] - [5, 0]" for (2, 4)–(4, 0).
  std::string description() const;

  friend constexpr bool operator==(const CursorRange&, const CursorRange&) = default;

  JSON toJSON() const;
  static CursorRange fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix

template <>
struct std::hash<tarvix::CursorPosition> {
  std::size_t operator()(const tarvix::CursorPosition& position) const noexcept;
};

template <>
struct std::hash<tarvix::CursorRange> {
  std::size_t operator()(const tarvix::CursorRange& range) const noexcept;
};
