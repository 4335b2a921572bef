// `WidgetViewModel`: the floating widget's observable state. It counts the suggestion requests that
// are running (each mark adds a counter that stops counting 20 seconds later; each end removes the
// oldest and every expired one) and says whether the popover bubble is shown. A 20-second cleanup,
// restarted by every mark, empties the counters so that a request whose end is never reported
// cannot keep the widget busy for ever. Main executor only; lives in a shared pointer.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"

#include <memory>
#include <vector>

namespace tarvix {

class WidgetViewModel : public std::enable_shared_from_this<WidgetViewModel> {
 public:
  struct IsProcessingCounter {
    /// Seconds since 1970.
    double expirationDate = 0;
    bool operator==(const IsProcessingCounter&) const = default;
  };

  static constexpr double processingLifetime = 20;

  static std::shared_ptr<WidgetViewModel> make(bool isProcessing = false);
  ~WidgetViewModel();
  WidgetViewModel(const WidgetViewModel&) = delete;
  WidgetViewModel& operator=(const WidgetViewModel&) = delete;

  ObjectWillChange& objectWillChange() { return willChange_; }
  const std::vector<IsProcessingCounter>& isProcessingCounters() const { return counters_; }
  Published<bool>& isProcessing() { return isProcessing_; }
  Published<bool>& isPopoverPresented() { return isPopoverPresented_; }

  /// A request started at `date`.
  void markIsProcessing(Clock::WallTime date);
  /// A request ended at `date`.
  void endIsProcessing(Clock::WallTime date);

 private:
  explicit WidgetViewModel(bool isProcessing);
  static Task<void> cleanUpLater(std::weak_ptr<WidgetViewModel> weak);

  ObjectWillChange willChange_;
  std::vector<IsProcessingCounter> counters_;
  TaskHandle<void> cleanupIsProcessingCounterTask_;
  Published<bool> isProcessing_;
  Published<bool> isPopoverPresented_{false, &willChange_};
};

/// Seconds since 1970 of a wall time.
double secondsSince1970(Clock::WallTime date);

}  // namespace tarvix
