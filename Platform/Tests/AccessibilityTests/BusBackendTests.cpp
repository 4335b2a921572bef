// Reading another process's tree through the bus backend: every kind of value both ways, settable
// attributes, actions, parameterised attributes, routing to the local tree, and the error codes of
// missing elements, wrong value types, malformed replies, a publisher that never answers and one that
// dies mid-read.
#include "BusTreeTesting.h"
#include "CommonTesting/TemporaryHome.h"
#include "Helpers/PublishedTreeLayout.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using std::string;
namespace layout = published_tree;

using testing::stopPublisher;

// Runs a publisher as a separate process on a private bus, reads and changes its accessibility
// tree through an installed AXBusBackend, and compares the outcome with the layout both sides
// share. Calls go out through AXUIElement and come back as a value or an AXError, so the cases
// check which code each failure gives. Silence and death are staged by signalling the child while
// a ManualClock stands in for time. Notifications arrive on the main run loop, so a test that
// observes binds the main executor first. The last case routes chosen processes to an in-process
// tree instead.
class BusBackendTest : public ::testing::Test {
 protected:
  // Returns once the tree is on the bus. If it never gets there, a test failure is recorded but
  // the child is still returned, so the test body goes on.
  std::shared_ptr<testing::ChildProcess> start(const string& mode) {
    return testing::startPublisher(privateBus, *connection, mode);
  }

  // The order of these members matters: the bus needs the home's path, the connection needs the
  // bus, the backend needs the connection, and the installation needs the backend. They are
  // destroyed in the reverse order.
  testing::TemporaryHome home;
  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<bus::Connection> connection = privateBus.connect();
  std::shared_ptr<AXBusBackend> backend = AXBusBackend::make(connection);
  // While this is in place, AXUIElementCreateApplication() gives elements of this backend, so the
  // tests need not pass it along.
  ScopedAXBackend installed{backend};
};

// Each value makes two trips: a plain read brings it from the publisher, then the echo attribute
// takes it as a parameter and returns it. A kind that is coded wrongly in one direction shows up
// as a mismatch.
TEST_F(BusBackendTest, EveryKindOfValueCrossesTheBusBothWays) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto kinds = testing::elementIn(app, layout::kindsAttribute);
  const auto window = testing::elementIn(app, "AXFocusedWindow");

  auto values = layout::plainValueKinds();
  // These kinds hold elements, which depend on the process id of this run, so they join the fixed
  // table here. The empty list has to come back as a list of elements, not as a missing value.
  values.emplace_back("AXWindow", window);
  values.emplace_back("AXEmptyList", std::vector<AXUIElement>{});
  values.emplace_back("AXParent", app);
  for (const auto& [name, expected] : values) {
    auto read = kinds.copyAttributeValue(name);
    ASSERT_TRUE(read) << name << ": " << axErrorName(read.error());
    EXPECT_EQ(*read, expected) << name;
    auto echoed = kinds.copyParameterizedAttributeValue(layout::echoAttribute, expected);
    ASSERT_TRUE(echoed) << name << ": " << axErrorName(echoed.error());
    EXPECT_EQ(*echoed, expected) << name;
  }

  // Elements answered are this backend's: equal to the ones it makes, whichever way they came.
  auto windows = app.copyAttributeValue("AXWindows");
  ASSERT_TRUE(windows);
  EXPECT_EQ(std::get<std::vector<AXUIElement>>(*windows), std::vector<AXUIElement>{window});
  // Going down to the window and up again must give an element equal to the one made from the
  // process id, and one that carries the same backend, so it can be used for further calls.
  EXPECT_EQ(testing::elementIn(window, "AXParent"), app);
  EXPECT_EQ(testing::elementIn(window, "AXParent").backend(), backend);
}

TEST_F(BusBackendTest, SettableAttributesAndActions) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto editor = testing::elementIn(app, "AXFocusedUIElement");

  EXPECT_EQ(editor.isAttributeSettable("AXValue").value(), true);
  EXPECT_EQ(editor.isAttributeSettable("AXDescription").value(), false);
  // An unknown attribute is an error here, unlike a known one that is read-only, which answers
  // false.
  EXPECT_EQ(editor.isAttributeSettable("AXNothing").error(), AXError::attributeUnsupported);

  EXPECT_EQ(editor.setAttributeValue("AXValue", string("let b = 2\n")), AXError::success);
  EXPECT_EQ(editor.copyAttributeValue("AXValue").value(), AXAttributeValue(string("let b = 2\n")));
  // The range is location and length in the text just set: in "let b = 2\n" unit 4 is the "b", so
  // {4, 1} selects that one letter. The text must be set first.
  EXPECT_EQ(editor.setAttributeValue("AXSelectedTextRange", AXValue(CFRange{4, 1})), AXError::success);
  EXPECT_EQ(editor.copyAttributeValue("AXSelectedTextRange").value(),
            AXAttributeValue(AXValue(CFRange{4, 1})));
  // Writing a read-only attribute gives the same code as naming an unknown one, so callers who
  // need to tell them apart must ask isAttributeSettable().
  EXPECT_EQ(editor.setAttributeValue("AXDescription", string("x")), AXError::attributeUnsupported);

  auto command = testing::findElement(app, "AXTitle", layout::commands[1]);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->performAction("AXPress"), AXError::success);
  // The publisher notes the title of the last pressed command on its application element. Reading
  // it back proves that the action ran in the other process and on the right element, which the
  // success code alone does not.
  EXPECT_EQ(app.copyAttributeValue(layout::lastPressedAttribute).value(),
            AXAttributeValue(layout::commands[1]));
  EXPECT_EQ(command->performAction("AXPick"), AXError::actionUnsupported);
}

TEST_F(BusBackendTest, ParameterisedAttributesAndWrongValueTypes) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto editor = testing::elementIn(app, "AXFocusedUIElement");

  // Ranges count UTF-16 units. "let a = 1\n" takes 10 and print(" takes 7, so the emoji starts at
  // unit 17. It is 2 units long there but 4 bytes in the UTF-8 string that comes back.
  EXPECT_EQ(
      editor.copyParameterizedAttributeValue(layout::stringForRangeAttribute, AXValue(CFRange{0, 3})).value(),
      AXAttributeValue(string("let")));
  // The emoji after "let a = 1\nprint(\"" is two UTF-16 units.
  EXPECT_EQ(editor.copyParameterizedAttributeValue(layout::stringForRangeAttribute, AXValue(CFRange{17, 2}))
                .value(),
            AXAttributeValue(string("\xF0\x9F\x98\x80")));
  EXPECT_EQ(
      editor.copyParameterizedAttributeValue(layout::boundsForRangeAttribute, AXValue(CFRange{2, 3})).value(),
      AXAttributeValue(AXValue(CGRect{{14, 0}, {21, 14}})));

  // A parameter of the wrong type, an unknown parameterised attribute, elements that the publisher or
  // this backend cannot take.
  EXPECT_EQ(editor.copyParameterizedAttributeValue(layout::stringForRangeAttribute, string("0-3")).error(),
            AXError::illegalArgument);
  EXPECT_EQ(editor.copyParameterizedAttributeValue("AXLineForIndex", std::int64_t{3}).error(),
            AXError::parameterizedAttributeUnsupported);
  const auto kinds = testing::elementIn(app, layout::kindsAttribute);
  // This element belongs to the right backend but names process 1, so it is no element of the
  // publisher's tree.
  EXPECT_EQ(
      kinds.copyParameterizedAttributeValue(layout::echoAttribute, AXUIElementCreateApplication(1)).error(),
      AXError::illegalArgument);
  // The foreign application has the publisher's own process id, so its backend is the one thing
  // that sets it apart. A check of process ids alone would let it through.
  auto foreign = AXElementTree::make();
  const auto foreignApp = foreign->addApplication(publisher->pid());
  EXPECT_EQ(kinds.copyParameterizedAttributeValue(layout::echoAttribute, foreignApp).error(),
            AXError::illegalArgument);
  EXPECT_EQ(editor.setAttributeValue("AXValue", std::vector<AXUIElement>{foreignApp}),
            AXError::illegalArgument);

  // Text that is not UTF-8 cannot cross the bus.
  EXPECT_EQ(editor.copyAttributeValue("AX\xFFValue").error(), AXError::illegalArgument);
  // The byte FF occurs nowhere in valid UTF-8. The read that follows shows that the refused write
  // left the publisher's text as it was.
  EXPECT_EQ(editor.setAttributeValue("AXValue", string("let \xFF")), AXError::illegalArgument);
  EXPECT_EQ(editor.copyAttributeValue("AXValue").value(), AXAttributeValue(layout::editorText));
}

TEST_F(BusBackendTest, MissingElementsAttributesAndPublishers) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  // The process is real and publishes a tree, but the tree has no such node, so the node and not
  // the process is what is missing.
  const AXUIElement missing(backend, {publisher->pid(), 987654});
  EXPECT_EQ(missing.copyAttributeValue("AXRole").error(), AXError::invalidUIElement);
  EXPECT_EQ(missing.isAttributeSettable("AXValue").error(), AXError::invalidUIElement);
  EXPECT_EQ(missing.setAttributeValue("AXValue", string("x")), AXError::invalidUIElement);
  EXPECT_EQ(missing.performAction("AXPress"), AXError::invalidUIElement);
  // Two kinds of absence: an attribute the element does not know is attributeUnsupported, while
  // the application's parent is a known attribute with nothing in it and answers noValue.
  EXPECT_EQ(app.copyAttributeValue("AXNothing").error(), AXError::attributeUnsupported);
  EXPECT_EQ(app.copyAttributeValue("AXParent").error(), AXError::noValue);

  // A process that publishes nothing (the bus daemon), and one that left.
  EXPECT_EQ(AXUIElementCreateApplication(privateBus.daemonProcessId()).copyAttributeValue("AXRole").error(),
            AXError::invalidUIElement);
  // This comes last because the publisher is gone afterwards. An element made while it ran stays
  // usable as an object, but its calls now answer invalidUIElement.
  publisher->stop();
  EXPECT_EQ(app.copyAttributeValue("AXTitle").error(), AXError::invalidUIElement);
  EXPECT_EQ(app.performAction("AXRaise"), AXError::invalidUIElement);
}

TEST_F(BusBackendTest, MalformedRepliesAnswerFailure) {
  auto publisher = start("malformed");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  // A good answer first shows that the publisher is reachable, so the failures below come from
  // what the replies contain.
  EXPECT_EQ(app.copyAttributeValue("Fine").value(), AXAttributeValue(string("well-formed")));
  for (const char* attribute :
       {"WrongTag", "UnknownTag", "UnknownCode", "NoneAsSuccess", "ElementOfNoProcess"}) {
    EXPECT_EQ(app.copyAttributeValue(attribute).error(), AXError::failure) << attribute;
  }
  EXPECT_EQ(app.isAttributeSettable("AXValue").error(), AXError::failure);
  EXPECT_EQ(app.setAttributeValue("AXValue", true), AXError::failure);
  EXPECT_EQ(app.performAction("AXPress"), AXError::failure);
  // A method it does not have.
  EXPECT_EQ(app.copyParameterizedAttributeValue("AXStringForRange", AXValue(CFRange{0, 1})).error(),
            AXError::failure);
}

TEST_F(BusBackendTest, APublisherThatNeverAnswersIsCannotCompleteWhenTheMessagingTimeoutEnds) {
  auto publisher = start("xcode");
  auto clock = std::make_shared<ManualClock>();
  // The clock is replaced after the publisher has started. From here on, timeouts run out when the
  // test advances the clock, however long the machine takes.
  ScopedClock scopedClock(clock);
  const auto app = AXUIElementCreateApplication(publisher->pid());
  ASSERT_EQ(app.setMessagingTimeout(2.0F), AXError::success);
  // A stopped process keeps its place on the bus, so the callers meet silence rather than a
  // departure. That is why they end with cannotComplete and not invalidUIElement.
  ASSERT_TRUE(stopPublisher(publisher->pid()));

  // The calls block until they are answered or time out, so they run on other threads while this
  // one moves the clock.
  auto read = std::async(std::launch::async, [app] { return app.copyAttributeValue("AXTitle"); });
  auto readSeveral = std::async(std::launch::async, [app] {
    return app.copyMultipleAttributeValues({"AXTitle", "AXFocusedWindow"});
  });
  // Both calls must be waiting before time moves. One that began after the advance would count its
  // 2000 ms from there and still be waiting when the test expects it to be done.
  ASSERT_TRUE(clock->waitForSleepers(2));
  clock->advance(1999ms);
  // At 1999 of 2000 ms neither call may have ended. The 50 ms are real time, in which an early
  // return would show; the second check needs no wait of its own. One more millisecond ends both.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(readSeveral.wait_for(0ms), std::future_status::timeout);
  clock->advance(1ms);
  // The 10 seconds are real time and bound a hang: get() would block for good on a call that never
  // ends.
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), AXError::cannotComplete);
  ASSERT_EQ(readSeveral.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(readSeveral.get().error(), AXError::cannotComplete);

  // Once it runs again it answers; the late answer to the abandoned call goes nowhere.
  ASSERT_EQ(::kill(publisher->pid(), SIGCONT), 0);
  EXPECT_EQ(app.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("Xcode")));
}

TEST_F(BusBackendTest, APublisherThatDiesMidReadIsInvalid) {
  auto publisher = start("xcode");
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock(clock);
  const auto app = AXUIElementCreateApplication(publisher->pid());
  // Stopping it first keeps it from answering before it is killed. SIGKILL takes effect on a
  // stopped process too.
  ASSERT_TRUE(stopPublisher(publisher->pid()));

  auto read = std::async(std::launch::async, [app] { return app.copyAttributeValue("AXTitle"); });
  ASSERT_TRUE(clock->waitForSleepers(1));  // the call is on its way
  ASSERT_EQ(::kill(publisher->pid(), SIGKILL), 0);
  ASSERT_TRUE(publisher->waitForExit());
  // Answered without the clock moving: the bus tells that the publisher left.
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), AXError::invalidUIElement);
  // A call that starts after the death gets the same code as the one that was waiting when it
  // happened.
  EXPECT_EQ(app.copyAttributeValue("AXTitle").error(), AXError::invalidUIElement);
}

// Several attributes of one element cross in one round trip, each value as its own read gives it, a
// failed attribute in place (or, stopping on errors, the call's code).
TEST_F(BusBackendTest, SeveralAttributesOfOneElementCrossInOneCall) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto window = testing::elementIn(app, "AXFocusedWindow");
  const auto kinds = testing::elementIn(app, layout::kindsAttribute);
  const auto stop = kAXCopyMultipleAttributeOptionStopOnError;

  std::vector<string> everyKind = {"AXWindow", "AXEmptyList", "AXParent"};
  for (const auto& [name, value] : layout::plainValueKinds()) everyKind.push_back(name);
  // Failed attributes stand first and in the middle, so a dropped entry would shift those after
  // it. For the application, {"AXParent", "AXTitle"} must give the noValue error and then "Xcode".
  const std::vector<std::pair<AXUIElement, std::vector<string>>> reads = {
      {kinds, everyKind},
      {window, {"AXIdentifier", "AXDocument", "AXChildren", "AXNothing", "AXTitle"}},
      {app, {"AXParent", "AXTitle"}},
  };
  for (const auto& [element, attributes] : reads) {
    std::vector<AXAttributeValue> oneByOne;
    for (const auto& attribute : attributes) {
      auto value = element.copyAttributeValue(attribute);
      // A failed single read is turned into an AXValue holding its error code, which is how the
      // combined read marks it when not told to stop.
      oneByOne.push_back(value ? *value : AXAttributeValue(AXValue(value.error())));
    }
    const auto label = ::testing::PrintToString(attributes);
    auto together = element.copyMultipleAttributeValues(attributes);
    ASSERT_TRUE(together) << label << ": " << axErrorName(together.error());
    EXPECT_EQ(*together, oneByOne) << label;
  }

  struct Failing {
    AXUIElement element;
    std::vector<string> attributes;
    AXCopyMultipleAttributeOptions options;
    AXError error;
  };
  // The first two cases fail because of the stop option; without it the error would sit in the
  // list. The other four fail as a whole even with no options: a missing element, a process
  // without a tree, a name that is not UTF-8, and no names at all.
  const std::vector<Failing> failing = {
      {window, {"AXIdentifier", "AXNothing"}, stop, AXError::attributeUnsupported},
      {app, {"AXTitle", "AXParent"}, stop, AXError::noValue},
      {AXUIElement(backend, {publisher->pid(), 987654}), {"AXRole"}, 0, AXError::invalidUIElement},
      {AXUIElementCreateApplication(privateBus.daemonProcessId()), {"AXRole"}, 0, AXError::invalidUIElement},
      {window, {"AXIdentifier", "AX\xFFValue"}, 0, AXError::illegalArgument},
      {window, {}, 0, AXError::illegalArgument},
  };
  for (const auto& [element, attributes, options, error] : failing) {
    EXPECT_EQ(element.copyMultipleAttributeValues(attributes, options).error(), error)
        << ::testing::PrintToString(attributes);
  }

  // An answer that does not decode, and one with too few values.
  auto malformed = start("malformed");
  const auto odd = AXUIElementCreateApplication(malformed->pid());
  EXPECT_EQ(odd.copyMultipleAttributeValues({"Fine"}).value(),
            std::vector<AXAttributeValue>{string("well-formed")});
  // A reply that cannot be decoded fails the whole call, good values included. It is not treated
  // like an attribute that answered with an error.
  EXPECT_EQ(odd.copyMultipleAttributeValues({"Fine", "WrongTag"}).error(), AXError::failure);
  EXPECT_EQ(odd.copyMultipleAttributeValues({"Fine", "Dropped"}).error(), AXError::failure);

  publisher->stop();
  EXPECT_EQ(window.copyMultipleAttributeValues({"AXIdentifier"}).error(), AXError::invalidUIElement);
}

struct Notified {
  AXUIElement element;
  string name;
  AXNotificationInfo info;
};

// The callback keeps a reference, so the vector must outlive the observer; the tests declare it
// first. There is no lock, since callbacks run on the main run loop, on the thread that reads the
// vector.
AXObserverCallback recordingInto(std::vector<Notified>& notified) {
  return [&notified](const AXUIElement& element, const string& name, const AXNotificationInfo& info) {
    notified.push_back({element, name, info});
  };
}

TEST_F(BusBackendTest, ObserversOfAnotherProcessGetItsNotificationsAsSignals) {
  // Makes the test's thread the main one, so that runUntil() below can hand out the notifications
  // here.
  MainExecutor::shared()->bindToCurrentThread();
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto editor = testing::elementIn(app, "AXFocusedUIElement");

  std::vector<Notified> first;
  std::vector<Notified> second;
  auto firstObserver = AXObserverCreate(publisher->pid(), recordingInto(first));
  auto secondObserver = AXObserverCreate(publisher->pid(), recordingInto(second));
  ASSERT_TRUE(firstObserver);
  ASSERT_TRUE(secondObserver);
  firstObserver->runLoopSource().addToMainRunLoop();
  secondObserver->runLoopSource().addToMainRunLoop();
  // Registering on the application also covers the elements below it. The callback is given the
  // element that changed, here the editor, not the one registered.
  ASSERT_EQ(firstObserver->addNotification(app, "AXValueChanged"), AXError::success);
  EXPECT_EQ(firstObserver->addNotification(app, "AXValueChanged"), AXError::notificationAlreadyRegistered);
  EXPECT_EQ(firstObserver->addNotification(AXUIElementCreateApplication(::getpid()), "AXValueChanged"),
            AXError::illegalArgument);
  EXPECT_EQ(secondObserver->removeNotification(editor, "AXValueChanged"), AXError::notificationNotRegistered);

  ASSERT_EQ(editor.performAction(layout::postValueChangedAction), AXError::success);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return !first.empty(); }));
  // Exactly one, so the refused second registration did not lead to a second delivery.
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].element, editor);
  EXPECT_EQ(first[0].name, "AXValueChanged");
  EXPECT_EQ(first[0].info, (AXNotificationInfo{{"AXValue", layout::editorText}, {"AXUIElement", editor}}));

  // Each observer gets its own registrations only. The publisher posts to its observers in the order
  // they were made, so once the second has it the first would have had it too.
  ASSERT_EQ(secondObserver->addNotification(editor, "AXValueChanged"), AXError::success);
  ASSERT_EQ(firstObserver->removeNotification(app, "AXValueChanged"), AXError::success);
  ASSERT_EQ(editor.performAction(layout::postValueChangedAction), AXError::success);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return !second.empty(); }));
  EXPECT_EQ(first.size(), 1U);
  EXPECT_EQ(second[0].element, editor);

  // Off the run loop, nothing comes.
  secondObserver->runLoopSource().removeFromMainRunLoop();
  // The second observer is still registered but its source is off the loop. The first is
  // registered again to show when the post has come through, as its count goes from 1 to 2.
  ASSERT_EQ(firstObserver->addNotification(editor, "AXValueChanged"), AXError::success);
  ASSERT_EQ(editor.performAction(layout::postValueChangedAction), AXError::success);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return first.size() == 2; }));
  EXPECT_EQ(second.size(), 1U);

  publisher->stop();
  EXPECT_EQ(firstObserver->addNotification(app, "AXTitleChanged"), AXError::invalidUIElement);
  EXPECT_EQ(AXObserverCreate(publisher->pid(), recordingInto(first)).error(), AXError::invalidUIElement);
}

// A sink is needed to create an observer, but the test below looks at how many the publisher
// holds, not at what they receive.
class IgnoringSink final : public AXObserverSink {
 public:
  void deliver(AXElementID, std::string, AXNotificationInfo) override {}
};

TEST_F(BusBackendTest, ThePublisherEndsTheObserversOfAReaderThatLeavesOrDropsThem) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  // Asks the publisher itself, through the fixture's backend, so the count can still be read after
  // the other reader's connection is closed. A failed read gives -1, which matches none of the
  // expected counts.
  auto observers = [&app] {
    auto count = app.copyParameterizedAttributeValue(layout::observerCountAttribute, true);
    return count ? std::get<std::int64_t>(*count) : -1;
  };
  auto sink = std::make_shared<IgnoringSink>();
  auto otherReader = AXBusBackend::make(privateBus.connect());
  const AXElementID application{publisher->pid(), AXElementID::applicationNode};

  auto dropped = otherReader->createObserver(publisher->pid(), sink);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(otherReader->addNotification(*dropped, application, "AXValueChanged"), AXError::success);
  auto left = otherReader->createObserver(publisher->pid(), sink);
  ASSERT_TRUE(left);
  ASSERT_EQ(otherReader->addNotification(*left, application, "AXTitleChanged"), AXError::success);
  EXPECT_EQ(observers(), 2);

  otherReader->destroyObserver(*dropped);
  // Polled, because the publisher may still be dropping the observer when destroyObserver()
  // returns.
  EXPECT_TRUE(testing::eventually([&] { return observers() == 1; }));
  // The second observer is never destroyed by its reader. Closing the connection has to be enough
  // for the publisher to end it.
  otherReader->connection()->close();
  EXPECT_TRUE(testing::eventually([&] { return observers() == 0; }));
}

TEST_F(BusBackendTest, ThisProcessAndProcessesOfTheLocalTreeAreReadLocally) {
  MainExecutor::shared()->bindToCurrentThread();
  auto local = AXElementTree::make();
  auto routed = AXBusBackend::make(connection, local);
  // Takes the place of the fixture's backend for this test, so that the elements made below go
  // through the one that knows the local tree.
  ScopedAXBackend installedRouted(routed);
  const auto localApp = local->addApplication(::getpid(), {{"AXTitle", string("me")}});
  const auto localWindow = local->addChild(localApp, {{"AXRole", string("AXWindow")}});
  local->setSettable(localApp, "AXFocusedUIElement");
  // No publisher is started in this test, so an answer for this process id can come from the local
  // tree alone.
  local->addApplication(4242, {{"AXTitle", string("fixture")}});

  const auto me = AXUIElementCreateApplication(::getpid());
  EXPECT_EQ(me.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("me")));
  EXPECT_EQ(AXUIElementCreateApplication(4242).copyAttributeValue("AXTitle").value(),
            AXAttributeValue(string("fixture")));
  auto children = me.copyAttributeValue("AXChildren");
  ASSERT_TRUE(children);
  ASSERT_EQ(std::get<std::vector<AXUIElement>>(*children).size(), 1U);
  const auto window = std::get<std::vector<AXUIElement>>(*children)[0];
  // The tree's elements are handed out as the routing backend's own, with their ids unchanged.
  // Otherwise later calls on them would bypass the routing.
  EXPECT_EQ(window.backend(), routed);
  EXPECT_EQ(window, AXUIElement(routed, localWindow.id()));
  EXPECT_EQ(testing::elementIn(window, "AXParent"), me);

  // Elements of this backend go into the local tree as the tree's own; the tree's own elements are
  // another backend's.
  EXPECT_EQ(me.setAttributeValue("AXFocusedUIElement", window), AXError::success);
  EXPECT_EQ(testing::elementIn(me, "AXFocusedUIElement"), window);
  // It has the same id as the window accepted above; the backend it carries is what gets it
  // refused.
  EXPECT_EQ(me.setAttributeValue("AXFocusedUIElement", localWindow), AXError::illegalArgument);

  // Observers of local processes work as the tree's do.
  std::vector<string> notified;
  auto observer = AXObserverCreate(
      ::getpid(), [&](const AXUIElement& element, const string& name, const AXNotificationInfo&) {
        // The post names the tree's own element, yet the callback must receive the routing
        // backend's equal of it, as reads do.
        EXPECT_EQ(element, window);
        notified.push_back(name);
      });
  ASSERT_TRUE(observer);
  observer->runLoopSource().addToMainRunLoop();
  ASSERT_EQ(observer->addNotification(me, "AXTitleChanged"), AXError::success);
  local->post(localWindow, "AXTitleChanged");
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return !notified.empty(); }));
  EXPECT_EQ(notified, std::vector<string>{"AXTitleChanged"});
}

}  // namespace
}  // namespace tarvix
