// The XPC transport on a private bus: replies with bytes in one piece and absent values, a member
// called by hand with busctl, a connection per caller, refusal, calls without a time limit, and
// interruption and invalidation coming from the bus.
#include "CommonTesting/Eventually.h"
#include "XPC/XPC.h"

#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tarvix {
namespace {

namespace members = xpc_service_members;
using MaybeBytes = std::optional<bus::Bytes>;
using MaybeError = std::optional<NSErrorWire>;

// Runs an XPC listener and its callers in one process over a private message bus. The fixture's
// listener accepts callers on its own strand and gives them one shared TestObject, whose replies
// come back as packed bus arguments; start and send turn the two callbacks of a message into a
// future or a waited answer. The tests check the wire form of the values, the bookkeeping per
// caller, and which handler fires when a side goes away: interruption or invalidation. Handlers
// run away from the test thread, so the counters are atomic, and the plain vectors are read only
// after an answer has come in. The last two tests need no bus.
constexpr char kBase[] = "com.orvan.tarvix";

using testing::eventually;

// A service object that answers the version, echoes the editor request's bytes (none for none), fails
// the next-suggestion request with an error whose text is not UTF-8, and holds the update check's
// reply until told to answer it.
class TestObject : public XPCExportedObject {
 public:
  // Picks the answer by member name; a member outside this chain gets no reply from here, so a
  // test that waits on one would hang.
  void handleMessage(const XPCIncomingConnection&, const std::string& member, bus::Arguments arguments,
                     bus::MethodReply reply) override {
    if (member == members::getXPCServiceVersion) {
      reply.send(bus::pack(std::string("1.0.0"), std::string("7")));
    } else if (member == members::getSuggestedCode) {
      auto [bytes] = bus::unpack<bus::Bytes>(arguments);
      // The optionals are data first, then error. Bytes 1 2 3 come back as present data, while an
      // empty request comes back as absent data, which lets a test ask for the "no data" answer.
      reply.send(bus::pack(bytes.empty() ? MaybeBytes() : MaybeBytes(bytes), MaybeError()));
    } else if (member == members::getNextSuggestedCode) {
      // What a service says of a body it cannot decode: the body's own bytes, which need not be UTF-8.
      NSError undecodable("com.orvan.tarvix.test", 3, "Cannot decode the request: \xff\xfe{\xc3(");
      reply.send(bus::pack(MaybeBytes(), toWire(std::optional<NSError>(undecodable))));
    } else if (member == members::updaterCheck) {
      // Keeping a copy of the reply leaves the call open after this method returns. The lock is
      // needed because the test thread counts and answers the held replies.
      std::lock_guard lock(mutex);
      held.push_back(reply);
    }
  }

  // Tests poll this to learn that a call has reached the service, before they move the clock or
  // take the listener away.
  std::size_t heldCount() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  void answerHeld() {
    std::lock_guard lock(mutex);
    for (auto& reply : held)
      reply.send(bus::pack(MaybeError(NSErrorWire{"com.orvan.tarvix", -1, "checked"})));
    // Cleared under the same lock, so a second call of this method cannot answer the same reply
    // again.
    held.clear();
  }

  std::mutex mutex;
  std::vector<bus::MethodReply> held;
};

// start fills one of the two: results when the service replied, even if that reply carries a
// service error, and error when the transport failed.
struct Answer {
  std::optional<bus::Arguments> results;
  std::optional<NSError> error;
};

Future<Answer> start(XPCConnection& connection, const std::string& member, bus::Arguments arguments = {}) {
  // Shared by both callbacks, because the promise must outlive this function and either of them
  // may be the one that fulfils it.
  auto promise = std::make_shared<Promise<Answer>>();
  connection.sendMessage(
      member, std::move(arguments),
      [promise](bus::Arguments results) {
        promise->setValue(Answer{results, {}});
      },
      [promise](const NSError& error) {
        promise->setValue(Answer{{}, error});
      });
  return promise->future();
}

// Blocks the calling thread until the answer is in, so the connection must already be resumed; a
// message sent earlier would wait for a resume that cannot come.
Answer send(XPCConnection& connection, const std::string& member, bus::Arguments arguments = {}) {
  return start(connection, member, std::move(arguments)).wait();
}

class XPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener->setShouldAcceptNewConnection([this](XPCIncomingConnection& connection) {
      // Name and user are recorded before the decision, so a refused caller also appears in the
      // lists. The departure handler is likewise set before the refusal.
      accepted.push_back(connection.peerName());
      peerUIDs.push_back(connection.effectiveUserIdentifier());
      connection.setInvalidationHandler([this] { ++departures; });
      if (refuseCallers) return false;
      connection.setExportedObject(object);
      return true;
    });
    // Waiting for resume to finish on the strand means the listener is up before a test connects.
    spawn(listenerQueue, listener->resume()).wait();
  }
  // Some tests have already invalidated the listener when this runs, so invalidating it twice has
  // to stay harmless.
  void TearDown() override { spawn(listenerQueue, invalidateListener(listener)).wait(); }
  // A coroutine because spawn takes a task. The pointer is taken by value, so the coroutine's own
  // frame keeps the listener alive until it has run.
  static Task<void> invalidateListener(std::shared_ptr<XPCListener> listener) {
    listener->invalidate();
    co_return;
  }

  std::shared_ptr<XPCConnection> connect() {
    auto connection = XPCConnection::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase));
    // Both handlers are set before resume, so an event that comes right after it is counted too.
    connection->setInvalidationHandler([this] { ++invalidations; });
    connection->setInterruptionHandler([this] { ++interruptions; });
    connection->resume();
    return connection;
  }

  // The order of these members matters: home and bus exist before the listener is created, and the
  // strand is declared ahead of the listener whose initializer uses it. Destruction runs the other
  // way round.
  testing::TemporaryHome home;
  testing::PrivateBus bus;
  ExecutorRef listenerQueue = makeStrand();
  std::shared_ptr<TestObject> object = std::make_shared<TestObject>();
  std::shared_ptr<XPCListener> listener =
      XPCListener::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase), listenerQueue);
  // Touched by the listener's accept handler, on its strand, and read once the answers are in.
  std::vector<std::string> accepted;
  std::vector<uid_t> peerUIDs;
  std::atomic<bool> refuseCallers{false};
  std::atomic<int> departures{0};
  std::atomic<int> invalidations{0};
  std::atomic<int> interruptions{0};
};

TEST_F(XPCConnectionTest, RepliesCarryStringsBytesInOnePieceAndAbsentData) {
  auto connection = connect();
  const auto version = send(*connection, members::getXPCServiceVersion);
  ASSERT_TRUE(version.results) << version.error->description();
  EXPECT_EQ((bus::unpack<std::string, std::string>(*version.results)), std::make_tuple("1.0.0", "7"));

  bus::Bytes large(256 * 1024);
  // The stored value is i * 7 modulo 256, so index 37 gives 259 and is stored as 3. As 7 is odd,
  // each run of 256 bytes holds every byte value once, and most kinds of lost or shifted data
  // break the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const auto echoed = send(*connection, members::getSuggestedCode, bus::pack(large));
  ASSERT_TRUE(echoed.results);
  EXPECT_EQ((bus::unpack<MaybeBytes, MaybeError>(*echoed.results)),
            std::make_tuple(MaybeBytes(large), MaybeError()));

  // No data is told apart from empty data.
  const auto none = send(*connection, members::getSuggestedCode, bus::pack(bus::Bytes()));
  ASSERT_TRUE(none.results);
  // An optional travels as a struct of a flag and a value, so absent data still has its full type
  // on the wire: (bay) for the bytes and (b(sis)) for the error.
  EXPECT_EQ(bus::signatureOf(*none.results), "(bay)(b(sis))");
  EXPECT_EQ((bus::unpack<MaybeBytes, MaybeError>(*none.results)),
            std::make_tuple(MaybeBytes(), MaybeError()));
  EXPECT_EQ(invalidations, 0);
  EXPECT_EQ(interruptions, 0);
}

TEST_F(XPCConnectionTest, AServiceErrorWithStrayBytesReachesTheCallerAsTheServicesError) {
  auto connection = connect();
  const auto answer = send(*connection, members::getNextSuggestedCode, bus::pack(bus::Bytes{1}));
  // The failure arrives as a normal reply with an error inside it. The error callback is for the
  // transport, and the connection stays valid.
  ASSERT_TRUE(answer.results) << answer.error->description();
  auto [data, wire] = bus::unpack<MaybeBytes, MaybeError>(*answer.results);
  EXPECT_EQ(data, MaybeBytes());
  ASSERT_TRUE(wire);
  // Each ill-formed sequence became U+FFFD; the rest is the service's own error.
  EXPECT_EQ(fromWire(*wire),
            NSError("com.orvan.tarvix.test", 3, "Cannot decode the request: \uFFFD\uFFFD{\uFFFD("));
  EXPECT_EQ(invalidations, 0);
}

TEST_F(XPCConnectionTest, BusctlCallsAMemberByHand) {
  // The argument is the tail of a busctl call: the member, then the input signature, then the
  // values, where an array starts with its length, as in "ay" "3" "1" "2" "3".
  auto call = [this](std::vector<std::string> member) {
    std::vector<std::string> arguments = {"--address=" + bus.address(), "call", "com.orvan.tarvix.xpcservice",
                                          "/com/orvan/tarvix/xpcservice",
                                          "com.orvan.tarvix.XPCServiceProtocol"};
    arguments.insert(arguments.end(), member.begin(), member.end());
    return Process::run({.executable = "/usr/bin/busctl", .arguments = arguments});
  };
  const auto version = call({"getXPCServiceVersionWithReply"});
  EXPECT_EQ(version.standardOutput, "ss \"1.0.0\" \"7\"\n") << version.standardError;
  const auto echo = call({"getSuggestedCodeWithEditorContent", "ay", "3", "1", "2", "3"});
  // Reads as flag, length and bytes for the data ("true 3 1 2 3"), then a false flag followed by
  // blank fields for the absent error.
  EXPECT_EQ(echo.standardOutput, "(bay)(b(sis)) true 3 1 2 3 false \"\" 0 \"\"\n") << echo.standardError;
  // A call with the wrong arguments is refused by the bus layer before the object sees it.
  const auto wrong = call({"getSuggestedCodeWithEditorContent", "s", "text"});
  EXPECT_FALSE(wrong.termination.succeeded());
}

TEST_F(XPCConnectionTest, EachCallerIsAConnectionOfItsOwnUntilItLeaves) {
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(send(*first, members::getXPCServiceVersion).results);
  ASSERT_TRUE(send(*second, members::getXPCServiceVersion).results);
  ASSERT_TRUE(send(*first, members::getXPCServiceVersion).results);
  // Three calls from two connections were accepted twice: the accept handler runs once for a
  // caller and not again for its later messages.
  EXPECT_EQ(accepted.size(), 2u);
  EXPECT_NE(accepted[0], accepted[1]);
  // Both callers live in this process, so the user the bus reports for them is the process's own.
  EXPECT_EQ(peerUIDs, (std::vector<uid_t>{::geteuid(), ::geteuid()}));
  EXPECT_EQ(listener->connectionCount(), 2u);

  first->invalidate();
  // One invalidate is noticed on both sides, by the listener as a departure and by the caller's
  // own handler. Both arrive asynchronously, hence the polling.
  EXPECT_TRUE(eventually([&] { return departures == 1; }));
  EXPECT_TRUE(eventually([&] { return invalidations == 1; }));
  ASSERT_TRUE(send(*second, members::getXPCServiceVersion).results);
  EXPECT_EQ(accepted.size(), 2u);
}

TEST_F(XPCConnectionTest, ARefusedCallerIsTurnedAwayAndItsConnectionInvalidated) {
  // Set before the first message, since the accept handler reads it when the caller turns up.
  refuseCallers = true;
  auto connection = connect();
  const auto refused = send(*connection, members::getXPCServiceVersion);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(refused.error->code(), NSXPCConnectionInvalid);
  EXPECT_NE(refused.error->localizedDescription().find("AccessDenied"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return invalidations == 1; }));
  // A later call on the invalidated connection fails with the same code, and the count below shows
  // that the handler does not fire a second time.
  EXPECT_EQ(send(*connection, members::getXPCServiceVersion).error->code(), NSXPCConnectionInvalid);
  EXPECT_EQ(invalidations, 1);
}

TEST_F(XPCConnectionTest, ACallWaitsWithoutATimeLimit) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  auto connection = connect();
  auto check = start(*connection, members::updaterCheck);
  // The call has to be in flight at the service before the clock moves; otherwise the hour could
  // pass before there was a call to time out.
  ASSERT_TRUE(eventually([&] { return object->heldCount() == 1; }));
  clock->advance(std::chrono::hours(1));
  clock->runDue();
  // A time limit of up to an hour on this clock would have fired by now and completed the future
  // with an error.
  EXPECT_FALSE(check.isReady());
  object->answerHeld();
  const auto answer = check.wait();
  ASSERT_TRUE(answer.results);
  EXPECT_EQ(std::get<0>(bus::unpack<MaybeError>(*answer.results)),
            (NSErrorWire{"com.orvan.tarvix", -1, "checked"}));
}

TEST_F(XPCConnectionTest, TheServiceLeavingMidCallInterruptsAndAnUnreachableNameInvalidates) {
  auto connection = connect();
  auto check = start(*connection, members::updaterCheck);
  ASSERT_TRUE(eventually([&] { return object->heldCount() == 1; }));
  // Taking the listener away while its reply is still held is what makes this an interruption: the
  // call was delivered but can no longer be answered.
  spawn(listenerQueue, invalidateListener(listener)).wait();

  const auto interrupted = check.wait();
  ASSERT_TRUE(interrupted.error);
  EXPECT_EQ(interrupted.error->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(interrupted.error->code(), NSXPCConnectionInterrupted);
  EXPECT_TRUE(eventually([&] { return interruptions >= 1; }));
  // An interruption alone does not end the connection. It becomes invalid only when the next call
  // finds no owner for the name.
  EXPECT_EQ(invalidations, 0);

  // Nothing owns the name now and nothing can be activated for it.
  const auto unreachable = send(*connection, members::getXPCServiceVersion);
  ASSERT_TRUE(unreachable.error);
  EXPECT_EQ(unreachable.error->code(), NSXPCConnectionInvalid);
  EXPECT_TRUE(eventually([&] { return invalidations == 1; }));
}

TEST_F(XPCConnectionTest, TheBusClosingInvalidatesTheConnection) {
  auto connection = connect();
  ASSERT_TRUE(send(*connection, members::getXPCServiceVersion).results);
  // The listener is shut down on its strand while the bus still runs, so what the connection
  // notices next is the bus itself closing. No call is in flight, so the invalidation does not
  // depend on one.
  spawn(listenerQueue, invalidateListener(listener)).wait();
  bus.stop();
  EXPECT_TRUE(eventually([&] { return invalidations == 1; }));
  EXPECT_EQ(send(*connection, members::getXPCServiceVersion).error->code(), NSXPCConnectionInvalid);
}

TEST_F(XPCConnectionTest, MessagesWaitForResumeAndUnknownMembersFailAtOnce) {
  auto connection = XPCConnection::forMachService(xpcServiceName(kBase), xpcServiceInterface(kBase));
  // Uses start and not send, because send would block here and the resume below would never be
  // reached.
  auto early = start(*connection, members::getXPCServiceVersion);
  connection->resume();
  EXPECT_TRUE(early.wait().results);
  const auto unknown = send(*connection, "noSuchMember");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code(), NSXPCConnectionInvalid);
  // The member expects bytes and gets a string, so the call fails with an error instead of
  // reaching the object as a wrong type.
  const auto mistyped = send(*connection, members::getSuggestedCode, bus::pack(std::string("text")));
  EXPECT_EQ(mistyped.error->code(), NSXPCConnectionInvalid);
  // Both failures above carry the code for an invalid connection, yet the connection still works.
  // The code alone therefore does not tell a caller that the connection is gone; the invalidation
  // handler does.
  EXPECT_TRUE(send(*connection, members::getXPCServiceVersion).results);
}

TEST(XPCServiceInterface, NamesAndSignatures) {
  const auto interface = xpcServiceInterface("com.orvan.tarvix");
  EXPECT_EQ(xpcServiceName("com.orvan.tarvix"), "com.orvan.tarvix.xpcservice");
  EXPECT_EQ(interface.name, "com.orvan.tarvix.XPCServiceProtocol");
  EXPECT_EQ(interface.objectPath, "/com/orvan/tarvix/xpcservice");
  ASSERT_EQ(interface.members.size(), 17u);
  // The first, ninth and last names together with the count pin the order of the table, so adding
  // or moving a member has to be reflected here.
  EXPECT_EQ(interface.members.front().name, "getSuggestedCodeWithEditorContent");
  EXPECT_EQ(interface.members[8].name, "customCommandWithId");
  EXPECT_EQ(interface.members.back().name, "updaterCheckWithReply");
  for (const auto& member : interface.members) {
    EXPECT_TRUE(bus::isValidSignature(member.inSignature)) << member.name;
    EXPECT_TRUE(bus::isValidSignature(member.outSignature)) << member.name;
    // Bus member names allow letters, digits and underscores only, so the colons of a selector
    // must not be left in a name.
    EXPECT_EQ(member.name.find(':'), std::string::npos);
  }
  EXPECT_EQ(interface.member("getXPCServiceVersionWithReply")->outSignature, "ss");
  EXPECT_EQ(interface.member("nothing"), nullptr);
}

TEST(NSError, DescriptionAndWireForm) {
  const NSError error("com.orvan.tarvix", -1, "请求失败");
  EXPECT_EQ(error.description(), "Error Domain=com.orvan.tarvix Code=-1 \"请求失败\"");
  EXPECT_STREQ(error.what(), "请求失败");
  // The round trip keeps domain, code and text, including the non-ASCII text; an absent error
  // comes back as absent and not as an error with blank fields.
  EXPECT_EQ(fromWire(toWire(error)), error);
  EXPECT_EQ(fromWire(toWire(std::optional<NSError>())), std::nullopt);
  EXPECT_EQ(bus::signatureOf<std::optional<NSErrorWire>>(), "(b(sis))");
  const auto interrupted = xpcConnectionError(NSXPCConnectionInterrupted, "a.b", "gone");
  EXPECT_EQ(interrupted.domain(), "NSCocoaErrorDomain");
  // The text combines the service name, the wording that belongs to the code, and the reason
  // passed in, here "a.b" and "gone".
  EXPECT_EQ(interrupted.localizedDescription(), "The connection to service named a.b was interrupted: gone");
}

}  // namespace
}  // namespace tarvix
