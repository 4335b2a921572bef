// The placement of the widget, the suggestion panel, the toast panel and the chat panel.
#include "SuggestionWidget/WidgetLocation.h"

#include "AXExtension/AXExtension.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>
#include <cmath>

namespace tarvix {
namespace {

// Kept between calls: without a usable line height the widget keeps the size the last caret line
// gave it instead of jumping back to 20.
double currentWidgetSize = 20;

constexpr double panelWidth = 454;
constexpr double panelHeight = 568;
constexpr double suggestionPanelHeight = 400;
constexpr double chatWidth = 450;
constexpr double chatHeight = 650;

bool isFinite(const CGRect& rect) {
  return std::isfinite(rect.origin.x) && std::isfinite(rect.origin.y) && std::isfinite(rect.size.width) &&
         std::isfinite(rect.size.height);
}

// A caret with a non-finite value is no caret.
std::optional<CGRect> usableCaret(const std::optional<CGRect>& caret) {
  if (!caret || isFinite(*caret)) return caret;
  Logger::ui().info("Ignored caret bounds with a non-finite value");
  return std::nullopt;
}

double screenHeight(const Screen& originScreen) {
  return originScreen.frame.size.height;
}

// `editorBottom` is already a screen y, while `editor` is still in Accessibility coordinates, so
// only its x edges and its size may be used here.
CGRect chatPanelFrame(ChatPanelDefaultLocationType location, const CGRect& editor, double editorBottom) {
  switch (location) {
    case ChatPanelDefaultLocationType::xcodeOutsideLeft:
      return {{editor.minX() - chatWidth, editorBottom + 2}, {chatWidth, chatHeight}};
    case ChatPanelDefaultLocationType::xcdoeOutsideRight:
      // At least 650 high: an editor 900 high gives 900, one 400 high gives 650.
      return {{editor.maxX(), editorBottom}, {chatWidth, std::max(editor.size.height, chatHeight)}};
    case ChatPanelDefaultLocationType::xcodeInsideRight:
      break;
  }
  // A value that matches no case ends up here too. The offset is the panel width of 454, so with
  // the editor's right edge at 1400 a full-size chat runs from x 946 to 1396.
  return {{editor.maxX() - panelWidth, editorBottom + 2},
          {std::min(editor.size.width, chatWidth), std::min(editor.size.height, chatHeight)}};
}

std::optional<CGRect> boundsForRange(const AXUIElement& editor, const CFRange& range) {
  auto bounds = editor.copyParameterizedAttributeValue("AXBoundsForRange", AXValue(range));
  if (!bounds) return std::nullopt;
  auto* value = std::get_if<AXValue>(&*bounds);
  return value ? value->get<CGRect>() : std::nullopt;
}

}  // namespace

double widgetSize() {
  return currentWidgetSize;
}
void resetWidgetSizeForTesting() {
  currentWidgetSize = 20;
}

ChatPanelDefaultLocationType chatPanelDefaultLocation() {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatPanelDefaultLocationType);
}

std::optional<CGRect> caretBounds(const AXUIElement& editor) {
  auto selection = editor.copyAttributeValue("AXSelectedTextRange");
  if (!selection) return std::nullopt;
  auto* wrapped = std::get_if<AXValue>(&*selection);
  auto range = wrapped ? wrapped->get<CFRange>() : std::nullopt;
  if (!range) return std::nullopt;
  auto candidate = boundsForRange(editor, *range);
  if (!candidate) return std::nullopt;
  // Length 0 asks for the insertion point at the selection's start, {120, 40} becoming {120, 0}.
  // The bounds of a selection over several lines would otherwise give the height of them all as
  // the line height.
  auto caret = boundsForRange(editor, CFRange{range->location, 0});
  return caret ? caret : candidate;
}

WidgetLocation locationAtAnchor(double y, std::optional<double> lineHeight, std::optional<bool> alignPanelTop,
                                const CGRect& editorFrame, const Screen& originScreen,
                                const Screen& mainScreen, ChatPanelDefaultLocationType chatLocation) {
  double height = screenHeight(originScreen);
  // The flip swaps the edges: with a screen 1000 high, an editor from y 100 to 800 has its top at
  // 900 and its bottom at 200.
  double editorTop = height - editorFrame.minY();
  double editorBottom = height - editorFrame.maxY();
  if (lineHeight && *lineHeight > 0) currentWidgetSize = std::clamp(*lineHeight, 20.0, 30.0);
  double size = currentWidgetSize;
  const CGRect& main = mainScreen.frame;
  // The lower limits are applied first and the upper ones last, so the upper ones win in an editor
  // too low for both. With the editor from 200 to 900 on a main screen from 0 to 1000 and size 20,
  // y 150 becomes 202 and y 950 becomes 878.
  double widgetY =
      std::min({editorTop - size - 2, main.maxY() - 4, std::max({y, editorBottom + 2, main.minY() + 4})});
  bool alignTop = alignPanelTop ? *alignPanelTop : widgetY > main.minY() + main.size.height / 2;

  WidgetLocation location;
  location.widgetFrame = {{editorFrame.minX() + 2, widgetY}, {size, size}};
  // A hanging panel has its top a widget's size and 2 pt below `widgetY`: with 600 and size 20 it
  // runs from 10 to 578. A standing one starts at 602 and grows upwards.
  double panelY = alignTop ? widgetY - panelHeight - size - 2 : widgetY + 2;
  location.defaultPanelLocation = {{{editorFrame.maxX() - panelWidth, panelY}, {panelWidth, panelHeight}},
                                   alignTop,
                                   std::nullopt,
                                   std::nullopt};
  location.chatPanelFrame = chatPanelFrame(chatLocation, editorFrame, editorBottom);
  location.toastPanelFrame = {{editorFrame.maxX() - panelWidth, editorBottom + 2}, {panelWidth, panelHeight}};
  return location;
}

WidgetLocation caretAlignedLocation(const CGRect& editorFrame, const Screen& originScreen,
                                    const Screen& mainScreen, const std::optional<CGRect>& caretRead,
                                    ChatPanelDefaultLocationType chatLocation) {
  auto caret = usableCaret(caretRead);
  if (caret) {
    // Accessibility's `maxY` is the lower edge of the line. On a screen 1000 high, a caret from
    // 400 to 418 anchors at 582.
    return locationAtAnchor(screenHeight(originScreen) - caret->maxY(), caret->size.height, std::nullopt,
                            editorFrame, originScreen, mainScreen, chatLocation);
  }
  double editorBottom = screenHeight(originScreen) - editorFrame.maxY();
  // No line height is passed, so the widget size stays, and the panel is told to stand on its
  // bottom edge instead of deciding by the middle of the screen.
  return locationAtAnchor(editorBottom + 2, std::nullopt, false, editorFrame, originScreen, mainScreen,
                          chatLocation);
}

WidgetLocation caretAlignedLocation(const CGRect& editorFrame, const Screen& originScreen,
                                    const Screen& mainScreen, const AXUIElement& editor) {
  return caretAlignedLocation(editorFrame, originScreen, mainScreen, caretBounds(editor));
}

std::optional<PanelLocation> caretPanelLocation(const CGRect& editorFrame, const Screen& originScreen,
                                                const std::optional<CGRect>& caretRead) {
  auto caret = usableCaret(caretRead);
  if (!caret) return std::nullopt;
  // A line partly inside the editor, or just touching its edge, still counts.
  if (editorFrame.minY() > caret->maxY() || caret->minY() > editorFrame.maxY()) return std::nullopt;
  double height = screenHeight(originScreen);
  // On a screen 1000 high, a caret whose top is at 400 has it at screen y 600; the panel's top is
  // then 625 and its origin 225. A caret at x 130 in an editor starting at 50 gives an indent of
  // 55.
  return PanelLocation{{{editorFrame.minX() + 1, height - caret->minY() + 25 - suggestionPanelHeight},
                        {editorFrame.size.width, suggestionPanelHeight}},
                       true,
                       caret->minX() - editorFrame.minX() - 25,
                       caret->size.height};
}

std::optional<PanelLocation> caretPanelLocation(const CGRect& editorFrame, const Screen& originScreen,
                                                const AXUIElement& editor) {
  return caretPanelLocation(editorFrame, originScreen, caretBounds(editor));
}

std::optional<WidgetLocation> computeWidgetLocation() {
  auto inspector = XcodeInspector::shared();
  if (!inspector->latestActiveXcode().get()) return std::nullopt;
  auto editor = inspector->focusedEditor().get();
  if (!editor) return std::nullopt;
  const AXUIElement& element = editor->element();
  auto parent = ax::parent(element);
  if (!parent) return std::nullopt;
  // A handle read from an attribute has no timeout of its own; these reads run on the main thread.
  ax::setMessagingTimeout(*parent, 2);
  auto position = ax::position(*parent);
  if (!position) return std::nullopt;
  auto size = ax::size(*parent);
  if (!size) return std::nullopt;
  CGRect editorFrame{*position, *size};
  // Checked before any arithmetic, because a NaN would carry through into the frames.
  if (!isFinite(editorFrame)) {
    Logger::ui().info("Ignored an editor frame with a non-finite value");
    return std::nullopt;
  }
  auto screens = Screens::shared();
  auto origin = originScreen(screens->screens());
  if (!origin) return std::nullopt;
  auto main = screens->main();
  if (!main) return std::nullopt;
  // Leaves `suggestionPanelLocation` empty. It is filled in separately, and the other frames still
  // hold when it stays none.
  auto location = caretAlignedLocation(editorFrame, *origin, *main, element);
  location.suggestionPanelLocation = caretPanelLocation(editorFrame, *origin, element);
  return location;
}

}  // namespace tarvix
