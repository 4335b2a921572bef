// The direct link between a reader and a publisher: answers that break the link's rules, a peer whose
// socket credentials are not the owner's the bus names, a reader of another user, and the editor's
// text read "unless still version v" after every kind of change. (The cases a well-behaved publisher
// shows, its missing elements, its silence and its death, are BusBackendTests', whose publisher
// offers the link.)
#include "Accessibility/AXDirectProtocol.h"
#include "BusTreeTesting.h"
#include "CommonTesting/TemporaryHome.h"
#include "Helpers/PublishedTreeLayout.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>

namespace tarvix {
namespace {

using std::string;
namespace layout = published_tree;
namespace direct = ax_direct_protocol;

class DirectLinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::ChildProcess> start(const string& mode, std::vector<string> arguments = {}) {
    return testing::startPublisher(privateBus, *connection, mode, std::move(arguments));
  }

  /// The address a publisher names for its link.
  string linkAddressOf(pid_t pid) {
    bus::PendingCall asking = connection->startCall({ax_bus_protocol::nameFor(pid),
                                                     ax_bus_protocol::objectPath,
                                                     ax_bus_protocol::interfaceName,
                                                     direct::linkMethod,
                                                     {}},
                                                    bus::Timeout::after(std::chrono::seconds(5)));
    return std::get<0>(bus::unpack<string>(asking.wait()));
  }

  testing::TemporaryHome home;
  testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<bus::Connection> connection = privateBus.connect();
  std::shared_ptr<AXBusBackend> backend = AXBusBackend::make(connection);
  ScopedAXBackend installed{backend};
};

TEST_F(DirectLinkTest, AnswersThatBreakTheLinksRulesAreFailures) {
  auto publisher = start("malformed-direct");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  EXPECT_EQ(app.copyAttributeValue("Fine").value(), AXAttributeValue(string("well-formed")));
  for (const auto& attribute : layout::malformedDirectCopies)
    EXPECT_EQ(app.copyAttributeValue(attribute).error(), AXError::failure) << attribute;
  // The editor's text is asked for with its version once one is known; an "unchanged" it never asked
  // for is malformed too.
  EXPECT_EQ(app.copyAttributeValue("AXValue").value(), AXAttributeValue(string("well-formed")));

  EXPECT_EQ(app.isAttributeSettable("AXValue").error(), AXError::failure);
  EXPECT_EQ(app.setAttributeValue("AXValue", true), AXError::failure);
  EXPECT_EQ(app.performAction("AXPress"), AXError::failure);
  EXPECT_EQ(app.copyMultipleAttributeValues({"Fine"}).value(),
            std::vector<AXAttributeValue>{string("well-formed")});
  EXPECT_EQ(app.copyMultipleAttributeValues({"Fine", "Dropped"}).error(), AXError::failure);

  // A frame longer than the link allows ends the link; one that ends without an answer means the
  // publisher left. Either way the next call connects afresh.
  EXPECT_EQ(app.copyAttributeValue(layout::tooLongAttribute).error(), AXError::failure);
  EXPECT_EQ(app.copyAttributeValue("Fine").value(), AXAttributeValue(string("well-formed")));
  EXPECT_EQ(app.copyAttributeValue(layout::hangUpAttribute).error(), AXError::invalidUIElement);
  EXPECT_EQ(app.copyAttributeValue("Fine").value(), AXAttributeValue(string("well-formed")));
}

TEST_F(DirectLinkTest, ALinkThatLeadsToAnotherProcessThanTheBusNamesIsRefused) {
  auto publisher = start("xcode");
  auto impostor = start("impostor", {linkAddressOf(publisher->pid())});
  const auto stolen = AXUIElementCreateApplication(impostor->pid());
  EXPECT_EQ(stolen.copyAttributeValue("AXTitle").error(), AXError::failure);
  EXPECT_EQ(stolen.performAction("AXRaise"), AXError::failure);
  EXPECT_EQ(stolen.copyMultipleAttributeValues({"AXTitle"}).error(), AXError::failure);
  // The process the link belongs to is still read through it.
  EXPECT_EQ(AXUIElementCreateApplication(publisher->pid()).copyAttributeValue("AXTitle").value(),
            AXAttributeValue(string("Xcode")));

  // An address that is no abstract socket name of a publisher is refused before any connect.
  auto odd = start("impostor", {"../../etc/passwd"});
  EXPECT_EQ(AXUIElementCreateApplication(odd->pid()).copyAttributeValue("AXTitle").error(), AXError::failure);
}

// Connects to `address` as the user `uid` (in a child process) and answers the code of the hello.
int helloCodeAs(const string& address, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(uid, uid, uid) != 0) ::_exit(100);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path + 1, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::connect(socket, reinterpret_cast<sockaddr*>(&to), length) != 0) ::_exit(101);
    direct::FrameWriter hello;
    hello.u8(static_cast<std::uint8_t>(direct::Request::hello));
    hello.text(":1.999");
    string reply;
    if (!direct::writeFrame(socket, std::move(hello).finish()) ||
        direct::readFrame(socket, reply) != direct::FrameRead::frame)
      ::_exit(102);
    direct::FrameReader in(reply);
    ::_exit(in.i32() == rawValue(AXError::apiDisabled) ? 0 : 103);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DirectLinkTest, APublisherRefusesAReaderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to connect as another user";
  auto publisher = start("xcode");
  EXPECT_EQ(helloCodeAs(linkAddressOf(publisher->pid()), 65534), 0);
  EXPECT_EQ(AXUIElementCreateApplication(publisher->pid()).copyAttributeValue("AXTitle").value(),
            AXAttributeValue(string("Xcode")));
}

// Counts what it is handed, from any thread.
class CountingSink final : public AXObserverSink {
 public:
  void deliver(AXElementID, std::string, AXNotificationInfo) override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

// The same failures as over the bus, once the link is there: a publisher that stops answering is
// `cannotComplete` when the messaging timeout ends (on the manual clock), and one that dies while a
// call waits is `invalidUIElement` at once.
TEST_F(DirectLinkTest, ACallOnAnEstablishedLinkTimesOutAndSeesItsPublisherDie) {
  using namespace std::chrono_literals;
  auto publisher = start("xcode");
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock(clock);
  const auto app = AXUIElementCreateApplication(publisher->pid());
  ASSERT_EQ(app.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("Xcode")));
  ASSERT_EQ(app.setMessagingTimeout(2.0F), AXError::success);
  // The timers of the calls that found the publisher are due long before anything below waits.
  clock->advance(10s);
  ASSERT_TRUE(testing::stopPublisher(publisher->pid()));

  auto read = std::async(std::launch::async, [app] { return app.copyAttributeValue("AXTitle"); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(1999ms);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), AXError::cannotComplete);

  auto dying = std::async(std::launch::async, [app] { return app.performAction("AXRaise"); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  ASSERT_EQ(::kill(publisher->pid(), SIGKILL), 0);
  ASSERT_TRUE(publisher->waitForExit());
  ASSERT_EQ(dying.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dying.get(), AXError::invalidUIElement);
  EXPECT_EQ(app.copyAttributeValue("AXTitle").error(), AXError::invalidUIElement);
}

// A notification the publisher sent before it answered has reached the observer's sink by the time
// the call returns, though the answer takes the direct link and the notification the bus.
TEST_F(DirectLinkTest, NotificationsSentBeforeAnAnswerAreHandedOutBeforeTheCallReturns) {
  auto publisher = start("xcode");
  const auto editor =
      testing::elementIn(AXUIElementCreateApplication(publisher->pid()), "AXFocusedUIElement");
  auto sink = std::make_shared<CountingSink>();
  auto observer = backend->createObserver(publisher->pid(), sink);
  ASSERT_TRUE(observer);
  backend->scheduleObserver(*observer, true);
  ASSERT_EQ(backend->addNotification(*observer, editor.id(), "AXValueChanged"), AXError::success);
  for (int round = 1; round <= 50; ++round) {
    ASSERT_EQ(editor.performAction(layout::postValueChangedAction), AXError::success);
    ASSERT_EQ(sink->count.load(), round) << "the notification came after the answer";
  }
  // And a read made after an edit that posted finds the notification already handed out.
  ASSERT_EQ(editor.performAction(layout::editAction), AXError::success);
  EXPECT_EQ(sink->count.load(), 51);
  backend->destroyObserver(*observer);
}

// The backend keeps the text it read with its version and asks for it "unless still version v": each
// kind of change gives the new text, and reads between changes give the same one.
TEST_F(DirectLinkTest, TheEditorsTextIsTheNewOneAfterEveryKindOfChange) {
  auto publisher = start("xcode");
  const auto app = AXUIElementCreateApplication(publisher->pid());
  const auto editor = testing::elementIn(app, "AXFocusedUIElement");
  auto text = [&editor] {
    auto value = editor.copyAttributeValue("AXValue");
    return value ? std::get<string>(*value) : "error " + std::to_string(rawValue(value.error()));
  };
  auto otherReader = AXBusBackend::make(privateBus.connect());
  const AXUIElement otherReadersEditor(otherReader, editor.id());

  const string original = layout::editorText;
  const string edited = original + layout::editedSuffix;
  struct Change {
    const char* what;
    std::function<AXError()> make;
    string expected;
  };
  const std::vector<Change> changes = {
      {"none", [] { return AXError::success; }, original},
      {"an edit", [&] { return editor.performAction(layout::editAction); }, edited},
      {"its undo", [&] { return editor.performAction(layout::undoAction); }, original},
      {"a value set by this reader", [&] { return editor.setAttributeValue("AXValue", string("set here")); },
       "set here"},
      {"the same text set again", [&] { return editor.setAttributeValue("AXValue", string("set here")); },
       "set here"},
      {"a value set by another reader",
       [&] { return otherReadersEditor.setAttributeValue("AXValue", string("set there")); }, "set there"},
      {"an edit of that", [&] { return editor.performAction(layout::editAction); },
       "set there" + layout::editedSuffix},
      {"an undo back to a text read before", [&] { return editor.performAction(layout::undoAction); },
       "set there"},
  };
  for (const auto& change : changes) {
    ASSERT_EQ(change.make(), AXError::success) << change.what;
    EXPECT_EQ(text(), change.expected) << "after " << change.what;
    EXPECT_EQ(text(), change.expected) << "read again after " << change.what;
    // Other ways of reading the text agree.
    EXPECT_EQ(editor.copyMultipleAttributeValues({"AXValue"}).value(),
              std::vector<AXAttributeValue>{change.expected})
        << change.what;
  }

  // A text changed while another element was read, and an element that went.
  ASSERT_EQ(editor.performAction(layout::editAction), AXError::success);
  EXPECT_EQ(app.copyAttributeValue("AXTitle").value(), AXAttributeValue(string("Xcode")));
  EXPECT_EQ(text(), "set there" + layout::editedSuffix);
  publisher->stop();
  EXPECT_EQ(editor.copyAttributeValue("AXValue").error(), AXError::invalidUIElement);
}

}  // namespace
}  // namespace tarvix
