// Elements over the in-process tree: identity, attribute kinds, parameterised and settable
// attributes, actions, failures, dead elements and messaging timeouts.
#include "Accessibility/Accessibility.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using std::string;

// Each test starts with a new tree holding one application of pid 42, installed as the backend for
// the length of the test, so that handles made by pid alone reach the same tree. The member order
// matters: the backend takes the tree, and the application is added to it, so the tree must be
// built first and is released last.
class ElementTest : public ::testing::Test {
 protected:
  std::shared_ptr<AXElementTree> tree = AXElementTree::make();
  ScopedAXBackend backend{tree};
  AXUIElement app = tree->addApplication(42, {{"AXRole", string("AXApplication")}});
};

TEST_F(ElementTest, ElementsAreEqualByIdentityNotByHandle) {
  auto window = tree->addChild(app, {{"AXRole", string("AXWindow")}});
  EXPECT_EQ(AXUIElementCreateApplication(42), app);
  // Equal elements must hash alike, or the set below would keep both handles for pid 42.
  EXPECT_EQ(std::hash<AXUIElement>{}(AXUIElementCreateApplication(42)), std::hash<AXUIElement>{}(app));
  // No application 43 was added. Making the element still works; it only compares unequal.
  EXPECT_NE(AXUIElementCreateApplication(43), app);
  EXPECT_NE(window, app);

  auto children = app.copyAttributeValue("AXChildren");
  ASSERT_TRUE(children);
  ASSERT_EQ(std::get<std::vector<AXUIElement>>(*children).size(), 1U);
  // The test sets neither AXChildren nor AXParent: the tree answers both from its structure.
  EXPECT_EQ(std::get<std::vector<AXUIElement>>(*children)[0], window);
  EXPECT_EQ(std::get<AXUIElement>(window.copyAttributeValue("AXParent").value()), app);

  // Three handles but two identities: app and the fresh handle for 42 collapse into one entry, and
  // window is the other.
  std::unordered_set<AXUIElement> set{app, AXUIElementCreateApplication(42), window};
  EXPECT_EQ(set.size(), 2U);

  // The same ids under another backend are other elements.
  auto other = AXElementTree::make();
  EXPECT_NE(other->addApplication(42), app);
}

TEST_F(ElementTest, AttributesHoldEveryKindOfValue) {
  auto child = tree->addChild(app);
  const std::vector<std::pair<string, AXAttributeValue>> values = {
      {"AXTitle", string("main.swift")},
      {"AXValue", std::int64_t{7}},
      {"AXScroll", 0.25},
      {"AXFocused", true},
      {"AXPosition", AXValue(CGPoint{10, 20})},
      {"AXSize", AXValue(CGSize{300, 200})},
      {"AXSelectedTextRange", AXValue(CFRange{5, 2})},
      {"AXFocusedUIElement", child},
      {"AXWindows", std::vector<AXUIElement>{child, child}},
  };
  // All values are written before any is read, so a write that disturbed another attribute would
  // show.
  for (const auto& [name, value] : values) tree->setAttribute(app, name, value);
  for (const auto& [name, value] : values) {
    auto read = app.copyAttributeValue(name);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*read, value) << name;
  }
  EXPECT_EQ(std::get<AXValue>(*app.copyAttributeValue("AXPosition")).type(), AXValueType::cgPoint);
  EXPECT_EQ(std::get<AXValue>(*app.copyAttributeValue("AXSelectedTextRange")).get<CFRange>(),
            (CFRange{5, 2}));
  // Asking for a type other than the wrapped one gives nullopt, not a conversion: the value holds
  // a CGSize.
  EXPECT_EQ(std::get<AXValue>(*app.copyAttributeValue("AXSize")).get<CFRange>(), std::nullopt);
}

// Three failures are kept apart: an attribute the element does not have, one it has with nothing
// to give (the root's parent), and an element that is gone.
TEST_F(ElementTest, MissingAttributesDeadElementsAndTheRootsParentFail) {
  auto child = tree->addChild(app, {{"AXTitle", string("gone soon")}});
  EXPECT_EQ(app.copyAttributeValue("AXTitle").error(), AXError::attributeUnsupported);
  EXPECT_EQ(app.copyAttributeValue("AXParent").error(), AXError::noValue);

  // The handle outlives the element it names. Its calls then fail, while the parent still answers
  // AXChildren, now with an empty list.
  tree->removeElement(child);
  EXPECT_EQ(child.copyAttributeValue("AXTitle").error(), AXError::invalidUIElement);
  EXPECT_TRUE(std::get<std::vector<AXUIElement>>(*app.copyAttributeValue("AXChildren")).empty());

  tree->removeApplication(42);
  EXPECT_EQ(app.copyAttributeValue("AXRole").error(), AXError::invalidUIElement);
  // Pid 7 was never added, and fails just as the removed application does.
  EXPECT_EQ(AXUIElementCreateApplication(7).copyAttributeValue("AXRole").error(), AXError::invalidUIElement);
}

TEST_F(ElementTest, BoundsForRangeIsAParameterisedAttribute) {
  auto editor = tree->addChild(app);
  tree->setParameterizedAttribute(editor, "AXBoundsForRange", [](const AXAttributeValue& parameter) {
    auto range = std::get<AXValue>(parameter).get<CFRange>();
    // Both returns spell out AXResult because the lambda has no declared return type, so its
    // returns must agree on one.
    if (!range) return AXResult<AXAttributeValue>(AXError::illegalArgument);
    return AXResult<AXAttributeValue>(
        AXValue(CGRect{{double(range->location) * 7, 100}, {double(range->length) * 7, 14}}));
  });
  auto bounds = editor.copyParameterizedAttributeValue("AXBoundsForRange", AXValue(CFRange{3, 2}));
  ASSERT_TRUE(bounds);
  // Location 3 and length 2 at 7 per character give x = 21 and width = 14; y = 100 and height 14
  // are fixed in the handler.
  EXPECT_EQ(std::get<AXValue>(*bounds).get<CGRect>(), (CGRect{{21, 100}, {14, 14}}));
  // A point is an AXValue too, so the handler runs as far as its range check, finds nullopt and
  // answers illegalArgument.
  EXPECT_EQ(editor.copyParameterizedAttributeValue("AXBoundsForRange", AXValue(CGPoint{})).error(),
            AXError::illegalArgument);
  EXPECT_EQ(editor.copyParameterizedAttributeValue("AXLineForIndex", std::int64_t{1}).error(),
            AXError::parameterizedAttributeUnsupported);
  // The temporary tree is gone after this statement, leaving an element of another backend. The
  // handler's range check cannot be what refuses it: std::get<AXValue> would throw on an element
  // before reaching that check.
  auto foreign = AXElementTree::make()->addApplication(42);
  EXPECT_EQ(editor.copyParameterizedAttributeValue("AXBoundsForRange", foreign).error(),
            AXError::illegalArgument);
}

// The tree's own setAttribute writes whether or not the attribute is settable; setAttributeValue
// on the element is the client's path and needs setSettable first.
TEST_F(ElementTest, OnlySettableAttributesCanBeSet) {
  tree->setAttribute(app, "AXFrontmost", false);
  EXPECT_EQ(app.isAttributeSettable("AXFrontmost").value(), false);
  EXPECT_EQ(app.setAttributeValue("AXFrontmost", true), AXError::attributeUnsupported);
  // For an attribute that does not exist the question itself fails, instead of being answered with
  // false.
  EXPECT_EQ(app.isAttributeSettable("AXNothing").error(), AXError::attributeUnsupported);

  tree->setSettable(app, "AXFrontmost");
  EXPECT_EQ(app.isAttributeSettable("AXFrontmost").value(), true);
  EXPECT_EQ(app.setAttributeValue("AXFrontmost", true), AXError::success);
  EXPECT_EQ(app.copyAttributeValue("AXFrontmost").value(), AXAttributeValue(true));
}

TEST_F(ElementTest, ActionsRunTheirHandler) {
  auto item = tree->addChild(app, {{"AXTitle", string("Accept")}});
  int presses = 0;
  // The handler captures locals by reference, which works because it runs before performAction
  // returns, as the count read straight afterwards shows.
  tree->setAction(item, "AXPress", [&] {
    ++presses;
    tree->setAttribute(item, "AXTitle", string("Accepted"));  // handlers may change the tree
    return AXError::success;
  });
  EXPECT_EQ(item.performAction("AXPress"), AXError::success);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(item.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("Accepted")));
  EXPECT_EQ(item.performAction("AXShowMenu"), AXError::actionUnsupported);
}

TEST_F(ElementTest, FailureRulesAndCallCounts) {
  tree->setAttribute(app, "AXTitle", string("Xcode"));
  // A rule matches on the fields it sets, and a field left out matches anything: this one covers a
  // single attribute of one call, the next one every call to pid 42.
  tree->failCalls({.call = AXCall::copyAttributeValue, .name = "AXTitle"}, AXError::cannotComplete);
  tree->failCalls({.pid = 42}, AXError::apiDisabled);  // later rule: the first one still wins for AXTitle
  EXPECT_EQ(app.copyAttributeValue("AXTitle").error(), AXError::cannotComplete);
  EXPECT_EQ(app.copyAttributeValue("AXRole").error(), AXError::apiDisabled);
  // AXRaise has no handler, yet the answer is not actionUnsupported: the rule decides first.
  EXPECT_EQ(app.performAction("AXRaise"), AXError::apiDisabled);

  // Failed calls are recorded as well. Of the three made so far two are copies, and one of those
  // names AXTitle.
  EXPECT_EQ(tree->callCount({.call = AXCall::copyAttributeValue}), 2U);
  EXPECT_EQ(tree->callCount({.name = "AXTitle"}), 1U);
  EXPECT_EQ(tree->calls().back().result, AXError::apiDisabled);

  tree->clearFailures();
  // Rules and records are cleared separately; without this the three earlier calls would be
  // counted below.
  tree->clearCalls();
  EXPECT_EQ(app.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("Xcode")));
  EXPECT_EQ(tree->callCount(), 1U);
}

TEST_F(ElementTest, SeveralAttributesInOneCallWithErrorsInPlaceOrStopping) {
  auto window = tree->addChild(
      app, {{"AXIdentifier", string("Xcode.WorkspaceWindow")}, {"AXDocument", string("file:///a.swift")}});
  // In a list of results an error is itself a value, an AXValue wrapping the code, so each result
  // stays at the position of its name.
  const AXAttributeValue unsupported = AXValue(AXError::attributeUnsupported);
  struct Case {
    AXUIElement element;
    std::vector<string> attributes;
    AXCopyMultipleAttributeOptions options;
    std::vector<AXAttributeValue> values;  // empty: the call fails with `error`
    AXError error = AXError::success;
  };
  const auto stop = kAXCopyMultipleAttributeOptionStopOnError;
  // The second and third rows ask for the same names: without the stop option the error sits
  // between two values, with it the call fails with that error. When several names would fail, the
  // first one gives the code, as in the noValue row. No names at all, or an element that is gone,
  // fails the whole call even with options 0.
  const std::vector<Case> cases = {
      {window,
       {"AXIdentifier", "AXDocument", "AXParent"},
       0,
       {string("Xcode.WorkspaceWindow"), string("file:///a.swift"), app}},
      {window,
       {"AXIdentifier", "AXNothing", "AXDocument"},
       0,
       {string("Xcode.WorkspaceWindow"), unsupported, string("file:///a.swift")}},
      {window, {"AXIdentifier", "AXNothing", "AXDocument"}, stop, {}, AXError::attributeUnsupported},
      {window,
       {"AXIdentifier", "AXDocument"},
       stop | 0x10,
       {string("Xcode.WorkspaceWindow"), string("file:///a.swift")}},
      {app, {"AXRole", "AXParent"}, 0, {string("AXApplication"), AXValue(AXError::noValue)}},
      {app, {"AXParent", "AXNothing"}, stop, {}, AXError::noValue},
      {AXUIElementCreateSystemWide(), {"AXRole"}, 0, {unsupported}},
      {app, {}, 0, {}, AXError::illegalArgument},
      {AXUIElementCreateApplication(7), {"AXRole"}, 0, {}, AXError::invalidUIElement},
  };
  for (const auto& [element, attributes, options, values, error] : cases) {
    const auto label = ::testing::PrintToString(attributes) + " options " + std::to_string(options);
    std::vector<AXAttributeValue> read;
    const AXError code = AXUIElementCopyMultipleAttributeValues(element, attributes, options, read);
    EXPECT_EQ(code, values.empty() ? error : AXError::success) << label;
    // `read` is new for each row, so a failing row also checks that no partial values are left in
    // it.
    EXPECT_EQ(read, values) << label;
  }

  // One call recorded under the names read; a rule about one attribute holds for it among others,
  // and a rule about the call fails it whole.
  tree->clearCalls();
  ASSERT_TRUE(window.copyMultipleAttributeValues({"AXIdentifier", "AXDocument"}));
  EXPECT_EQ(tree->callCount(), 1U);
  EXPECT_EQ(tree->callCount({.call = AXCall::copyMultipleAttributeValues, .name = "AXIdentifier,AXDocument"}),
            1U);
  // The rule speaks of the single copy, yet it applies to that attribute inside the multiple one,
  // where its error takes the value's place.
  tree->failCalls({.call = AXCall::copyAttributeValue, .name = "AXDocument"}, AXError::noValue);
  EXPECT_EQ(window.copyMultipleAttributeValues({"AXIdentifier", "AXDocument"}).value(),
            (std::vector<AXAttributeValue>{string("Xcode.WorkspaceWindow"), AXValue(AXError::noValue)}));
  // This rule names no call, and its cannotComplete ends the whole call, where the noValue above
  // replaced just one value.
  tree->failCalls({.name = "AXIdentifier"}, AXError::cannotComplete);
  EXPECT_EQ(window.copyMultipleAttributeValues({"AXIdentifier", "AXDocument"}).error(),
            AXError::cannotComplete);
  // The earlier rules must go first: the one on AXDocument would make the single copy below fail
  // with noValue.
  tree->clearFailures();
  tree->failCalls({.call = AXCall::copyMultipleAttributeValues}, AXError::apiDisabled);
  EXPECT_EQ(window.copyMultipleAttributeValues({"AXDocument"}).error(), AXError::apiDisabled);
  EXPECT_EQ(window.copyAttributeValue("AXDocument").value(), AXAttributeValue(string("file:///a.swift")));

  tree->clearFailures();
  tree->removeElement(window);
  EXPECT_EQ(window.copyMultipleAttributeValues({"AXIdentifier"}).error(), AXError::invalidUIElement);
}

TEST_F(ElementTest, MessagingTimeoutsOfTheElementTheSystemAndTheDefault) {
  // Gives the timeout recorded with the latest call, so a call has to be made before each use.
  auto timeoutOfLastCall = [&] { return tree->calls().back().timeout; };
  (void)app.copyAttributeValue("AXRole");
  EXPECT_EQ(timeoutOfLastCall(), 6s);

  EXPECT_EQ(AXUIElementCreateSystemWide().setMessagingTimeout(3), AXError::success);
  (void)app.copyAttributeValue("AXRole");
  // The application's handle has no timeout of its own, so the system-wide 3 s replaces the
  // initial 6 s.
  EXPECT_EQ(timeoutOfLastCall(), 3s);

  EXPECT_EQ(app.setMessagingTimeout(2), AXError::success);
  auto copy = app;  // copies share the handle's timeout
  (void)copy.copyAttributeValue("AXRole");
  EXPECT_EQ(timeoutOfLastCall(), 2s);

  // A handle made afresh has none of its own.
  (void)AXUIElementCreateApplication(42).copyAttributeValue("AXRole");
  EXPECT_EQ(timeoutOfLastCall(), 3s);

  // A refused value changes nothing: the handle keeps its 2 s.
  EXPECT_EQ(app.setMessagingTimeout(-1), AXError::illegalArgument);
  EXPECT_EQ(app.effectiveMessagingTimeout(), 2s);
  // Zero does not mean "no waiting": it removes the handle's own timeout, and the system-wide 3 s
  // applies again.
  EXPECT_EQ(app.setMessagingTimeout(0), AXError::success);
  EXPECT_EQ(app.effectiveMessagingTimeout(), 3s);

  // The system-wide default belongs to the backend: a fresh one starts at the platform's.
  ScopedAXBackend fresh{AXElementTree::make()};
  EXPECT_EQ(AXUIElementCreateSystemWide().effectiveMessagingTimeout(), 6s);
}

// Uses no fixture, because that would hold the tree as well; here resetting the one shared pointer
// must destroy it.
TEST(ElementLifetime, ElementsDoNotKeepTheirBackendAlive) {
  auto tree = AXElementTree::make();
  std::weak_ptr<AXElementTree> weak = tree;
  auto app = tree->addApplication(42);
  auto child = tree->addChild(app);
  // The tree now stores an element of its own, and the action captures another. If elements owned
  // their backend, both would be cycles and the weak pointer would never expire.
  tree->setAttribute(app, "AXFocusedUIElement", child);  // the tree holds its own elements
  tree->setAction(child, "AXPress", [child] { return child.setMessagingTimeout(1); });
  tree.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(app.copyAttributeValue("AXRole").error(), AXError::invalidUIElement);
  EXPECT_EQ(child.performAction("AXPress"), AXError::invalidUIElement);
  // A new tree may be allocated where the old one was, so comparing bare addresses would not keep
  // the old handle distinct.
  EXPECT_NE(AXElementTree::make()->addApplication(42), app);
}

TEST_F(ElementTest, ErrorsBridgeToTheirCategory) {
  const std::error_code code = AXError::apiDisabled;
  EXPECT_STREQ(code.category().name(), "ApplicationServices.AXError");
  EXPECT_EQ(code.value(), -25211);
  EXPECT_EQ(code.message(), "kAXErrorAPIDisabled");
  // A code without a name is shown as its number.
  EXPECT_EQ(axErrorName(static_cast<AXError>(-1)), "-1");
  EXPECT_EQ(AXErrorException(AXError::success).error(), AXError::success);
}

}  // namespace
}  // namespace tarvix
