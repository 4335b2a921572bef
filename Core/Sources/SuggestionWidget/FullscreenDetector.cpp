/*
 * Compares a desktop number fixed at construction with the one the caller passes in.
 */
#include "SuggestionWidget/FullscreenDetector.h"

#include "Concurrency/ExecutorCheck.h"

namespace tarvix::widget {

FullscreenDetector::FullscreenDetector(std::shared_ptr<Window> window, std::optional<std::uint32_t> space)
    : window_(std::move(window)), space_(space) {}

bool FullscreenDetector::isOnActiveSpace(std::optional<std::uint32_t> activeSpace) const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!activeSpace || !space_) return true;
  // Read anew on each call and ahead of the numbers, so a joining window passes even when they
  // differ.
  if (contains(window_->collectionBehavior(), CollectionBehavior::canJoinAllSpaces)) return true;
  return *space_ == *activeSpace;
}

}  // namespace tarvix::widget
