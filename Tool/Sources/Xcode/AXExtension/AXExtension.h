// Typed access to Accessibility elements: messaging timeouts, the generic reads that throw, the
// typed properties that never do, tree searches and the depth-first traversal.
//
// Every function is a thin synchronous layer over the element's calls and blocks the calling thread
// for at most the element's messaging timeout per call; nothing is cached, nothing is logged. The
// typed properties give their fallback (empty text, 0, false, none, an empty list) on any failure;
// only `copyValue` and `copyParameterizedValue` throw.
#pragma once

#include "AXExtension/AXValueConversion.h"
#include "Accessibility/AXUIElement.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::ax {

// MARK: Messaging timeouts (results ignored)

/// Sets the default timeout of every element that has none of its own, on the system-wide element.
void setGlobalMessagingTimeout(float seconds);
void setMessagingTimeout(const AXUIElement& element, float seconds);

// MARK: Generic reads

/// The attribute `key` as a `T` (see `valueAs`). Throws AXErrorException with the call's code when
/// the call fails, and with `AXError::success` when the value is of another type.
template <class T>
T copyValue(const AXUIElement& element, std::string_view key) {
  auto value = element.copyAttributeValue(key);
  if (!value) throw AXErrorException(value.error());
  auto converted = valueAs<T>(*value);
  if (!converted) throw AXErrorException(AXError::success);
  return std::move(*converted);
}

/// The same for a parameterised attribute, such as "AXBoundsForRange" with an AXValue of a CFRange.
template <class T>
T copyParameterizedValue(const AXUIElement& element, std::string_view key,
                         const AXAttributeValue& parameters) {
  auto value = element.copyParameterizedAttributeValue(key, parameters);
  if (!value) throw AXErrorException(value.error());
  auto converted = valueAs<T>(*value);
  if (!converted) throw AXErrorException(AXError::success);
  return std::move(*converted);
}

/// `copyValue` without the throw: none on any failure.
template <class T>
std::optional<T> readValue(const AXUIElement& element, std::string_view key) {
  auto value = element.copyAttributeValue(key);
  if (!value) return std::nullopt;
  return valueAs<T>(*value);
}

// MARK: Typed properties

std::string identifier(const AXUIElement& element);                // "AXIdentifier"
std::string value(const AXUIElement& element);                     // "AXValue" as text
std::optional<std::int64_t> intValue(const AXUIElement& element);  // "AXValue" as an integer
double doubleValue(const AXUIElement& element);                    // "AXValue" as a number, else 0
std::string title(const AXUIElement& element);                     // "AXTitle"
std::string role(const AXUIElement& element);                      // "AXRole"
std::optional<std::string> document(const AXUIElement& element);   // "AXDocument"
std::string description(const AXUIElement& element);               // "AXDescription"
std::string roleDescription(const AXUIElement& element);           // "AXRoleDescription"
std::string label(const AXUIElement& element);                     // "AXLabelValue"
/// Whether "AXDescription" is "Source Editor".
bool isSourceEditor(const AXUIElement& element);

/// A half-open range of UTF-16 offsets.
struct IntRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  bool isEmpty() const { return lowerBound == upperBound; }
  std::int64_t count() const { return upperBound - lowerBound; }
  bool operator==(const IntRange&) const = default;
};

/// "AXSelectedTextRange" (a CFRange: location, length) as location ..< location + length; none when
/// it is missing, not a CFRange, or has a negative length.
std::optional<IntRange> selectedTextRange(const AXUIElement& element);

bool isFocused(const AXUIElement& element);     // "AXFocused"
bool isEnabled(const AXUIElement& element);     // "AXEnabled"
bool isHidden(const AXUIElement& element);      // "AXHidden"
bool isFullScreen(const AXUIElement& element);  // "AXFullScreen"
bool isFrontmost(const AXUIElement& element);   // "AXFrontmost"
/// Sets "AXFrontmost"; the result is ignored.
void setFrontmost(const AXUIElement& element, bool frontmost);

std::optional<CGPoint> position(const AXUIElement& element);  // "AXPosition"
std::optional<CGSize> size(const AXUIElement& element);       // "AXSize"
/// The position, then the size, read as one rectangle; none when either is missing.
std::optional<CGRect> rect(const AXUIElement& element);

std::optional<AXUIElement> focusedElement(const AXUIElement& element);     // "AXFocusedUIElement"
std::optional<AXUIElement> focusedWindow(const AXUIElement& element);      // "AXFocusedWindow"
std::optional<AXUIElement> window(const AXUIElement& element);             // "AXWindow"
std::optional<AXUIElement> topLevelElement(const AXUIElement& element);    // "AXTopLevelUIElement"
std::optional<AXUIElement> parent(const AXUIElement& element);             // "AXParent"
std::optional<AXUIElement> menuBar(const AXUIElement& element);            // "AXMenuBar"
std::optional<AXUIElement> verticalScrollBar(const AXUIElement& element);  // "AXVerticalScrollBar"

std::vector<AXUIElement> children(const AXUIElement& element);         // "AXChildren"
std::vector<AXUIElement> visibleChildren(const AXUIElement& element);  // "AXVisibleChildren"
std::vector<AXUIElement> windows(const AXUIElement& element);          // "AXWindows"
std::vector<AXUIElement> rows(const AXUIElement& element);             // "AXRows"

// MARK: Searches (no depth limit, no guard against cycles; the starting element is never a candidate)

using ElementPredicate = std::function<bool(const AXUIElement&)>;

/// What `child` compares; an absent criterion matches anything, an unreadable attribute reads as "".
struct ChildCriteria {
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> role;
};

/// The first match among the direct children in order; only when none matches, the first match in
/// each child's subtree, searched the same way, child by child.
std::optional<AXUIElement> child(const AXUIElement& element, const ChildCriteria& criteria);
/// The same order as `child`, with a predicate.
std::optional<AXUIElement> firstChild(const AXUIElement& element, const ElementPredicate& predicate);
/// Every match: the matching direct children in order, then each child's matches, child by child.
std::vector<AXUIElement> children(const AXUIElement& element, const ElementPredicate& predicate);
/// The nearest ancestor through "AXParent" for which the predicate holds.
std::optional<AXUIElement> firstParent(const AXUIElement& element, const ElementPredicate& predicate);
/// A pre-order search over "AXVisibleChildren" for the "AXIdentifier" `identifier`.
std::optional<AXUIElement> visibleChild(const AXUIElement& element, std::string_view identifier);

// MARK: Traversal

/// A traversal handler's answer.
enum class SearchNextStep {
  /// Do not visit this element's children; go on with its next sibling.
  skipDescendants,
  /// Visit this element's children, then skip its remaining siblings.
  skipSiblings,
  /// Do not visit the children and skip the remaining siblings.
  skipDescendantsAndSiblings,
  /// Visit the children, then go on with the next sibling.
  continueSearching,
  /// End the whole traversal at once.
  stopSearching,
};

using TraversalHandler = std::function<SearchNextStep(const AXUIElement& element, int depth)>;

/// Visits the element (depth 0) and its descendants through "AXChildren", depth first, steered by the
/// handler's answers: `skipSiblings` and `skipDescendantsAndSiblings` end the loop of the parent one
/// level up, `stopSearching` ends everything. Returns the starting element's report.
SearchNextStep traverse(const AXUIElement& element, const TraversalHandler& handler);

}  // namespace tarvix::ax
