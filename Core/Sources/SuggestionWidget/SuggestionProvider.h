// `SuggestionProvider`: the one suggestion on screen, as the service core describes it for each
// presentation. Its six values publish their changes; the four callbacks are the service core's.
// The panel draws only `code` and `cursorLeftCode`. Main thread only.
#pragma once

#include "Observation/Observation.h"

#include <functional>
#include <memory>
#include <string>

namespace tarvix {

class SuggestionProvider {
 public:
  using Callback = std::function<void()>;

  SuggestionProvider(std::string code, std::string cursorLeftCode, std::string language, int startLineIndex,
                     int suggestionCount, int currentSuggestionIndex,
                     Callback onSelectPreviousSuggestionTapped = {},
                     Callback onSelectNextSuggestionTapped = {}, Callback onRejectSuggestionTapped = {},
                     Callback onAcceptSuggestionTapped = {});
  SuggestionProvider(const SuggestionProvider&) = delete;
  SuggestionProvider& operator=(const SuggestionProvider&) = delete;

  ObjectWillChange& objectWillChange() { return willChange_; }

  /// The suggestion's text.
  Published<std::string>& code() { return code_; }
  /// The caret line's text left of the caret.
  Published<std::string>& cursorLeftCode() { return cursorLeftCode_; }
  Published<std::string>& language() { return language_; }
  /// Zero-based.
  Published<int>& startLineIndex() { return startLineIndex_; }
  Published<int>& suggestionCount() { return suggestionCount_; }
  /// Zero-based, among `suggestionCount`.
  Published<int>& currentSuggestionIndex() { return currentSuggestionIndex_; }

  Callback onSelectPreviousSuggestionTapped;
  Callback onSelectNextSuggestionTapped;
  Callback onRejectSuggestionTapped;
  Callback onAcceptSuggestionTapped;

 private:
  ObjectWillChange willChange_;
  Published<std::string> code_;
  Published<std::string> cursorLeftCode_;
  Published<std::string> language_;
  Published<int> startLineIndex_;
  Published<int> suggestionCount_;
  Published<int> currentSuggestionIndex_;
};

}  // namespace tarvix
