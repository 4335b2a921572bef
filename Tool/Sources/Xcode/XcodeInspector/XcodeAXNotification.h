// The typed Accessibility notifications of one running Xcode, as its instance inspector fans them
// out (`XcodeAppInstanceInspector::AXNotification` and `::AXNotificationKind`).
#pragma once

#include "Accessibility/AXUIElement.h"

#include <optional>
#include <string_view>

namespace tarvix {

enum class XcodeAXNotificationKind {
  titleChanged,
  applicationActivated,
  applicationDeactivated,
  moved,
  resized,
  mainWindowChanged,
  focusedWindowChanged,
  focusedUIElementChanged,
  windowMoved,
  windowResized,
  windowMiniaturized,
  windowDeminiaturized,
  created,
  uiElementDestroyed,
  /// Raised by the inspector itself after its completion panel changed; no Accessibility name.
  xcodeCompletionPanelChanged,
};

/// The Accessibility notification names of the first fourteen kinds, in kind order.
inline constexpr std::string_view xcodeAXNotificationNames[] = {
    "AXTitleChanged", "AXApplicationActivated", "AXApplicationDeactivated", "AXMoved",
    "AXResized",      "AXMainWindowChanged",    "AXFocusedWindowChanged",   "AXFocusedUIElementChanged",
    "AXWindowMoved",  "AXWindowResized",        "AXWindowMiniaturized",     "AXWindowDeminiaturized",
    "AXCreated",      "AXUIElementDestroyed",
};

/// The kind of an Accessibility notification name; none for any other name.
inline std::optional<XcodeAXNotificationKind> xcodeAXNotificationKind(std::string_view name) {
  for (std::size_t index = 0; index < std::size(xcodeAXNotificationNames); ++index) {
    if (xcodeAXNotificationNames[index] == name) return static_cast<XcodeAXNotificationKind>(index);
  }
  return std::nullopt;
}

struct XcodeAXNotification {
  XcodeAXNotificationKind kind;
  /// The element the notification concerns.
  AXUIElement element;

  friend bool operator==(const XcodeAXNotification&, const XcodeAXNotification&) = default;
};

}  // namespace tarvix
