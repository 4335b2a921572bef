// Connections on a private bus: names, calls and replies, timeouts, cancellation, byte arrays, signals,
// caller identity and bus activation.
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/TemporaryHome.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace tarvix::bus {
namespace {

// Runs two connections, service and client, against a private bus and checks what each sees of the
// other. Most tests export an object on service, call it from client and pump the main executor
// until the awaited result is in. A handler that must not answer yet parks its reply in HeldCalls,
// which the test thread and the handlers share under a mutex. Waiting for a parked call before
// cancelling, closing or moving the clock makes sure that the call is really in flight.
constexpr char echoPath[] = "/com/orvan/tarvix/test/Echo";
constexpr char echoInterface[] = "com.orvan.tarvix.test.Echo";

// Calls the object held back by "Hold" until the test answers them.
struct HeldCalls {
  // Guards both vectors: handlers fill them on a strand or on the bus thread while the test reads
  // them on its own.
  std::mutex mutex;
  std::vector<IncomingCall> calls;
  std::vector<MethodReply> replies;

  // Counts the replies still unanswered, so it goes down with each take().
  std::size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  // Hands out the oldest reply. The list must not be empty, so tests wait for count() first. The
  // matching entry in calls stays behind, and the two vectors no longer line up afterwards.
  MethodReply take() {
    std::lock_guard lock(mutex);
    MethodReply reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
};

class BusTest : public ::testing::Test {
 protected:
  // The test thread becomes the main executor's thread, so callbacks given that executor run only
  // while the test pumps it and may touch test data without a lock.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  // An object with "Echo" (returns its arguments), "Hold" (answers when the test says), "Fail",
  // "Drop" (never answers) and "Mismatch" (answers with the wrong type).
  Subscription exportTestObject(const std::shared_ptr<Connection>& connection) {
    auto echo = [](IncomingCall call, MethodReply reply) { reply.send(std::move(call.arguments)); };
    // The capture copies the shared pointer, so the handler keeps HeldCalls alive independently of
    // the fixture.
    auto hold = [held = held](IncomingCall call, MethodReply reply) {
      std::lock_guard lock(held->mutex);
      held->calls.push_back(std::move(call));
      held->replies.push_back(std::move(reply));
    };
    auto fail = [](IncomingCall, MethodReply reply) {
      reply.fail("com.orvan.tarvix.test.Error.Refused", "Not today.");
    };
    // The reply object is destroyed without being used, yet the caller does not have to wait for
    // its timeout: it gets errors::failed.
    auto drop = [](IncomingCall, MethodReply) {};
    // An int32 goes out where the method declares "s". The caller sees errors::invalidArgs instead
    // of a value of the wrong type.
    auto mismatch = [](IncomingCall, MethodReply reply) { reply.send(pack(std::int32_t{1})); };
    Interface interface {
      echoInterface,
          {{"Echo", "sayb", "sayb", echo, {"text", "data", "flag"}, {"text", "data", "flag"}},
           {"Bytes", "ay", "ay", echo},
           {"Hold", "", "s", hold},
           {"Fail", "", "", fail},
           {"Drop", "", "", drop},
           {"Mismatch", "", "s", mismatch}},
      {
        {
          "Ping", "s", {
            "text"
          }
        }
      }
    };
    // Handlers run one at a time on a fresh strand, not on the test thread. Tests keep the
    // returned subscription for as long as they need the object.
    return connection->exportObject(echoPath, {std::move(interface)}, makeStrand());
  }

  // Addresses the service by its unique name, so no test has to claim a well-known name just to be
  // called.
  MethodCall callTo(const std::string& member, Arguments arguments = {}) {
    return MethodCall{service->uniqueName(), echoPath, echoInterface, member, std::move(arguments)};
  }

  // Runs the task to its end on the main executor and turns the outcome into a string, so that
  // success and failure can be compared alike. Only BusError is caught; an exception of another
  // type escapes into the test.
  template <class T>
  static std::string errorNameOf(Task<T> task) {
    try {
      runOnMainUntilDone(std::move(task));
    } catch (const BusError& error) {
      return error.name();
    }
    return "no error";
  }

  // The order of these members matters: the bus needs the home folder and the connections need the
  // bus. Destruction runs backwards, so the connections go first and the folder last.
  tarvix::testing::TemporaryHome home;
  tarvix::testing::PrivateBus privateBus{home.path()};
  std::shared_ptr<Connection> service = privateBus.connect();
  std::shared_ptr<Connection> client = privateBus.connect();
  std::shared_ptr<HeldCalls> held = std::make_shared<HeldCalls>();
};

TEST_F(BusTest, NamesAreOwnedTakenOverAndLost) {
  constexpr char name[] = "com.orvan.tarvix.test.Name";
  auto observer = privateBus.connect();
  // Filled by a callback on the main executor, hence on this thread, while the calls below pump
  // it.
  auto changes = std::make_shared<std::vector<NameOwnerChange>>();
  auto watch = runOnMainUntilDone(
      observer->watchNameOwner(name, MainExecutor::shared(),
                               [changes](const NameOwnerChange& change) { changes->push_back(change); }));

  EXPECT_EQ(runOnMainUntilDone(service->requestName(name, {.allowReplacement = true})),
            NameRequestResult::primaryOwner);
  // Asking again updates the owner's flags, so it keeps allowing replacement.
  EXPECT_EQ(runOnMainUntilDone(service->requestName(name, {.allowReplacement = true})),
            NameRequestResult::alreadyOwner);
  // Without the replace or queue option, a request for a taken name changes nothing.
  EXPECT_EQ(runOnMainUntilDone(client->requestName(name)), NameRequestResult::exists);
  EXPECT_EQ(runOnMainUntilDone(observer->nameOwner(name)), service->uniqueName());

  // A takeover needs both sides: the owner allowed replacement and the new one asks for it.
  EXPECT_EQ(runOnMainUntilDone(client->requestName(name, {.replaceExisting = true})),
            NameRequestResult::primaryOwner);
  EXPECT_EQ(runOnMainUntilDone(observer->nameOwner(name)), client->uniqueName());
  // The former owner was not put in line for the name when it lost it, so it has nothing to
  // release.
  EXPECT_EQ(runOnMainUntilDone(service->releaseName(name)), NameReleaseResult::notOwner);
  EXPECT_EQ(runOnMainUntilDone(service->releaseName("com.orvan.tarvix.test.Nobody")),
            NameReleaseResult::nonExistent);

  auto names = runOnMainUntilDone(observer->listNames());
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

  // Closing the connection gives up its names, which makes the third change after the first claim
  // and the takeover.
  client->close();
  // Changes arrive as signals, separately from the replies above, so the test waits for all three
  // before looking at them.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return changes->size() == 3; }));
  EXPECT_EQ(changes->at(0).newOwner, service->uniqueName());
  EXPECT_EQ(changes->at(0).oldOwner, "");
  EXPECT_EQ(changes->at(1).oldOwner, service->uniqueName());
  EXPECT_EQ(changes->at(1).newOwner, client->uniqueName());
  EXPECT_EQ(changes->at(2).oldOwner, client->uniqueName());
  EXPECT_EQ(changes->at(2).newOwner, "");
  EXPECT_EQ(runOnMainUntilDone(observer->nameOwner(name)), std::nullopt);
}

TEST_F(BusTest, AQueuedOwnerGetsTheNameWhenTheOwnerLeaves) {
  constexpr char name[] = "com.orvan.tarvix.test.Queue";
  EXPECT_EQ(runOnMainUntilDone(service->requestName(name)), NameRequestResult::primaryOwner);
  EXPECT_EQ(runOnMainUntilDone(client->requestName(name, {.queue = true})), NameRequestResult::inQueue);
  EXPECT_EQ(runOnMainUntilDone(service->releaseName(name)), NameReleaseResult::released);
  // The client sent no second request: the bus moved it up from the queue when the owner released
  // the name.
  EXPECT_EQ(runOnMainUntilDone(client->nameOwner(name)), client->uniqueName());
}

TEST_F(BusTest, AMethodCallCarriesTypedValuesThereAndBack) {
  auto exported = exportTestObject(service);
  // Packs to the signature "sayb": a string, a byte array and a boolean. The accented letter takes
  // two bytes in UTF-8, so the text is more than plain ASCII.
  Arguments arguments = pack(std::string("héllo"), Bytes{1, 2, 3}, true);
  auto reply = runOnMainUntilDone(client->call(callTo("Echo", arguments), Timeout::after(10s)));
  EXPECT_EQ(reply, arguments);
}

TEST_F(BusTest, ExportedObjectsIntrospectWithTheirRealSignatures) {
  auto exported = exportTestObject(service);
  // The test object does not declare this standard interface; exporting it is enough to have it
  // answered.
  auto reply = runOnMainUntilDone(
      client->call({service->uniqueName(), echoPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}},
                   Timeout::after(10s)));
  auto [xml] = unpack<std::string>(reply);
  EXPECT_NE(xml.find("<interface name=\"com.orvan.tarvix.test.Echo\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<method name=\"Echo\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<arg type=\"ay\" name=\"data\" direction=\"in\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<signal name=\"Ping\">"), std::string::npos) << xml;
}

TEST_F(BusTest, FailuresReachTheCallerAsBusErrors) {
  auto exported = exportTestObject(service);
  EXPECT_EQ(errorNameOf(client->call(callTo("Fail"), Timeout::after(10s))),
            "com.orvan.tarvix.test.Error.Refused");
  EXPECT_EQ(errorNameOf(client->call(callTo("Drop"), Timeout::after(10s))), errors::failed);
  EXPECT_EQ(errorNameOf(client->call(callTo("Mismatch"), Timeout::after(10s))), errors::invalidArgs);
  EXPECT_EQ(errorNameOf(client->call(callTo("Nothing"), Timeout::after(10s))), errors::unknownMethod);
  // A single "i" does not fit the declared "sayb", so the call is refused without Echo sending it
  // back.
  EXPECT_EQ(errorNameOf(client->call(callTo("Echo", pack(std::int32_t{1})), Timeout::after(10s))),
            errors::invalidArgs);
  MethodCall nobody{"com.orvan.tarvix.test.Nobody", echoPath, echoInterface, "Echo", {}};
  EXPECT_EQ(errorNameOf(client->call(nobody, Timeout::after(10s))), errors::serviceUnknown);
}

TEST_F(BusTest, ArgumentsThatCannotBeSentFailAtOnce) {
  auto exported = exportTestObject(service);
  // An object path must begin with a slash.
  EXPECT_EQ(errorNameOf(client->call({service->uniqueName(), "no/path", echoInterface, "Echo", {}},
                                     Timeout::after(1s))),
            errors::invalidArgs);
  // The byte 0xFF never occurs in valid UTF-8, so this string cannot go on the bus.
  EXPECT_EQ(errorNameOf(client->call(callTo("Echo", {Value(std::string("\xff"))}), Timeout::after(1s))),
            errors::invalidArgs);
  // Emitting a signal has no task to carry an error, so a bad member name, here one with hyphens,
  // throws straight from the call.
  EXPECT_THROW(client->emitSignal(echoPath, echoInterface, "not-a-member", {}), BusError);
  // A zero timeout is refused when it is made, before any call can use it.
  EXPECT_THROW(Timeout::after(0s), BusError);
  // The path is still taken by the first export, which is alive in this scope.
  EXPECT_THROW(auto again = exportTestObject(service), BusError);
}

// A service's answer whose text holds bytes that are not UTF-8 (an error quoting a raw body, a file
// name) reaches the caller with each ill-formed sequence made U+FFFD, instead of being lost.
TEST_F(BusTest, AnswersWithStrayBytesReachTheCallerMadeValid) {
  // Ill-formed sequences, and the noncharacters U+FFFF and U+FDD0, which sd-bus refuses too.
  static constexpr char stray[] = "body \xff\xfe end \xc3( \xf0\x9f \xef\xbf\xbf\xef\xb7\x90";
  // Traced from left to right: FF and FE become one mark each; C3 becomes one and the "(" after it
  // survives; the cut-off F0 9F becomes one mark, not two; each noncharacter becomes one. That
  // makes six marks.
  static constexpr char repaired[] = "body \uFFFD\uFFFD end \uFFFD( \uFFFD \uFFFD\uFFFD";
  // Strings deep inside containers too.
  auto dictionary = [](const char* text) {
    // One entry of an a{sv} dictionary holds the text twice, as its key and in a string array
    // inside the variant, so the repair has to go down through every level.
    return Value(Array{
        "{sv}", {Value(Struct{{Value(text), Value(makeVariant(Value(Array{"s", {Value(text)}})))}, true})}});
  };
  auto reply = [dictionary](IncomingCall, MethodReply reply) {
    reply.send({Value(std::string(stray)), dictionary(stray)});
  };
  auto fail = [](IncomingCall, MethodReply reply) {
    reply.fail("com.orvan.tarvix.test.Error.Undecodable", stray);
  };
  // Throwing from the handler must give the caller the same error name and repaired message as
  // reply.fail().
  auto raise = [](IncomingCall, MethodReply) -> void {
    throw BusError("com.orvan.tarvix.test.Error.Undecodable", stray);
  };
  auto exported = service->exportObject(
      echoPath,
      {{echoInterface, {{"Reply", "", "sa{sv}", reply}, {"Fail", "", "", fail}, {"Raise", "", "", raise}}}},
      makeStrand());

  EXPECT_EQ(runOnMainUntilDone(client->call(callTo("Reply"), Timeout::after(10s))),
            (Arguments{Value(std::string(repaired)), dictionary(repaired)}));
  // errorNameOf() would drop the message, which matters here, so the error is caught by hand.
  for (const char* member : {"Fail", "Raise"}) {
    try {
      runOnMainUntilDone(client->call(callTo(member), Timeout::after(10s)));
      ADD_FAILURE() << member << " succeeded";
    } catch (const BusError& error) {
      EXPECT_EQ(error.name(), "com.orvan.tarvix.test.Error.Undecodable") << member;
      EXPECT_EQ(error.message(), repaired) << member;
    }
  }
  // What a caller sends is refused at once instead, so that it learns of it.
  EXPECT_EQ(errorNameOf(client->call(callTo("Reply", pack(std::string(stray))), Timeout::after(10s))),
            errors::invalidArgs);
  // Signals are refused too, although the service sends them: the repair is for answers.
  EXPECT_THROW(service->emitSignal(echoPath, echoInterface, "Ping", pack(std::string(stray))), BusError);
}

TEST_F(BusTest, AHandlerMayReplyLaterFromAnotherThread) {
  auto exported = exportTestObject(service);
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::after(10s)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));
  EXPECT_FALSE(call.isDone());

  // The capture takes the reply out on the test thread; only send() runs on the new one.
  std::thread replier([reply = held->take()] { reply.send(pack(std::string("later"))); });
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
  replier.join();
  EXPECT_EQ(call.wait(), pack(std::string("later")));
}

TEST_F(BusTest, AHandlerOnTheBusThreadAnswersThereAtOnceOrLater) {
  auto threadName = [](IncomingCall, MethodReply reply) {
    // Linux limits a thread name to 16 bytes including the final zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    reply.send(pack(std::string(name)));
  };
  auto hold = [held = held](IncomingCall call, MethodReply reply) {
    std::lock_guard lock(held->mutex);
    held->calls.push_back(std::move(call));
    held->replies.push_back(std::move(reply));
  };
  auto refuse = [](IncomingCall, MethodReply) { throw BusError(errors::accessDenied, "No."); };
  std::vector<Method> methods = {
      {"ThreadName", "", "s", threadName}, {"Hold", "", "s", hold}, {"Refuse", "", "", refuse}};
  // Set on every method, so the handlers run on the bus thread although the export below still
  // passes a strand.
  for (auto& method : methods) method.runsOnBusThread = true;
  auto exported = service->exportObject(echoPath, {{echoInterface, std::move(methods)}}, makeStrand());

  // The handler reports the name of the thread it runs on, so this answer proves where it ran.
  EXPECT_EQ(runOnMainUntilDone(client->call(callTo("ThreadName"), Timeout::after(10s))),
            pack(std::string("bus")));
  EXPECT_EQ(errorNameOf(client->call(callTo("Refuse"), Timeout::after(10s))), errors::accessDenied);
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::after(10s)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));
  // Hold has returned by now without answering, so the bus thread is free, and the answer comes
  // from a third thread.
  std::thread replier([reply = held->take()] { reply.send(pack(std::string("later"))); });
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
  replier.join();
  EXPECT_EQ(call.wait(), pack(std::string("later")));
}

TEST_F(BusTest, ACallWithACompletionEndsOnceOnItsExecutor) {
  auto exported = exportTestObject(service);
  auto outcomes = std::make_shared<std::vector<CallOutcome>>();
  auto record = [outcomes](CallOutcome outcome) {
    // Also the reason why outcomes needs no lock: the completions run on the thread that reads it.
    EXPECT_TRUE(MainExecutor::shared()->isCurrent());
    outcomes->push_back(std::move(outcome));
  };
  Arguments arguments = pack(std::string("x"), Bytes{1}, true);
  // Even a call that cannot be sent reports through its completion instead of throwing, and it
  // still takes its place as the first outcome.
  client->startCall({service->uniqueName(), "no/path", echoInterface, "Echo", {}}, Timeout::after(10s),
                    MainExecutor::shared(), record);
  client->startCall(callTo("Echo", arguments), Timeout::after(10s), MainExecutor::shared(), record);
  client->startCall(callTo("Fail"), Timeout::after(10s), MainExecutor::shared(), record);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return outcomes->size() == 3; }));
  // An outcome carries its failure as an exception pointer, which has to be rethrown to read the
  // name.
  auto errorName = [](const CallOutcome& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const BusError& error) {
      return error.name();
    }
    return std::string("no error");
  };
  // The replies come in the order of the calls, handled one after the other on the object's strand.
  EXPECT_EQ(errorName(outcomes->at(0)), errors::invalidArgs);
  EXPECT_EQ(outcomes->at(1).results, arguments);
  EXPECT_EQ(errorName(outcomes->at(1)), "no error");
  EXPECT_EQ(errorName(outcomes->at(2)), "com.orvan.tarvix.test.Error.Refused");

  client->close();
  // On a closed connection the call still ends through the completion. An earlier completion that
  // had run a second time by then would upset the count or the entry at index 3.
  client->startCall(callTo("Echo", arguments), Timeout::after(10s), MainExecutor::shared(), record);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return outcomes->size() == 4; }));
  EXPECT_EQ(errorName(outcomes->at(3)), errors::disconnected);
}

TEST_F(BusTest, ACancelledCallerStopsWaitingAtOnce) {
  auto exported = exportTestObject(service);
  // With no time limit and an unanswered Hold, only the cancellation can end this call.
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::infinite()));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));

  call.cancel();
  // Runs just what is already queued, without waiting for the bus, so the call must end by the
  // cancellation alone.
  MainExecutor::shared()->runPending();
  ASSERT_TRUE(call.isDone());
  EXPECT_THROW(call.wait(), CancellationError);

  // The late reply is dropped, and the connection goes on working.
  held->take().send(pack(std::string("too late")));
  // The empty byte array and the false flag must come back as they were, not as missing values.
  auto reply = runOnMainUntilDone(
      client->call(callTo("Echo", pack(std::string("a"), Bytes{}, false)), Timeout::after(10s)));
  EXPECT_EQ(reply, pack(std::string("a"), Bytes{}, false));
}

TEST_F(BusTest, AFiniteTimeoutEndsTheCallOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // The manual clock has to be in place before the call starts, because the timeout is measured on
  // it.
  ScopedClock scoped{clock};
  auto exported = exportTestObject(service);
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::after(1s)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));

  // One millisecond short of the limit; the next step makes 999 + 1 = 1000 ms and ends the call.
  clock->advance(999ms);
  EXPECT_FALSE(call.isDone());
  clock->advance(1ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
  EXPECT_THROW(call.wait(), OperationTimeoutError);
}

TEST_F(BusTest, AnInfiniteTimeoutWaitsForALateReply) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  auto exported = exportTestObject(service);
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::infinite()));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));

  EXPECT_EQ(clock->sleeperCount(), 0u);  // nothing keeps time for this call
  // Time moves by hand, so a day passes without the test taking any longer.
  clock->advance(24h);
  EXPECT_FALSE(call.isDone());
  held->take().send(pack(std::string("a day later")));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
  EXPECT_EQ(call.wait(), pack(std::string("a day later")));
}

TEST_F(BusTest, A256KiBByteArrayRoundTripsIntact) {
  auto exported = exportTestObject(service);
  Bytes data(256 * 1024);
  // The pattern starts 7, 138, 13 and, as 131 is odd, runs through all 256 byte values before it
  // repeats. A damaged byte or a small shift in the data therefore shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
  auto reply = runOnMainUntilDone(client->call(callTo("Bytes", pack(data)), Timeout::after(10s)));
  auto [back] = unpack<Bytes>(reply);
  EXPECT_EQ(back, data);
}

TEST_F(BusTest, SignalsReachTheSubscriptionsTheyMatch) {
  auto pings = std::make_shared<std::vector<Signal>>();
  auto all = std::make_shared<std::vector<std::string>>();
  // Every field that is set must match; the second subscription sets only the interface and so
  // hears all three members.
  SignalMatch onlyPings{.path = echoPath, .interface = echoInterface, .member = "Ping"};
  auto pingSubscription = runOnMainUntilDone(client->subscribeSignal(
      onlyPings, MainExecutor::shared(), [pings](const Signal& signal) { pings->push_back(signal); }));
  auto allSubscription = runOnMainUntilDone(
      client->subscribeSignal({.interface = echoInterface}, MainExecutor::shared(),
                              [all](const Signal& signal) { all->push_back(signal.member); }));

  // No object is exported in this test: a connection can emit signals without one.
  service->emitSignal(echoPath, echoInterface, "Pong", pack(std::string("no")));
  service->emitSignal(echoPath, echoInterface, "Ping", pack(std::string("yes")));
  service->emitSignal(echoPath, echoInterface, "Done", {});
  // "Done" is sent last, so once it is here the earlier signals have been delivered too, and the
  // count of pings is final.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return all->size() == 3; }));
  EXPECT_EQ(*all, (std::vector<std::string>{"Pong", "Ping", "Done"}));
  ASSERT_EQ(pings->size(), 1u);
  EXPECT_EQ(pings->at(0).sender, service->uniqueName());
  EXPECT_EQ(pings->at(0).path, echoPath);
  EXPECT_EQ(pings->at(0).arguments, pack(std::string("yes")));

  pingSubscription.reset();
  service->emitSignal(echoPath, echoInterface, "Ping", pack(std::string("unheard")));
  service->emitSignal(echoPath, echoInterface, "Done", {});
  // Three signals plus these two make five. The closing "Done" again marks the point by which an
  // unwanted ping would have arrived.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return all->size() == 5; }));
  EXPECT_EQ(pings->size(), 1u);
}

TEST_F(BusTest, AFirstArgumentWithAQuoteStillMatches) {
  auto seen = std::make_shared<std::vector<std::string>>();
  // Match rules put their values between single quotes, so a quote inside the value must be
  // escaped to be matched literally.
  auto subscription = runOnMainUntilDone(client->subscribeSignal(
      {.interface = echoInterface, .arg0 = "it's"}, MainExecutor::shared(),
      [seen](const Signal& signal) { seen->push_back(std::get<0>(unpack<std::string>(signal.arguments))); }));
  // The near miss goes first: if it matched, it would be the front entry and the last check would
  // fail.
  service->emitSignal(echoPath, echoInterface, "Ping", pack(std::string("its")));
  service->emitSignal(echoPath, echoInterface, "Ping", pack(std::string("it's")));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return seen->size() == 1; }));
  EXPECT_EQ(seen->front(), "it's");
}

TEST_F(BusTest, AServiceSeesWhoCalls) {
  auto exported = exportTestObject(service);
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::after(10s)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));
  {
    // The lock must end with this block, because take() below locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(held->mutex);
    const IncomingCall& incoming = held->calls.front();
    EXPECT_EQ(incoming.sender, client->uniqueName());
    // Both connections belong to this process, so the caller's user and process ids are the test's
    // own.
    EXPECT_EQ(incoming.uid, ::geteuid());
    EXPECT_EQ(incoming.pid, ::getpid());
    EXPECT_EQ(incoming.member, "Hold");
  }
  held->take().send(pack(std::string("ok")));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
}

TEST_F(BusTest, ClosingAConnectionFailsItsCallsInFlight) {
  auto exported = exportTestObject(service);
  bool closed = false;
  // The callback refers to the local flag, so the flag is declared before this subscription and
  // outlives it.
  auto onClose = client->onClose(MainExecutor::shared(), [&closed] { closed = true; });
  auto call = spawn(MainExecutor::shared(), client->call(callTo("Hold"), Timeout::infinite()));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held->count() == 1; }));

  client->close();
  // The failed call and the close callback are separate events, so the test waits for both and
  // assumes no order.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone() && closed; }));
  try {
    call.wait();
    ADD_FAILURE() << "the call succeeded";
  } catch (const BusError& error) {
    EXPECT_EQ(error.name(), errors::disconnected);
  }
  EXPECT_FALSE(client->isOpen());
  EXPECT_EQ(errorNameOf(client->call(callTo("Echo"), Timeout::after(1s))), errors::disconnected);
}

TEST_F(BusTest, TheBusStartsAServiceFromTheHomeServiceFolder) {
  constexpr char name[] = "com.orvan.tarvix.test.Activated";
  // Must come before the call: no process owns the name yet, and the bus can start one only from
  // an installed service.
  privateBus.installService(name, BUS_TEST_SERVICE, {name});
  MethodCall describe{
      name, "/com/orvan/tarvix/test/Service", "com.orvan.tarvix.test.Service", "Describe", {}};
  // The limit is longer than elsewhere because it also covers the start of a process.
  auto reply = runOnMainUntilDone(client->call(describe, Timeout::after(20s)));
  auto [pid, serviceHome, serviceAddress] = unpack<std::int32_t, std::string, std::string>(reply);

  EXPECT_NE(pid, ::getpid());
  EXPECT_EQ(serviceHome, home.path().string());
  // Searching backwards from position 0 tests only whether the address begins with this text, so
  // anything after the socket path is ignored.
  EXPECT_EQ(serviceAddress.rfind("unix:path=" + privateBus.socketPath().string(), 0), 0u) << serviceAddress;
  auto activated = privateBus.activatedProcesses();
  EXPECT_NE(std::find(activated.begin(), activated.end(), pid), activated.end());

  // Opened while the service runs, so the descriptor keeps naming this very process even if its
  // number is used again later.
  int pidfd = pidfd_open(pid, 0);
  ASSERT_GE(pidfd, 0);
  client.reset();
  service.reset();
  privateBus.stop();
  // A pidfd becomes readable when its process ends. The zero timeout allows no waiting, so the
  // service must be gone by the time stop() returns.
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the activated service still runs";
  ::close(pidfd);
}

}  // namespace
}  // namespace tarvix::bus
