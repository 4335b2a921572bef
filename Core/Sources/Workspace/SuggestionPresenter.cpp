/*
 * Turns each presenter call into a job for the main executor, where the widget is looked up and
 * driven. The calls meet in onWidget; their lambdas hold arguments by value because the caller may
 * be gone when the job runs. The locator is the one piece of shared state and is touched only
 * under its mutex.
 */
#include "Workspace/SuggestionPresenter.h"

#include "Concurrency/Concurrency.h"

#include <mutex>

namespace tarvix {

namespace {

std::mutex locatorMutex;
PresentInWindowSuggestionPresenter::WidgetLocator& locator() {
  static PresentInWindowSuggestionPresenter::WidgetLocator instance;
  return instance;
}

void onWidget(std::function<void(SuggestionWidgetController&)> job) {
  MainExecutor::shared()->post([job = std::move(job)] {
    // The locator is copied under the lock and called after its release, so a locator that takes
    // locks or installs another one cannot deadlock here.
    PresentInWindowSuggestionPresenter::WidgetLocator find;
    {
      std::lock_guard lock(locatorMutex);
      find = locator();
    }
    if (!find) return;
    if (auto widget = find()) job(*widget);
  });
}

}  // namespace

void PresentInWindowSuggestionPresenter::setWidgetLocator(WidgetLocator newLocator) {
  std::lock_guard lock(locatorMutex);
  locator() = std::move(newLocator);
}

void PresentInWindowSuggestionPresenter::presentSuggestion(const std::filesystem::path& fileURL) const {
  onWidget([fileURL](SuggestionWidgetController& widget) { widget.presentSuggestion(fileURL); });
}

void PresentInWindowSuggestionPresenter::discardSuggestion(const std::filesystem::path&) const {
  onWidget([](SuggestionWidgetController& widget) { widget.clearPresentedSuggestion(); });
}

void PresentInWindowSuggestionPresenter::markAsProcessing(bool processing) const {
  onWidget([processing](SuggestionWidgetController& widget) { widget.setProcessing(processing); });
}

void PresentInWindowSuggestionPresenter::presentError(const std::exception_ptr& error) const {
  // This text remains for a null pointer and for a thrown type not derived from std::exception.
  std::string message = "An unknown error occurred.";
  try {
    // Rethrowing recovers the error's type; handlers are tried in order, so cancellation is
    // matched before the general case.
    if (error) std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return;  // a cancelled request, a cancelled transfer: the user asked for it
  } catch (const std::exception& failure) {
    message = failure.what();
  } catch (...) {
  }
  presentErrorMessage(message);
}

void PresentInWindowSuggestionPresenter::presentErrorMessage(const std::string& message) const {
  onWidget([message](SuggestionWidgetController& widget) { widget.showErrorToast(message); });
}

}  // namespace tarvix
