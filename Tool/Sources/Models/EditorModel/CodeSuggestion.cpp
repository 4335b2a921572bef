// JSON form of a suggestion.
#include "EditorModel/CodeSuggestion.h"

namespace tarvix {

// Converts a suggestion to and from one JSON object, with position and range nested through their
// own coding. Both directions must use the same key names.
JSON CodeSuggestion::toJSON() const {
  JSON object = {{"text", text},
                 {"position", position.toJSON()},
                 {"uuid", uuid},
                 {"range", range.toJSON()},
                 {"cursorLeftCode", cursorLeftCode}};
  // The optional URL stays out of the literal above and pairs with decodeIfPresent on reading.
  encodeIfPresent(object, "fileURL", fileURL);
  return object;
}

CodeSuggestion CodeSuggestion::fromJSON(const JSONDecoder& decoder) {
  // Designated initialisers must follow the struct's declaration order, so reordering its members
  // means reordering these.
  return {.text = decoder.decode<std::string>("text"),
          .fileURL = decoder.decodeIfPresent<std::string>("fileURL"),
          .position = decoder.decode<CursorPosition>("position"),
          .uuid = decoder.decode<std::string>("uuid"),
          .range = decoder.decode<CursorRange>("range"),
          .cursorLeftCode = decoder.decode<std::string>("cursorLeftCode")};
}

}  // namespace tarvix
