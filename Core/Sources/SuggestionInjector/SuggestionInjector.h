// What lands in the user's buffer when a suggestion is accepted: the suggestion spliced into the
// editor's lines, keeping the text left of its range on the first line and the text right of its range
// on the last line (unless the suggestion already carries it, and without an Xcode placeholder that
// starts it), with the caret after the inserted text and every edit recorded as line modifications.
//
// While a suggestion is collapsed only its first line goes in, followed by a line that holds the
// indentation of its second line, so that the user goes on line by line.
//
// The inserted lines end with the suggestion's own line break (LF in a CR LF buffer too); the lines
// the injector makes itself (the indentation line, a line that takes a carried-over right part) end
// with the buffer's. The caret stands before the last line's own break, whatever its length.
#pragma once

#include "EditorModel/CodeSuggestion.h"
#include "EditorModel/CursorPosition.h"
#include "EditorModel/Modification.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct SuggestionInjector {
  /// A closed range of line indices.
  struct LineRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    friend bool operator==(const LineRange&, const LineRange&) = default;
  };

  /// What an accept did; the caller makes a fresh one for every accept.
  struct ExtraInfo {
    bool didChangeContent = false;
    bool didChangeCursorPosition = false;
    std::optional<LineRange> suggestionRange;
    /// The edits in the order they were made; applied in that order they turn the old lines into the
    /// new ones.
    std::vector<Modification> modifications;
  };

  /// Splices `suggestion` (its `text` and `range`) into `lines`, replaces `cursorPosition` with the caret
  /// after the inserted text, and records the edits in `extraInfo`. With `lineLimit`, at most that many
  /// lines of the suggestion go in. A range that starts on a negative line (no editor makes one) changes
  /// nothing.
  void acceptSuggestion(const CodeSuggestion& suggestion, std::vector<std::string>& lines,
                        CursorPosition& cursorPosition, ExtraInfo& extraInfo,
                        std::optional<std::size_t> lineLimit = std::nullopt) const;
};

}  // namespace tarvix
