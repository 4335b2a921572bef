// Typed Accessibility access over the in-process tree: the property table by value kind, the generic
// reads and their two kinds of failure, searches and the traversal.
#include "AXExtension/AXExtension.h"
#include "Accessibility/AXElementTree.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using std::string;

// Renders any property's result as text, so that one table covers properties of every type.
string show(const string& text) {
  // The quotes keep an empty string, shown as "", apart from a missing optional, which shows as
  // none without quotes.
  return "\"" + text + "\"";
}
string show(bool flag) {
  return flag ? "true" : "false";
}
// Stream formatting drops trailing zeros, so 10.0 prints as 10. The expected texts "(10, 20)" and
// "300x200" rely on that; std::to_string would print 10.000000.
string show(double number) {
  std::ostringstream out;
  out << number;
  return out.str();
}
string show(std::int64_t number) {
  return std::to_string(number);
}
string show(const CGPoint& point) {
  return "(" + show(point.x) + ", " + show(point.y) + ")";
}
string show(const CGSize& size) {
  return show(size.width) + "x" + show(size.height);
}
string show(const CGRect& rect) {
  return show(rect.origin) + " " + show(rect.size);
}
// Written half-open: a location of 5 with a length of 2 appears as 5..<7.
string show(const ax::IntRange& range) {
  return show(range.lowerBound) + "..<" + show(range.upperBound);
}
// An element is shown by its node number, so two handles to the same node give the same text. The
// cast picks the 64-bit integer overload explicitly.
string show(const AXUIElement& element) {
  return "element " + show(static_cast<std::int64_t>(element.id().node));
}
string show(const std::vector<AXUIElement>& elements) {
  string text = "[";
  // The text starts as "[", so a size above 1 means an element has already been appended and a
  // separator is due.
  for (const auto& element : elements) text += (text.size() > 1 ? ", " : "") + show(element);
  return text + "]";
}
// The overloads for the held types have to be declared above this template: for a type such as
// std::string, lookup at the point of use would not find an overload in this namespace that came
// later.
template <class T>
string show(const std::optional<T>& value) {
  return value ? show(*value) : "none";
}

using Property = std::function<string(const AXUIElement&)>;
// Erases the reader's return type: the matching show overload is chosen here at compile time, and
// what remains is a plain function from element to text. A new property type therefore needs its
// own show overload first.
template <class Read>
Property property(Read read) {
  return [read](const AXUIElement& element) { return show(read(element)); };
}

// One row of the property table. The same row is checked against a good value, a value of the
// wrong kind, a failing call and a removed element; the last three share the one fallback.
struct PropertyCase {
  string name;
  Property read;
  /// The expected text for a held value of the right kind, and its fallback.
  string expected;
  string fallback;
};

// Gives each test a fresh tree with one application. Members are built in declaration order and
// destroyed in reverse, so the tree has to come before the backend and the application that are
// made from it.
class AXExtensionTest : public ::testing::Test {
 protected:
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  AXUIElement app = tree->addApplication(42);
};

// Runs one table of properties through four states of the same element in turn: values of the
// right kind, values of the wrong kind, failing calls and removal. The order matters, since
// removal cannot be undone here.
TEST_F(AXExtensionTest, TypedPropertiesByValueKind) {
  auto element = tree->addChild(app);
  auto other = tree->addChild(app);
  // The flags are held as true and the texts are not empty, so that a value read correctly differs
  // from its fallback of false or "".
  const std::vector<std::pair<string, AXAttributeValue>> held = {
      {"AXIdentifier", string("Xcode.WorkspaceWindow")},
      {"AXTitle", string("main.swift")},
      {"AXRole", string("AXTextArea")},
      {"AXDocument", string("file:///tmp/main.swift")},
      {"AXDescription", string("Source Editor")},
      {"AXRoleDescription", string("text entry area")},
      {"AXLabelValue", string("Line 3")},
      {"AXSelectedTextRange", AXValue(CFRange{5, 2})},
      {"AXFocused", true},
      {"AXEnabled", true},
      {"AXHidden", true},
      {"AXFullScreen", true},
      {"AXFrontmost", true},
      {"AXPosition", AXValue(CGPoint{10, 20})},
      {"AXSize", AXValue(CGSize{300, 200})},
      {"AXFocusedUIElement", other},
      {"AXFocusedWindow", other},
      {"AXWindow", other},
      {"AXTopLevelUIElement", other},
      {"AXMenuBar", other},
      {"AXVerticalScrollBar", other},
      {"AXVisibleChildren", std::vector<AXUIElement>{other}},
      {"AXWindows", std::vector<AXUIElement>{other, other}},
      {"AXRows", std::vector<AXUIElement>{other}},
  };
  // The expected text for element properties comes from the node itself, so the table does not
  // depend on how the tree numbers its nodes.
  const string node = show(other);
  // The rect row has no attribute of its own above: it is put together from AXPosition and AXSize.
  // The isSourceEditor row is likewise derived from other attributes. The visibleChildren row uses
  // a lambda to make the call with the element as its single argument.
  const std::vector<PropertyCase> cases = {
      {"identifier", property(ax::identifier), "\"Xcode.WorkspaceWindow\"", "\"\""},
      {"title", property(ax::title), "\"main.swift\"", "\"\""},
      {"role", property(ax::role), "\"AXTextArea\"", "\"\""},
      {"document", property(ax::document), "\"file:///tmp/main.swift\"", "none"},
      {"description", property(ax::description), "\"Source Editor\"", "\"\""},
      {"roleDescription", property(ax::roleDescription), "\"text entry area\"", "\"\""},
      {"label", property(ax::label), "\"Line 3\"", "\"\""},
      {"isSourceEditor", property(ax::isSourceEditor), "true", "false"},
      {"selectedTextRange", property(ax::selectedTextRange), "5..<7", "none"},
      {"isFocused", property(ax::isFocused), "true", "false"},
      {"isEnabled", property(ax::isEnabled), "true", "false"},
      {"isHidden", property(ax::isHidden), "true", "false"},
      {"isFullScreen", property(ax::isFullScreen), "true", "false"},
      {"isFrontmost", property(ax::isFrontmost), "true", "false"},
      {"position", property(ax::position), "(10, 20)", "none"},
      {"size", property(ax::size), "300x200", "none"},
      {"rect", property(ax::rect), "(10, 20) 300x200", "none"},
      {"focusedElement", property(ax::focusedElement), node, "none"},
      {"focusedWindow", property(ax::focusedWindow), node, "none"},
      {"window", property(ax::window), node, "none"},
      {"topLevelElement", property(ax::topLevelElement), node, "none"},
      {"menuBar", property(ax::menuBar), node, "none"},
      {"verticalScrollBar", property(ax::verticalScrollBar), node, "none"},
      {"visibleChildren", property([](const AXUIElement& e) { return ax::visibleChildren(e); }),
       "[" + node + "]", "[]"},
      {"windows", property(ax::windows), "[" + node + ", " + node + "]", "[]"},
      {"rows", property(ax::rows), "[" + node + "]", "[]"},
  };
  for (const auto& [name, value] : held) tree->setAttribute(element, name, value);
  for (const auto& testCase : cases) {
    EXPECT_EQ(testCase.read(element), testCase.expected) << testCase.name;
  }

  // Every attribute of the wrong kind: a number where text is expected, text everywhere else.
  for (const auto& [name, value] : held) {
    // Swapping kinds by what was held guarantees a mismatch in each row: AXTitle becomes the
    // number 1, while AXFocused, AXSize and the element lists become "text".
    tree->setAttribute(element, name,
                       std::holds_alternative<string>(value) ? AXAttributeValue(std::int64_t{1})
                                                             : AXAttributeValue(string("text")));
  }
  for (const auto& testCase : cases) EXPECT_EQ(testCase.read(element), testCase.fallback) << testCase.name;

  // A failing call, and then a dead element: every property its fallback, none throws.
  for (const auto& [name, value] : held) tree->setAttribute(element, name, value);
  // The good values were put back just before, so a fallback now can come only from the failing
  // call and not from a leftover value of the wrong kind. The filter names the element and no
  // attribute, so it covers all the reads in the table.
  tree->failCalls({.element = element.id()}, AXError::cannotComplete);
  for (const auto& testCase : cases) EXPECT_EQ(testCase.read(element), testCase.fallback) << testCase.name;
  // Lifting the failure first makes the removed element the sole cause of the fallbacks that
  // follow.
  tree->clearFailures();
  tree->removeElement(element);
  for (const auto& testCase : cases) EXPECT_EQ(testCase.read(element), testCase.fallback) << testCase.name;
  EXPECT_EQ(show(ax::intValue(element)), "none");
  EXPECT_EQ(ax::doubleValue(element), 0);
  EXPECT_EQ(ax::value(element), "");
  EXPECT_EQ(show(ax::children(element)), "[]");
  EXPECT_EQ(show(ax::parent(element)), "none");
  EXPECT_EQ(show(ax::child(element, {})), "none");
  // The predicate accepts anything, so "none" shows that no candidate was offered to it; the same
  // goes for the children search below.
  EXPECT_EQ(show(ax::firstParent(element, [](const AXUIElement&) { return true; })), "none");
  EXPECT_EQ(show(ax::children(element, [](const AXUIElement&) { return true; })), "[]");
  EXPECT_EQ(show(ax::visibleChild(element, "")), "none");
  int visits = 0;
  ax::traverse(element, [&](const AXUIElement&, int) {
    ++visits;
    return ax::SearchNextStep::continueSearching;
  });
  EXPECT_EQ(visits, 1);  // the element itself; it has no readable children
}

// Reads one attribute through three accessors that convert differently. Text comes back only for a
// held string, and numbers are not turned into text.
TEST_F(AXExtensionTest, TheValueAttributeAsTextAndAsNumbers) {
  struct Case {
    AXAttributeValue held;
    string text;
    std::optional<std::int64_t> integer;
    double number;
  };
  // A double becomes an integer only when nothing is lost: 3.0 gives 3, while 0.5 gives no integer
  // but still reads as 0.5. A held true does not count as 1, and text gives no integer and a
  // number of 0.
  const std::vector<Case> cases = {
      {std::int64_t{42}, "", 42, 42}, {3.0, "", 3, 3},
      {0.5, "", std::nullopt, 0.5},   {string("let x = 1"), "let x = 1", std::nullopt, 0},
      {true, "", std::nullopt, 0},
  };
  for (const auto& testCase : cases) {
    tree->setAttribute(app, "AXValue", testCase.held);
    EXPECT_EQ(ax::value(app), testCase.text);
    EXPECT_EQ(ax::intValue(app), testCase.integer);
    EXPECT_EQ(ax::doubleValue(app), testCase.number);
  }
}

// Turns a thrown error into a value that can be compared. An exception of another type is not
// caught here and fails the test through the framework.
template <class Read>
AXError thrownCode(Read read) {
  try {
    read();
  } catch (const AXErrorException& error) {
    return error.error();
  }
  // Records a failure without stopping the test. The code returned next is one that no caller in
  // these tests expects, so the comparison at the call fails too.
  ADD_FAILURE() << "nothing thrown";
  return AXError::failure;
}

// Two kinds of failure share one exception type. A call that fails throws its own code; a call
// that works but yields another type throws AXError::success, which is how a caller tells a
// mismatch from a refusal.
TEST_F(AXExtensionTest, GenericReadsThrowTheCallsCodeOrSuccessForAnotherType) {
  tree->setAttribute(app, "AXTitle", string("Xcode"));
  EXPECT_EQ(ax::copyValue<string>(app, "AXTitle"), "Xcode");
  // Asking for the variant type itself hands back the held value whole, so no type can mismatch.
  EXPECT_EQ(ax::copyValue<AXAttributeValue>(app, "AXTitle"), AXAttributeValue(string("Xcode")));
  EXPECT_EQ(thrownCode([&] { ax::copyValue<bool>(app, "AXTitle"); }), AXError::success);
  EXPECT_EQ(thrownCode([&] { ax::copyValue<string>(app, "AXMissing"); }), AXError::attributeUnsupported);
  // The title is still held as a string; the failure set for its name wins over the value.
  tree->failCalls({.name = "AXTitle"}, AXError::apiDisabled);
  EXPECT_EQ(thrownCode([&] { ax::copyValue<string>(app, "AXTitle"); }), AXError::apiDisabled);

  // The handler echoes its parameter into the rectangle, x from the location and width from the
  // length, so the result proves that the parameter arrived. The range {4, 0} gives origin (4, 0)
  // and size 0 by 16.
  tree->setParameterizedAttribute(app, "AXBoundsForRange", [](const AXAttributeValue& parameter) {
    const auto range = std::get<AXValue>(parameter).get<CFRange>().value();
    return AXResult<AXAttributeValue>(
        AXValue(CGRect{{double(range.location), 0}, {double(range.length), 16}}));
  });
  auto bounds = ax::copyParameterizedValue<AXValue>(app, "AXBoundsForRange", AXValue(CFRange{4, 0}));
  EXPECT_EQ(bounds.get<CGRect>(), (CGRect{{4, 0}, {0, 16}}));
  // The handler answers with a rectangle, so asking for a string is a mismatch and not a failed
  // call.
  EXPECT_EQ(
      thrownCode([&] { ax::copyParameterizedValue<string>(app, "AXBoundsForRange", AXValue(CFRange{})); }),
      AXError::success);
  // No handler was set under this name, which gives a different code from the one for a missing
  // plain attribute.
  EXPECT_EQ(thrownCode([&] { ax::copyParameterizedValue<AXValue>(app, "AXRangeForLine", std::int64_t{1}); }),
            AXError::parameterizedAttributeUnsupported);
}

// A held location and length become lower and upper bounds, with upper = location + length. Input
// that cannot form a range gives no value and does not throw.
TEST_F(AXExtensionTest, SelectedTextRanges) {
  struct Case {
    AXAttributeValue held;
    std::optional<ax::IntRange> expected;
  };
  // {0, 3} gives 0..<3, and {5, 0} gives the empty range 5..<5. The largest 64-bit location plus 1
  // has no representable upper bound, so it gives none. A point and a bare number are the wrong
  // kind.
  const std::vector<Case> cases = {
      {AXValue(CFRange{5, 0}), ax::IntRange{5, 5}},
      {AXValue(CFRange{0, 3}), ax::IntRange{0, 3}},
      {AXValue(CFRange{2, -1}), std::nullopt},  // no range has a negative length
      {AXValue(CFRange{std::numeric_limits<std::int64_t>::max(), 1}), std::nullopt},
      {AXValue(CGPoint{5, 0}), std::nullopt},
      {std::int64_t{5}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    tree->setAttribute(app, "AXSelectedTextRange", testCase.held);
    EXPECT_EQ(ax::selectedTextRange(app), testCase.expected);
  }
  tree->setAttribute(app, "AXSelectedTextRange", AXValue(CFRange{5, 0}));
  // An empty selection, such as a caret, is a present value whose bounds are equal; it must not be
  // confused with having no selection attribute.
  EXPECT_TRUE(ax::selectedTextRange(app)->isEmpty());
}

// The rectangle exists only while both halves can be read. The steps cover a size not yet set,
// both present, and a position that is held but whose read fails.
TEST_F(AXExtensionTest, RectNeedsBothPositionAndSize) {
  tree->setAttribute(app, "AXPosition", AXValue(CGPoint{1, 2}));
  EXPECT_EQ(ax::rect(app), std::nullopt);
  tree->setAttribute(app, "AXSize", AXValue(CGSize{3, 4}));
  EXPECT_EQ(ax::rect(app), (CGRect{{1, 2}, {3, 4}}));
  tree->failCalls({.name = "AXPosition"}, AXError::cannotComplete);
  EXPECT_EQ(ax::rect(app), std::nullopt);
}

// A write takes effect only on an attribute marked settable. The refused write raises nothing, so
// the only sign of it is that the value stays false.
TEST_F(AXExtensionTest, FrontmostIsWritable) {
  tree->setAttribute(app, "AXFrontmost", false);
  ax::setFrontmost(app, true);  // not settable: ignored
  EXPECT_FALSE(ax::isFrontmost(app));
  tree->setSettable(app, "AXFrontmost");
  ax::setFrontmost(app, true);
  EXPECT_TRUE(ax::isFrontmost(app));
}

TEST_F(AXExtensionTest, MessagingTimeouts) {
  // The window is created after this call and the application gets no timeout of its own, so the
  // application's read shows the global value.
  ax::setGlobalMessagingTimeout(3);
  auto window = tree->addChild(app);
  // An element's own timeout takes the place of the global one for calls on that element: 2 s for
  // the window, while the application keeps 3 s.
  ax::setMessagingTimeout(window, 2);
  (void)ax::title(app);
  // The title's value does not matter; the read is made so that the tree records a call whose
  // timeout can be inspected. It has to be the latest call, since back() looks at the last one.
  EXPECT_EQ(tree->calls().back().timeout, 3s);
  (void)ax::title(window);
  EXPECT_EQ(tree->calls().back().timeout, 2s);
}

// A small tree with readable names:
//   app
//   ├── a (identifier "")
//   │   └── a1 (identifier "target", role "AXButton")
//   ├── b (identifier "target")
//   │   └── b1
//   └── c (identifier "target", role "AXButton")
class SearchTest : public AXExtensionTest {
 protected:
  // Uses the name as the element's title too, replacing any title passed in, so searches by title
  // and nameOf agree on what an element is called.
  AXUIElement add(const AXUIElement& parent, const string& name, AXAttributes attributes = {}) {
    attributes["AXTitle"] = name;
    auto element = tree->addChild(parent, std::move(attributes));
    names.emplace(element.id().node, name);
    return element;
  }
  // at() throws for a node that is neither the application nor made through add, so a stray
  // element ends the test and does not pass as "none".
  string nameOf(const std::optional<AXUIElement>& element) {
    return element ? names.at(element->id().node) : "none";
  }

  // Must stay declared before the elements below: their initializers call add, which writes into
  // this map. The application does not go through add, so its entry is seeded here under node 0.
  std::map<std::uint64_t, string> names{{0, "app"}};
  // The declaration order of these members is also the order of siblings in the tree, and the
  // expected search results depend on it.
  AXUIElement a = add(app, "a", {{"AXIdentifier", string()}});
  AXUIElement a1 = add(a, "a1", {{"AXIdentifier", string("target")}, {"AXRole", string("AXButton")}});
  AXUIElement b = add(app, "b", {{"AXIdentifier", string("target")}});
  AXUIElement b1 = add(b, "b1");
  AXUIElement c = add(app, "c", {{"AXIdentifier", string("target")}, {"AXRole", string("AXButton")}});
};

// Checks the direct children before looking deeper. Criteria that are left out do not restrict the
// match, and those that are given must all hold.
TEST_F(SearchTest, ChildPrefersADirectChildOverAnEarlierGrandchild) {
  struct Case {
    ax::ChildCriteria criteria;
    string expected;
  };
  // For "target" alone, b wins over a1 although a1 is reached earlier in pre-order. Adding the
  // role rules out b, which has none, and leaves c. The title "b1" matches no direct child, so the
  // search goes down a level.
  const std::vector<Case> cases = {
      {{}, "a"},
      {{.identifier = ""}, "a"},  // a missing or empty identifier matches ""
      {{.identifier = "target"}, "b"},
      {{.identifier = "target", .role = "AXButton"}, "c"},  // before a1, which comes first depth-first
      {{.title = "b1"}, "b1"},
      {{.identifier = "target", .title = "a1"}, "a1"},
      {{.role = "AXWindow"}, "none"},
  };
  for (const auto& testCase : cases) EXPECT_EQ(nameOf(ax::child(app, testCase.criteria)), testCase.expected);
  EXPECT_EQ(nameOf(ax::child(b1, {})), "none");  // the element itself is never a candidate
  // The title matches the starting element itself and nothing below it, so there is no result.
  EXPECT_EQ(nameOf(ax::child(a, {.title = "a"})), "none");
}

// With the attribute gone, a has to match through the fallback "". Its siblings and its child hold
// "target", and b1, which has no identifier either, comes later in the search.
TEST_F(SearchTest, AMissingIdentifierReadsAsEmpty) {
  tree->removeAttribute(a, "AXIdentifier");
  EXPECT_EQ(nameOf(ax::child(app, {.identifier = ""})), "a");
}

TEST_F(SearchTest, FirstChildChildrenAndFirstParent) {
  auto isButton = [](const AXUIElement& element) { return ax::role(element) == "AXButton"; };
  // Both a1 and c are buttons; c is found because direct children are tried before grandchildren.
  EXPECT_EQ(nameOf(ax::firstChild(app, isButton)), "c");
  std::vector<string> all;
  for (const auto& element : ax::children(app, [](const AXUIElement&) { return true; }))
    all.push_back(nameOf(element));
  // The direct children come first as a group, then their children, and the starting element is
  // not in the list.
  EXPECT_EQ(all, (std::vector<string>{"a", "b", "c", "a1", "b1"}));

  // Parents are tried from the nearest upward. An accepting predicate stops at a, the next case
  // passes a and reaches the application, and the last shows that the starting element is not
  // tested.
  EXPECT_EQ(nameOf(ax::firstParent(a1, [](const AXUIElement&) { return true; })), "a");
  EXPECT_EQ(nameOf(ax::firstParent(a1, [&](const AXUIElement& element) { return element == app; })), "app");
  EXPECT_EQ(nameOf(ax::firstParent(a1, [&](const AXUIElement& element) { return element == a1; })), "none");
}

// Follows the AXVisibleChildren lists and matches on the identifier. Unlike child, it goes down
// into a before trying b, so a1 is found although b also has the identifier "target".
TEST_F(SearchTest, VisibleChildSearchesPreOrder) {
  tree->setAttribute(app, "AXVisibleChildren", std::vector<AXUIElement>{a, b});
  tree->setAttribute(a, "AXVisibleChildren", std::vector<AXUIElement>{a1});
  EXPECT_EQ(nameOf(ax::visibleChild(app, "target")), "a1");  // under the first, before the second
  EXPECT_EQ(nameOf(ax::visibleChild(app, "nothing")), "none");
}

// Pins down which elements each answer cuts off and what the traversal returns. Visits are written
// as name@depth, with the starting element at depth 0.
TEST_F(SearchTest, TraversalStepsAndSkips) {
  using Step = ax::SearchNextStep;
  struct Case {
    string name;
    std::map<string, Step> answers;  // every other element answers continueSearching
    std::vector<string> visits;
    Step report;
  };
  // A skip acts at the level of the element that gave it: skipSiblings on a still visits a1 but
  // drops b and c, while on a1 it leaves b and c alone. Skips below the root are used up there, so
  // the report stays continueSearching; a stop travels all the way out.
  const std::vector<Case> cases = {
      {"everything", {}, {"app@0", "a@1", "a1@2", "b@1", "b1@2", "c@1"}, Step::continueSearching},
      {"stop at the start", {{"app", Step::stopSearching}}, {"app@0"}, Step::stopSearching},
      {"skip descendants and siblings of the first child",
       {{"a", Step::skipDescendantsAndSiblings}},
       {"app@0", "a@1"},
       Step::continueSearching},
      {"skip descendants",
       {{"a", Step::skipDescendants}},
       {"app@0", "a@1", "b@1", "b1@2", "c@1"},
       Step::continueSearching},
      {"skip siblings", {{"a", Step::skipSiblings}}, {"app@0", "a@1", "a1@2"}, Step::continueSearching},
      {"skip siblings only one level up",
       {{"a1", Step::skipDescendantsAndSiblings}},
       {"app@0", "a@1", "a1@2", "b@1", "b1@2", "c@1"},
       Step::continueSearching},
      {"stop deep down", {{"a1", Step::stopSearching}}, {"app@0", "a@1", "a1@2"}, Step::stopSearching},
      {"the root's own step is its report",
       {{"app", Step::skipSiblings}},
       {"app@0", "a@1", "a1@2", "b@1", "b1@2", "c@1"},
       Step::skipSiblings},
  };
  for (const auto& testCase : cases) {
    std::vector<string> visits;
    auto report = ax::traverse(app, [&](const AXUIElement& element, int depth) {
      const string name = nameOf(element);
      visits.push_back(name + "@" + std::to_string(depth));
      auto answer = testCase.answers.find(name);
      return answer == testCase.answers.end() ? Step::continueSearching : answer->second;
    });
    EXPECT_EQ(visits, testCase.visits) << testCase.name;
    EXPECT_EQ(report, testCase.report) << testCase.name;
  }
}

TEST_F(SearchTest, UnreadableChildrenCountAsNone) {
  // Both parts of the filter must match, so only b loses its children; a still leads to a1. The
  // traversal visits b itself and carries on to c.
  tree->failCalls({.name = "AXChildren", .element = b.id()}, AXError::cannotComplete);
  std::vector<string> visits;
  ax::traverse(app, [&](const AXUIElement& element, int) {
    visits.push_back(nameOf(element));
    return ax::SearchNextStep::continueSearching;
  });
  EXPECT_EQ(visits, (std::vector<string>{"app", "a", "a1", "b", "c"}));
  // The child search treats the failed read the same way, so b1 cannot be reached through it
  // either.
  EXPECT_EQ(nameOf(ax::child(app, {.title = "b1"})), "none");
}

}  // namespace
}  // namespace tarvix
