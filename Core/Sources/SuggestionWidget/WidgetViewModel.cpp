/*
 * Derives the busy flag from a list of expiry times kept in the order the marks came in. A mark
 * appends an entry and restarts the single delayed cleanup, and an end trims the list and sets the
 * flag from what is left.
 */
#include "SuggestionWidget/WidgetViewModel.h"

#include "Concurrency/ExecutorCheck.h"

#include <algorithm>

namespace tarvix {

double secondsSince1970(Clock::WallTime date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

std::shared_ptr<WidgetViewModel> WidgetViewModel::make(bool isProcessing) {
  return std::shared_ptr<WidgetViewModel>(new WidgetViewModel(isProcessing));
}

WidgetViewModel::WidgetViewModel(bool isProcessing) : isProcessing_(isProcessing, &willChange_) {}

WidgetViewModel::~WidgetViewModel() {
  cleanupIsProcessingCounterTask_.cancel();
}

void WidgetViewModel::markIsProcessing(Clock::WallTime date) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // A mark made at second 1000 expires at 1020.
  counters_.push_back({secondsSince1970(date) + processingLifetime});
  isProcessing_.set(true);
  cleanupIsProcessingCounterTask_.cancel();
  // The task gets a weak pointer, so a pending cleanup does not keep the model alive.
  cleanupIsProcessingCounterTask_ = spawn(MainExecutor::shared(), cleanUpLater(weak_from_this()));
}

void WidgetViewModel::endIsProcessing(Clock::WallTime date) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!counters_.empty()) counters_.erase(counters_.begin());
  const double now = secondsSince1970(date);
  // The comparison is strict: a counter expiring at 1020 survives an end at exactly 1020.
  std::erase_if(counters_,
                [now](const IsProcessingCounter& counter) { return counter.expirationDate < now; });
  isProcessing_.set(!counters_.empty());
}

Task<void> WidgetViewModel::cleanUpLater(std::weak_ptr<WidgetViewModel> weak) {
  // A cancellation (a newer mark) ends the task here.
  co_await sleepFor(std::chrono::seconds(static_cast<int>(processingLifetime)));
  auto model = weak.lock();
  if (!model) co_return;
  model->counters_.clear();
  model->isProcessing_.set(false);
}

}  // namespace tarvix
