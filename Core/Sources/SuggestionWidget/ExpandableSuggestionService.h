// `ExpandableSuggestionService`: the process-wide switch between the folded suggestion (its first
// line) and the whole one. The service core sets it while the Option key is held and reads it when a
// suggestion is accepted; the suggestion card re-renders on each change. Main thread only.
#pragma once

#include "Observation/Observation.h"

namespace tarvix {

class ExpandableSuggestionService {
 public:
  /// Made on first use, kept for the life of the process.
  static ExpandableSuggestionService& shared();

  ObjectWillChange& objectWillChange() { return willChange_; }
  Published<bool>& isSuggestionExpanded() { return isSuggestionExpanded_; }

 private:
  ExpandableSuggestionService() = default;
  ObjectWillChange willChange_;
  Published<bool> isSuggestionExpanded_{false, &willChange_};
};

}  // namespace tarvix
