// What the tree publisher (AXTreePublisher) lays out, shared with the tests and the benchmark that
// read it from another process.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "Accessibility/AXValue.h"

#include <string>
#include <utility>
#include <vector>

namespace tarvix::published_tree {

inline const std::string workspacePath = "/nowhere/Sample App/Sample.xcodeproj";
inline const std::string documentPath = "/nowhere/Sample App/Sample/main.swift";
inline const std::string editorText = "let a = 1\nprint(\"\xF0\x9F\x98\x80\", a)\n";
inline constexpr CFRange editorSelection{9, 0};
inline const std::string extensionName = "Tarvix";
inline const std::vector<std::string> commands = {"\xE8\x8E\xB7\xE5\x8F\x96\xE6\x8E\xA8\xE8\x8D\x90",
                                                  "\xE9\x87\x87\xE7\xBA\xB3\xE6\x8E\xA8\xE8\x8D\x90"};

/// Set on the application element by a command's "AXPress": the command's title.
inline const std::string lastPressedAttribute = "LastPressedCommand";
/// On the application element: the element that holds a value of every kind.
inline const std::string kindsAttribute = "ValueKinds";
/// The kinds element's attributes that hold no element, one of every other kind; besides them it
/// holds "AXWindow" (the focused window) and "AXEmptyList" (no elements).
inline std::vector<std::pair<std::string, AXAttributeValue>> plainValueKinds() {
  return {
      {"AXTitle", std::string("\xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80")},
      {"AXValue", std::int64_t{-7}},
      {"AXScroll", 0.25},
      {"AXFocused", true},
      {"AXPosition", AXValue(CGPoint{10.5, -20})},
      {"AXSize", AXValue(CGSize{300, 200})},
      {"AXFrame", AXValue(CGRect{{1, 2}, {3, 4}})},
      {"AXSelectedTextRange", AXValue(CFRange{5, 2})},
      {"AXError", AXValue(AXError::noValue)},
  };
}
/// Of the kinds element: answers its parameter, whatever it is.
inline const std::string echoAttribute = "Echo";
/// Of the source editor: the "AXValue" between a CFRange's UTF-16 bounds; `illegalArgument` for
/// anything but a range.
inline const std::string stringForRangeAttribute = "AXStringForRange";
inline const std::string boundsForRangeAttribute = "AXBoundsForRange";
/// Of the source editor: posts "AXValueChanged" on it, with its text as "AXValue" and itself as
/// "AXUIElement" in the information.
inline const std::string postValueChangedAction = "PostValueChanged";
/// Of the source editor: an edit (the text gets `editedSuffix` at its end, and "AXValueChanged" is
/// posted) and its undo (the text before the last edit comes back).
inline const std::string editAction = "TestEdit";
inline const std::string undoAction = "TestUndo";
inline const std::string editedSuffix = "let b = 2\n";
/// Of the application element, with any parameter: how many observers the publisher's tree has.
inline const std::string observerCountAttribute = "ObserverCount";
/// Each character is this wide and a line this high in "AXBoundsForRange".
inline constexpr double characterWidth = 7;
inline constexpr double lineHeight = 14;

/// The benchmark's bare round trip: the same call shape answered with the same text, without the
/// tree.
inline const std::string benchPath = "/com/orvan/tarvix/bench/BareTree";
inline const std::string benchInterface = "com.orvan.tarvix.bench.BareTree";
inline const std::string benchMethod = "Copy";

/// What the misbehaving direct publisher ("malformed-direct") answers for a copy of each attribute:
/// "Fine" a well-formed text, the others a reply that breaks the link's rules.
inline const std::vector<std::string> malformedDirectCopies = {
    "UnknownTag",    "UnknownCode",      "NoneAsSuccess", "ElementOfNoProcess", "NotUTF8", "Truncated",
    "TrailingBytes", "UnchangedUnasked", "BadFlag",       "TwoFrames"};
/// A copy of this attribute is answered with a frame longer than the link allows.
inline const std::string tooLongAttribute = "TooLong";
/// A copy of this attribute ends the link without an answer.
inline const std::string hangUpAttribute = "HangUp";

}  // namespace tarvix::published_tree
