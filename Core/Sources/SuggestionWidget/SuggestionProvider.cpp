/*
 * Wires one suggestion's values to a shared change signal and takes over the callbacks for the
 * user's choices.
 */
#include "SuggestionWidget/SuggestionProvider.h"

namespace tarvix {

// The callbacks stay outside the change signal, so replacing one notifies nobody. One left out is
// an empty std::function, which throws std::bad_function_call when called, so test it first.
SuggestionProvider::SuggestionProvider(std::string code, std::string cursorLeftCode, std::string language,
                                       int startLineIndex, int suggestionCount, int currentSuggestionIndex,
                                       Callback onSelectPrevious, Callback onSelectNext, Callback onReject,
                                       Callback onAccept)
    : onSelectPreviousSuggestionTapped(std::move(onSelectPrevious)),
      onSelectNextSuggestionTapped(std::move(onSelectNext)),
      onRejectSuggestionTapped(std::move(onReject)),
      onAcceptSuggestionTapped(std::move(onAccept)),
      code_(std::move(code), &willChange_),
      cursorLeftCode_(std::move(cursorLeftCode), &willChange_),
      language_(std::move(language), &willChange_),
      startLineIndex_(startLineIndex, &willChange_),
      suggestionCount_(suggestionCount, &willChange_),
      currentSuggestionIndex_(currentSuggestionIndex, &willChange_) {}

}  // namespace tarvix
