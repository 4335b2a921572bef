#include "SuggestionWidget/ExpandableSuggestionService.h"

namespace tarvix {

ExpandableSuggestionService& ExpandableSuggestionService::shared() {
  static auto* service = new ExpandableSuggestionService();  // never destroyed: views may outlive main
  return *service;
}

}  // namespace tarvix
