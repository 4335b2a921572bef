// The settings tab's working copies and change handlers.
#include "HostApp/UserSettings.h"

#include "AppConfig/AppConfig.h"
#include "Concurrency/ExecutorCheck.h"
#include "Telemetry/Tracker.h"
#include "XPCClient/AsyncXPCService.h"

#include <cmath>

namespace tarvix {
namespace {

// Keeps the settings form's plain fields and the persistent settings in step: showing the form
// copies store to fields, and each setter writes the field and then the store. Effects outside the
// store go through replaceable actions, which run after the store has the new value. The update
// flag travels in a detached task, so a slow or failing service never holds up the form. The delay
// is the one value converted on the way, from seconds in the store to milliseconds in the form.
Task<void> sendUpdaterFlag(bool value) {
  try {
    auto service = getService();
    auto error = co_await service.setUpdaterAuto(value);
    (void)error;  // the service keeps its previous flag until the next hand-over; nothing is shown
  } catch (const CancellationError&) {
    // Cancellation still ends the task as cancelled; other failures, including one from getting
    // the service, are swallowed below.
    throw;
  } catch (...) {
  }
}

}  // namespace

GeneralSettingsActions GeneralSettingsActions::live() {
  return {.refreshTelemetry = [] { Tracker::shared().updateTarvixConfigInfo(); },
          .setUpdaterAuto = sendUpdaterFlag};
}

GeneralSettingsModel::GeneralSettingsModel(GeneralSettingsActions actions) : actions_(std::move(actions)) {}

bool GeneralSettingsModel::showsAutomaticUpdateSwitch() {
  return !AppConfig::isPoc();
}
bool GeneralSettingsModel::showsVerboseLog() {
  return AppConfig::isInternal();
}

std::string GeneralSettingsModel::debounceLabel() const {
  // Truncates rather than rounds, so 249.9 is shown as 249. The guard comes before the cast
  // because converting NaN, an infinity or a value outside the range of long long is undefined;
  // 9.0e18 lies just under that range's limit.
  const double whole = std::trunc(realtimeSuggestionDebounce);
  // A value no slider can give (not finite, beyond any integer) shows as 0.
  const long long shown =
      std::isfinite(whole) && std::fabs(whole) < 9.0e18 ? static_cast<long long>(whole) : 0;
  return "(当前" + std::to_string(shown) + "ms)";
}

// Assigns the fields directly instead of calling the setters, so loading neither rewrites the
// store nor refreshes telemetry.
void GeneralSettingsModel::appear() {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  realtimeSuggestionToggle = settings.realtimeSuggestionToggle.get();
  // A stored 0.25 becomes 250 on the slider.
  realtimeSuggestionDebounce = settings.realtimeSuggestionDebounce.get() * 1000;
  enableWidgetMenuPopover = settings.enableWidgetMenuPopover.get();
  automaticallyCheckForUpdate = settings.automaticallyCheckForUpdate.get();
  suggestionEnabledNeighborSnippets = settings.suggestionEnabledNeighborSnippets.get();
  closeChatPanelAfterApply = settings.closeChatPanelAfterApply.get();
  acceptSuggestionWithAccessibilityAPI = settings.acceptSuggestionWithAccessibilityAPI.get();
  // Has to follow the loading of the field, since it sends the working copy. The service thus
  // receives the flag each time the form appears, even if nobody changed it.
  handOverUpdaterFlag(automaticallyCheckForUpdate);
  // Elsewhere the working copy keeps its previous value, in step with showsVerboseLog.
  if (AppConfig::isInternal()) tarvixVerboseLog = settings.tarvixVerboseLog.get();
}

void GeneralSettingsModel::handOverUpdaterFlag(bool value) {
  // The task is started and its handle dropped, so callers return without learning the outcome.
  spawn<void>(MainExecutor::shared(), actions_.setUpdaterAuto(value));
}

// Takes milliseconds and stores seconds: 350 is saved as 0.35. The value is used as given; the
// slider's limits are not applied here.
void GeneralSettingsModel::setRealtimeSuggestionDebounce(double milliseconds) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  realtimeSuggestionDebounce = milliseconds;
  settings.realtimeSuggestionDebounce.set(milliseconds / 1000);
  actions_.refreshTelemetry();
}

void GeneralSettingsModel::setRealtimeSuggestionToggle(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  realtimeSuggestionToggle = on;
  settings.realtimeSuggestionToggle.set(on);
  // Runs after the store was updated, so a refresh that reads the settings finds the new value.
  actions_.refreshTelemetry();
}

void GeneralSettingsModel::setSuggestionEnabledNeighborSnippets(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  suggestionEnabledNeighborSnippets = on;
  settings.suggestionEnabledNeighborSnippets.set(on);
}

void GeneralSettingsModel::setEnableWidgetMenuPopover(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  enableWidgetMenuPopover = on;
  settings.enableWidgetMenuPopover.set(on);
}

void GeneralSettingsModel::setAcceptSuggestionWithAccessibilityAPI(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  acceptSuggestionWithAccessibilityAPI = on;
  settings.acceptSuggestionWithAccessibilityAPI.set(on);
}

void GeneralSettingsModel::setAutomaticallyCheckForUpdate(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  automaticallyCheckForUpdate = on;
  settings.automaticallyCheckForUpdate.set(on);
  // Sends the parameter just stored, so the service and the store are given the same flag.
  handOverUpdaterFlag(on);
}

void GeneralSettingsModel::setCloseChatPanelAfterApply(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  closeChatPanelAfterApply = on;
  settings.closeChatPanelAfterApply.set(on);
}

void GeneralSettingsModel::setTarvixVerboseLog(bool on) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  tarvixVerboseLog = on;
  settings.tarvixVerboseLog.set(on);
}

}  // namespace tarvix
