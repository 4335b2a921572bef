// Where the widget's overlay windows go, computed in one pass from Xcode's focused editor, the
// caret's bounds and the screens.
//
// Accessibility reports positions from the top-left corner of the origin screen with y downwards;
// window frames are screen coordinates, from its bottom-left corner with y upwards. With H the
// origin screen's height, an Accessibility y is the screen y H − y.
//
// The geometry is pure functions of the editor frame, the caret and the screens; `caretBounds` and
// `computeWidgetLocation` read Accessibility and the installed screens. A caret or editor frame with
// a non-finite value is treated as unreadable (with a log line), so no frame is ever NaN. Main
// thread only, as is `widgetSize`.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "AppKitWindows/Screen.h"
#include "Preferences/SettingEnumerations.h"

#include <optional>

namespace tarvix {

struct PanelLocation {
  CGRect frame;
  /// Whether the panel hangs from its top edge (true) or stands on its bottom edge.
  bool alignPanelTop = false;
  /// Where the suggestion's first line starts inside the panel.
  std::optional<double> firstLineIndent;
  /// The caret line's height.
  std::optional<double> lineHeight;
  bool operator==(const PanelLocation&) const = default;
};

struct WidgetLocation {
  using PanelLocation = tarvix::PanelLocation;

  CGRect widgetFrame;
  CGRect chatPanelFrame;
  CGRect toastPanelFrame;
  /// The suggestion panel anchored to the widget, at the editor's right edge; not applied by the
  /// controller.
  PanelLocation defaultPanelLocation;
  /// The suggestion panel at the caret line; none when the caret cannot be read or lies outside the
  /// editor's visible height.
  std::optional<PanelLocation> suggestionPanelLocation;
  bool operator==(const WidgetLocation&) const = default;
};

/// The side of the square widget window; starts at 20 and follows the caret line's height, clamped
/// to 20...30.
double widgetSize();
void resetWidgetSizeForTesting();

/// The chat panel's place as the setting "ChatPanelDefaultLocation" says (a name of no case reads as
/// `xcodeInsideRight`).
ChatPanelDefaultLocationType chatPanelDefaultLocation();

/// The bounds of the caret (the selection's start) in Accessibility coordinates: "AXBoundsForRange"
/// of the selection with its length set to 0, else of the whole selection; none when the selection
/// or both bounds cannot be read.
std::optional<CGRect> caretBounds(const AXUIElement& editor);

/// Everything from the inspector, the editor's parent and the screens; none when one of them is missing.
std::optional<WidgetLocation> computeWidgetLocation();

/// The frames anchored at the screen y `y` (the caret line's bottom, or just above the editor's
/// bottom); `suggestionPanelLocation` stays none.
WidgetLocation locationAtAnchor(double y, std::optional<double> lineHeight, std::optional<bool> alignPanelTop,
                                const CGRect& editorFrame, const Screen& originScreen,
                                const Screen& mainScreen,
                                ChatPanelDefaultLocationType chatLocation = chatPanelDefaultLocation());

/// Anchored at the caret line when there is a caret, else just above the editor's bottom.
WidgetLocation caretAlignedLocation(const CGRect& editorFrame, const Screen& originScreen,
                                    const Screen& mainScreen, const std::optional<CGRect>& caret,
                                    ChatPanelDefaultLocationType chatLocation = chatPanelDefaultLocation());
WidgetLocation caretAlignedLocation(const CGRect& editorFrame, const Screen& originScreen,
                                    const Screen& mainScreen, const AXUIElement& editor);

/// The suggestion panel across the editor's width, its top 25 pt above the caret line's top.
std::optional<PanelLocation> caretPanelLocation(const CGRect& editorFrame, const Screen& originScreen,
                                                const std::optional<CGRect>& caret);
std::optional<PanelLocation> caretPanelLocation(const CGRect& editorFrame, const Screen& originScreen,
                                                const AXUIElement& editor);

}  // namespace tarvix
