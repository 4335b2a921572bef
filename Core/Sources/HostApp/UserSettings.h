// The settings tab without its view: `UserSettings`, live bindings to eleven settings of the app
// group's suite, and `GeneralSettingsModel`, the form's working copies with what each control's change
// stores. Every change is stored before its handler returns; the delay and the real-time switch then
// refresh the telemetry record, and the automatic-update switch is handed to the service over XPC.
// All of it runs on the main executor; each hand-over is a task of its own that nobody awaits.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Preferences/AppStorage.h"

#include <functional>
#include <string>

namespace tarvix {

class UserSettings {
 public:
  using Keys = UserDefaultPreferenceKeys;
  AppStorage<bool> realtimeSuggestionToggle{&Keys::realtimeSuggestionToggle};
  /// Seconds.
  AppStorage<double> realtimeSuggestionDebounce{&Keys::realtimeSuggestionDebounce};
  AppStorage<bool> enableWidgetMenuPopover{&Keys::enableWidgetMenuPopover};
  AppStorage<bool> automaticallyCheckForUpdate{&Keys::automaticallyCheckForUpdate};
  AppStorage<bool> suggestionEnabledNeighborSnippets{&Keys::suggestionEnabledNeighborSnippets};
  AppStorage<ChatPanelDefaultLocationType> chatPanelDefaultLocationType{&Keys::chatPanelDefaultLocationType};
  AppStorage<bool> chatPanelAlwaysFloatOnTop{&Keys::chatPanelAlwaysFloatOnTop};
  AppStorage<std::int64_t> chatMaxMessageCount{&Keys::chatMaxMessageCount};
  AppStorage<bool> closeChatPanelAfterApply{&Keys::closeChatPanelAfterApply};
  AppStorage<bool> tarvixVerboseLog{&Keys::tarvixVerboseLog};
  AppStorage<bool> acceptSuggestionWithAccessibilityAPI{&Keys::acceptSuggestionWithAccessibilityAPI};
};

/// What the form's changes reach beyond the store. `live()` is the host app's.
struct GeneralSettingsActions {
  /// `Tracker::shared().updateTarvixConfigInfo()`.
  std::function<void()> refreshTelemetry;
  /// Sends the automatic-update flag to the service; every failure is dropped.
  std::function<Task<void>(bool)> setUpdaterAuto;

  static GeneralSettingsActions live();
};

/// The picker options, in their order.
struct ChatPanelLocationOption {
  const char* title;
  ChatPanelDefaultLocationType value;
};
inline constexpr ChatPanelLocationOption kChatPanelLocationOptions[] = {
    {"编辑区内部右侧", ChatPanelDefaultLocationType::xcodeInsideRight},
    {"编辑区外部左侧", ChatPanelDefaultLocationType::xcodeOutsideLeft},
    {"编辑区外部右侧", ChatPanelDefaultLocationType::xcdoeOutsideRight},
};
struct MessageCountOption {
  const char* title;
  std::int64_t value;
};
inline constexpr MessageCountOption kMessageCountOptions[] = {
    {"No Limit", 0},   {"4 Messages", 4},   {"6 Messages", 6},
    {"8 Messages", 8}, {"10 Messages", 10}, {"12 Messages", 12},
};

class GeneralSettingsModel {
 public:
  static constexpr int kDebounceMinimum = 100;
  static constexpr int kDebounceMaximum = 1000;
  static constexpr int kDebounceStep = 50;

  explicit GeneralSettingsModel(GeneralSettingsActions actions = GeneralSettingsActions::live());

  UserSettings settings;

  // Working copies; the delay in milliseconds.
  bool realtimeSuggestionToggle = true;
  double realtimeSuggestionDebounce = 200;
  bool enableWidgetMenuPopover = true;
  bool automaticallyCheckForUpdate = true;
  bool suggestionEnabledNeighborSnippets = true;
  bool closeChatPanelAfterApply = true;
  bool acceptSuggestionWithAccessibilityAPI = false;
  bool tarvixVerboseLog = false;

  static bool showsAutomaticUpdateSwitch();
  static bool showsVerboseLog();
  /// "(当前" N "ms)", N the delay's whole part.
  std::string debounceLabel() const;

  /// The form came on screen: the working copies are loaded and the update flag is handed over.
  void appear();

  void setRealtimeSuggestionDebounce(double milliseconds);
  void setRealtimeSuggestionToggle(bool on);
  void setSuggestionEnabledNeighborSnippets(bool on);
  void setEnableWidgetMenuPopover(bool on);
  void setAcceptSuggestionWithAccessibilityAPI(bool on);
  void setAutomaticallyCheckForUpdate(bool on);
  void setCloseChatPanelAfterApply(bool on);
  void setTarvixVerboseLog(bool on);

 private:
  void handOverUpdaterFlag(bool value);
  GeneralSettingsActions actions_;
};

}  // namespace tarvix
