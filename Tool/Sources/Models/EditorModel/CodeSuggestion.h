// One suggestion as it is shown in the panel and inserted on accept.
#pragma once

#include <optional>
#include <string>

#include "EditorModel/CursorPosition.h"
#include "JSONCoding/JSONCoding.h"

namespace tarvix {

struct CodeSuggestion {
  std::string text;
  /// The document's URL as its absolute string; none by default.
  std::optional<std::string> fileURL;
  CursorPosition position;
  std::string uuid;
  /// The part of the document that the suggestion replaces.
  CursorRange range;
  /// The code of the caret's line left of the caret when the suggestion was made.
  std::string cursorLeftCode;

  /// `cursorLeftCode` takes no part: it records where the suggestion came from, not what it is.
  friend bool operator==(const CodeSuggestion& lhs, const CodeSuggestion& rhs) {
    return lhs.text == rhs.text && lhs.position == rhs.position && lhs.uuid == rhs.uuid &&
           lhs.range == rhs.range && lhs.fileURL == rhs.fileURL;
  }

  JSON toJSON() const;
  static CodeSuggestion fromJSON(const JSONDecoder& decoder);
};

}  // namespace tarvix
