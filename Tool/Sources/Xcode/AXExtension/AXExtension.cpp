// Typed properties, searches and the traversal over Accessibility elements.
#include "AXExtension/AXExtension.h"

#include <limits>

namespace tarvix::ax {

namespace {

// An unreadable attribute, a value of another type and a text that is really empty all come back
// as "", so callers cannot tell them apart.
std::string text(const AXUIElement& element, std::string_view key) {
  return readValue<std::string>(element, key).value_or(std::string());
}

bool flag(const AXUIElement& element, std::string_view key) {
  return readValue<bool>(element, key).value_or(false);
}

std::optional<AXUIElement> element(const AXUIElement& from, std::string_view key) {
  return readValue<AXUIElement>(from, key);
}

std::vector<AXUIElement> elements(const AXUIElement& from, std::string_view key) {
  return readValue<std::vector<AXUIElement>>(from, key).value_or(std::vector<AXUIElement>());
}

// Two steps can give none: the attribute may not hold an AXValue, or the AXValue may hold another
// structure than the one asked for.
template <class Structure>
std::optional<Structure> structure(const AXUIElement& element, std::string_view key) {
  auto wrapped = readValue<AXValue>(element, key);
  if (!wrapped) return std::nullopt;
  return wrapped->get<Structure>();
}

// A criterion that is set costs one blocking read and an absent one costs none; the first mismatch
// returns before the later reads. A criterion of "" also accepts an element whose attribute cannot
// be read.
bool matches(const AXUIElement& element, const ChildCriteria& criteria) {
  if (criteria.identifier && identifier(element) != *criteria.identifier) return false;
  if (criteria.title && title(element) != *criteria.title) return false;
  if (criteria.role && role(element) != *criteria.role) return false;
  return true;
}

// Appends to `found` and never clears it, so one vector serves the whole recursion. If A and B are
// the direct children, A1 is below A and all three match, the order is A, B, A1. A match does not
// stop the descent into its own children.
void collectChildren(const AXUIElement& element, const ElementPredicate& predicate,
                     std::vector<AXUIElement>& found) {
  // Read once for both loops: a second read would cost another blocking call and could return a
  // different list.
  const auto direct = children(element);
  for (const auto& child : direct) {
    if (predicate(child)) found.push_back(child);
  }
  for (const auto& child : direct) collectChildren(child, predicate, found);
}

// The result is a report for the loop of the parent, not simply the handler's answer: each answer
// is first reduced to what still matters one level up.
SearchNextStep visit(const AXUIElement& element, int depth, const TraversalHandler& handler) {
  const auto step = handler(element, depth);
  switch (step) {
    case SearchNextStep::stopSearching:
      return SearchNextStep::stopSearching;
    // Leaving out the children is settled here, so the parent is told to go on with the next
    // sibling.
    case SearchNextStep::skipDescendants:
      return SearchNextStep::continueSearching;
    // The children are already left out by returning here; only the sibling half of the answer is
    // left to report.
    case SearchNextStep::skipDescendantsAndSiblings:
      return SearchNextStep::skipSiblings;
    // Both answers visit the children. They differ only in `step`, which is returned after the
    // loop, so `skipSiblings` reaches the parent once this subtree is done.
    case SearchNextStep::continueSearching:
    case SearchNextStep::skipSiblings:
      break;
  }
  for (const auto& child : children(element)) {
    const auto report = visit(child, depth + 1, handler);
    if (report == SearchNextStep::stopSearching) return SearchNextStep::stopSearching;
    // Ends this element's loop and goes no further up. If the second of three children answers
    // `skipSiblings`, its own subtree is visited, the third child is not, and this element still
    // reports its own `step`.
    if (report == SearchNextStep::skipSiblings) break;
  }
  return step;
}

}  // namespace

void setGlobalMessagingTimeout(float seconds) {
  (void)AXUIElementCreateSystemWide().setMessagingTimeout(seconds);
}

void setMessagingTimeout(const AXUIElement& element, float seconds) {
  (void)element.setMessagingTimeout(seconds);
}

std::string identifier(const AXUIElement& element) {
  return text(element, "AXIdentifier");
}
// Only a text value converts, so an element whose "AXValue" is a number gives "" here; `intValue`
// and `doubleValue` read those.
std::string value(const AXUIElement& element) {
  return text(element, "AXValue");
}
// A double converts when it is integral: 3.0 gives 3, while 3.5 gives none.
std::optional<std::int64_t> intValue(const AXUIElement& element) {
  return readValue<std::int64_t>(element, "AXValue");
}
// An integer value is widened to a double. A result of 0 may be the real value or a failed read.
double doubleValue(const AXUIElement& element) {
  return readValue<double>(element, "AXValue").value_or(0);
}
std::string title(const AXUIElement& element) {
  return text(element, "AXTitle");
}
std::string role(const AXUIElement& element) {
  return text(element, "AXRole");
}
std::optional<std::string> document(const AXUIElement& element) {
  return readValue<std::string>(element, "AXDocument");
}
std::string description(const AXUIElement& element) {
  return text(element, "AXDescription");
}
std::string roleDescription(const AXUIElement& element) {
  return text(element, "AXRoleDescription");
}
std::string label(const AXUIElement& element) {
  return text(element, "AXLabelValue");
}
bool isSourceEditor(const AXUIElement& element) {
  return description(element) == "Source Editor";
}

std::optional<IntRange> selectedTextRange(const AXUIElement& element) {
  auto range = structure<CFRange>(element, "AXSelectedTextRange");
  // A negative length, or an end past the integers, makes no range.
  if (!range || range->length < 0 ||
      range->location > std::numeric_limits<std::int64_t>::max() - range->length) {
    return std::nullopt;
  }
  // Location 10 with length 5 gives 10 ..< 15, and length 0 gives an empty range at the location.
  // The check above compares by subtraction, so this sum cannot overflow.
  return IntRange{range->location, range->location + range->length};
}

bool isFocused(const AXUIElement& element) {
  return flag(element, "AXFocused");
}
// As with the other flags, false also covers a failed read, so it does not prove that the element
// is disabled.
bool isEnabled(const AXUIElement& element) {
  return flag(element, "AXEnabled");
}
bool isHidden(const AXUIElement& element) {
  return flag(element, "AXHidden");
}
bool isFullScreen(const AXUIElement& element) {
  return flag(element, "AXFullScreen");
}
bool isFrontmost(const AXUIElement& element) {
  return flag(element, "AXFrontmost");
}
void setFrontmost(const AXUIElement& element, bool frontmost) {
  (void)element.setAttributeValue("AXFrontmost", frontmost);
}

std::optional<CGPoint> position(const AXUIElement& element) {
  return structure<CGPoint>(element, "AXPosition");
}
std::optional<CGSize> size(const AXUIElement& element) {
  return structure<CGSize>(element, "AXSize");
}

// Position and size come from two separate calls, so an element that moves or resizes in between
// can give a rectangle mixing both states. Without a position the second call is not made.
std::optional<CGRect> rect(const AXUIElement& element) {
  auto origin = position(element);
  if (!origin) return std::nullopt;
  auto extent = size(element);
  if (!extent) return std::nullopt;
  return CGRect{*origin, *extent};
}

std::optional<AXUIElement> focusedElement(const AXUIElement& from) {
  // The parameter is named `from` because one named `element` would hide the helper called here.
  return element(from, "AXFocusedUIElement");
}
std::optional<AXUIElement> focusedWindow(const AXUIElement& from) {
  return element(from, "AXFocusedWindow");
}
std::optional<AXUIElement> window(const AXUIElement& from) {
  return element(from, "AXWindow");
}
std::optional<AXUIElement> topLevelElement(const AXUIElement& from) {
  return element(from, "AXTopLevelUIElement");
}
std::optional<AXUIElement> parent(const AXUIElement& from) {
  return element(from, "AXParent");
}
std::optional<AXUIElement> menuBar(const AXUIElement& from) {
  return element(from, "AXMenuBar");
}
std::optional<AXUIElement> verticalScrollBar(const AXUIElement& from) {
  return element(from, "AXVerticalScrollBar");
}

// A failed read looks the same as having no children, so the searches and the traversal treat such
// an element as a leaf.
std::vector<AXUIElement> children(const AXUIElement& from) {
  return elements(from, "AXChildren");
}
std::vector<AXUIElement> visibleChildren(const AXUIElement& from) {
  return elements(from, "AXVisibleChildren");
}
std::vector<AXUIElement> windows(const AXUIElement& from) {
  return elements(from, "AXWindows");
}
std::vector<AXUIElement> rows(const AXUIElement& from) {
  return elements(from, "AXRows");
}

std::optional<AXUIElement> child(const AXUIElement& element, const ChildCriteria& criteria) {
  // Capturing the criteria by reference is enough, since the search finishes before this call
  // returns.
  return firstChild(element,
                    [&criteria](const AXUIElement& candidate) { return matches(candidate, criteria); });
}

// Not strictly breadth first: with children A and B, a match three levels down inside A is found
// before a match directly under B, because A's subtree is finished first.
std::optional<AXUIElement> firstChild(const AXUIElement& element, const ElementPredicate& predicate) {
  const auto direct = children(element);
  for (const auto& child : direct) {
    if (predicate(child)) return child;
  }
  for (const auto& child : direct) {
    if (auto found = firstChild(child, predicate)) return found;
  }
  return std::nullopt;
}

std::vector<AXUIElement> children(const AXUIElement& element, const ElementPredicate& predicate) {
  std::vector<AXUIElement> found;
  collectChildren(element, predicate, found);
  return found;
}

std::optional<AXUIElement> firstParent(const AXUIElement& element, const ElementPredicate& predicate) {
  // The climb starts at the parent, so `element` itself is not tested, and it ends at the first
  // "AXParent" that cannot be read.
  for (auto ancestor = parent(element); ancestor; ancestor = parent(*ancestor)) {
    if (predicate(*ancestor)) return ancestor;
  }
  return std::nullopt;
}

std::optional<AXUIElement> visibleChild(const AXUIElement& element, std::string_view identifier) {
  for (const auto& child : visibleChildren(element)) {
    // The parameter hides the function of the same name, hence the `ax::`. Each child's subtree is
    // searched before its next sibling, unlike in `firstChild`.
    if (ax::identifier(child) == identifier) return child;
    if (auto found = visibleChild(child, identifier)) return found;
  }
  return std::nullopt;
}

// The result is the reduced report: a handler answering `skipDescendants` for the starting element
// makes this return `continueSearching`.
SearchNextStep traverse(const AXUIElement& element, const TraversalHandler& handler) {
  return visit(element, 0, handler);
}

}  // namespace tarvix::ax
