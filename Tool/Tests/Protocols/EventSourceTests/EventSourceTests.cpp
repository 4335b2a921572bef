// The connection against a real server on 127.0.0.1: what it sends, what it reports and on which
// strand, reconnection waits on the manual clock, Last-Event-Id, 204, bad statuses, silence, stop.
#include "EventSource/EventSource.h"

#include "CommonTesting/Eventually.h"
#include "MakerServiceCore/Server.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Flattens each callback into one line of text, so that a test can compare a connection's whole
// history with a list of strings. The callbacks come in on other threads than the test's, so the
// list is read and written under a lock.
class RecordingHandler final : public EventSourceHandler {
 public:
  void onOpened() override { record("opened"); }
  void onClosed() override { record("closed"); }
  void onMessage(std::string_view type, std::string_view data, std::string_view id) override {
    // The id comes last even when it is empty, so a message without one leaves a trailing space:
    // data {"a":1} is recorded as "message message {"a":1} ".
    record("message " + std::string(type) + " " + std::string(data) + " " + std::string(id));
  }
  // No space is added here because the text still holds the one after the colon: ": ping" is
  // recorded as "comment ping".
  void onComment(std::string_view text) override { record("comment" + std::string(text)); }
  void onError(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const EventSourceError& failure) {
      // The kind is written as its number, then the HTTP status: a 503 gives "error 0 503", and
      // silence, which has no bad status to report, gives "error 1 0".
      record("error " + std::to_string(static_cast<int>(failure.kind())) + " " +
             std::to_string(failure.status()));
    } catch (const std::exception& failure) {
      // Failures of other types keep their own text. The size limit test searches that text, so
      // its error has to come through here and not through the branch above.
      record(std::string("error ") + failure.what());
    }
  }

  // Returns a copy, so the caller can look through it while further callbacks append.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Matches by prefix, so "error" counts errors of every kind and status.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& entry : seen()) n += entry.starts_with(prefix) ? 1 : 0;
    return n;
  }
  /// Whether every callback came one at a time, never two at once.
  bool serial() const { return !overlapped_; }

 private:
  void record(std::string entry) {
    // exchange returns the earlier value, so true means that another call is still between this
    // line and the reset below. The check stands before the lock: behind it, two calls at once
    // would only queue up and the overlap would go unseen.
    if (busy_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(entry));
    }
    busy_ = false;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
};

// Runs a real HTTP server whose replies the test writes piece by piece, while the waits of the
// connection run on a manual clock. No test has to sit out a real minute, but each has to make
// sure that a wait has begun before it moves the clock.
class EventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request gets a stream of its own, stored in order of arrival, so stream(1) is the reply
    // to the first reconnection. The lock is shared with stream(), which reads the list from the
    // test's thread.
    server.route("POST", "/stream", [this](const maker::Request&) {
      auto stream = std::make_shared<maker::ReplyStream>();
      std::lock_guard lock(mutex);
      streams.push_back(stream);
      return maker::Reply::streamed(stream);
    });
    server.start();
  }
  void TearDown() override {
    // A test may have dropped the source already, hence the check. Stopping comes before the
    // release, and the clock then runs what is due while the server and the handler still exist.
    if (source) source->stop();
    source.reset();
    clock->runDue();
  }

  // A fixed random value makes the reconnection wait exact: 0 gives the shortest wait for a count,
  // and 0.5 the middle of its range.
  void connect(double random = 0.5, std::size_t sizeLimit = 16 * 1024 * 1024) {
    source = std::make_shared<EventSource>(EventSource::Configuration{.url = server.baseURL() + "/stream",
                                                                      .method = "POST",
                                                                      .body = R"({"q":1})",
                                                                      .headers = {{"X-Source", "TARVIX"}},
                                                                      .handler = handler,
                                                                      .clock = clock,
                                                                      .random = [random] { return random; },
                                                                      .sizeLimit = sizeLimit});
    source->start();
  }

  std::shared_ptr<maker::ReplyStream> stream(std::size_t index) {
    // The lock is taken anew for each poll, so the route can add its stream in between. Should the
    // request never come, at() below throws and ends the test instead of reading past the end.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return streams.size() > index;
    }));
    std::lock_guard lock(mutex);
    return streams.at(index);
  }
  std::size_t requestCount() { return server.requests("POST", "/stream").size(); }
  // Waits for at least this many entries, so the tests that must rule out extra ones compare the
  // list or its size afterwards.
  bool sawAll(std::size_t count) {
    return eventually([&] { return handler->seen().size() >= count; });
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::mutex mutex;
  std::vector<std::shared_ptr<maker::ReplyStream>> streams;
  // After what its route touches, so that it stops, and a late request's handler ends, before they go.
  maker::Server server;
  std::shared_ptr<EventSource> source;
};

TEST_F(EventSourceTest, DeliversEventsInOrderAndSendsTheStreamHeaders) {
  connect();
  auto first = stream(0);
  first->send(": ping\n\ndata: {\"a\":1}\n\n");
  first->send("event: done\nid: 4\ndata: two\ndata: lines\n\n");
  // Four entries: the opening, the comment and two messages.
  ASSERT_TRUE(sawAll(4));
  // An event without a type is reported as "message", and the two data lines of the second event
  // are joined by a line feed.
  EXPECT_EQ(handler->seen(), (std::vector<std::string>{"opened", "comment ping", "message message {\"a\":1} ",
                                                       "message done two\nlines 4"}));
  const auto sent = server.requests("POST", "/stream");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"q":1})");
  EXPECT_EQ(sent[0].header("X-Source"), "TARVIX");
  EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
  // No id has been received before the first request, so the header is absent rather than empty.
  EXPECT_FALSE(sent[0].header("Last-Event-Id"));
  EXPECT_TRUE(handler->serial());
}

TEST_F(EventSourceTest, AClosedStreamReconnectsAfterItsWaitWithTheLastEventId) {
  connect(0.5);
  stream(0)->send("id: 41\ndata: x\n\n");
  stream(0)->finish();
  ASSERT_TRUE(sawAll(3));
  EXPECT_EQ(handler->seen().back(), "closed");
  // The clock may move only once the reconnection is asleep on it. A wait that began after the
  // advance would count from the later time and the sums below would be off.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(1400ms);  // short-lived: n = 1, wait 1 s + 0.5 s
  EXPECT_EQ(requestCount(), 1u);
  // 1600 ms in all, past the 1500 ms wait, while the 1400 ms before fell short of it.
  clock->advance(200ms);
  ASSERT_TRUE(eventually([&] { return requestCount() == 2; }));
  EXPECT_EQ(server.requests("POST", "/stream")[1].header("Last-Event-Id"), "41");
  EXPECT_EQ(server.requests("POST", "/stream")[1].body, R"({"q":1})");

  // Open for a minute: n goes back to 0, the wait is 0.5 s + 0.25 s.
  auto second = stream(1);
  // The client has to see the second connection open before the clock moves, or the minute would
  // not count as time spent open.
  ASSERT_TRUE(eventually([&] { return handler->count("opened") == 2; }));
  clock->advance(60s);
  second->finish();
  ASSERT_TRUE(eventually([&] { return handler->count("closed") == 2; }));
  ASSERT_TRUE(clock->waitForSleepers(1));
  // 700 ms is just short of the 750 ms wait, and the next 100 ms pass it. Had the count not gone
  // back to 0, the wait would be at least 1 s and the third request would not come.
  clock->advance(700ms);
  EXPECT_EQ(requestCount(), 2u);
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return requestCount() == 3; }));
}

// The values fit base × 2^count, capped at 30 s, times a factor from 0.5 to 1 that grows with the
// random number. For count 3 and random 0 that is 8000 ms × 0.5 = 4000 ms.
TEST_F(EventSourceTest, TheWaitGrowsWithTheCountAndIsCapped) {
  using std::chrono::milliseconds;
  const auto delay = [](int count, double random) {
    return std::chrono::duration_cast<milliseconds>(EventSource::reconnectionDelay(1000ms, count, random))
        .count();
  };
  EXPECT_EQ(delay(0, 0), 500);
  EXPECT_EQ(delay(0, 1), 1000);
  EXPECT_EQ(delay(1, 0), 1000);
  // 2000 ms × 0.9995 = 1999 ms, so the random part reaches nearly the whole upper half.
  EXPECT_EQ(delay(1, 0.999), 1999);
  EXPECT_EQ(delay(3, 0), 4000);
  // The cap applies before the random factor: 1000 ms × 1024 is cut to 30000 ms, and half of that
  // is 15000 ms.
  EXPECT_EQ(delay(10, 0), 15000);
  // A count this high would overflow a plain power of two, so this also checks that the cap holds
  // there.
  EXPECT_EQ(delay(1000, 1), 30000);
}

TEST_F(EventSourceTest, TheServersRetrySetsTheBase) {
  connect(0);
  // A block with only a retry line produces no message, so the two entries awaited below are
  // "opened" and "closed".
  stream(0)->send("retry: 3000\n\n");
  stream(0)->finish();
  ASSERT_TRUE(sawAll(2));
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(2900ms);  // half of 3 s × 2
  EXPECT_EQ(requestCount(), 1u);
  clock->advance(200ms);
  ASSERT_TRUE(eventually([&] { return requestCount() == 2; }));
}

TEST_F(EventSourceTest, Status204EndsForGoodWithoutACallback) {
  server.inject("POST", "/stream", maker::Fault::withStatus(204));
  connect();
  ASSERT_TRUE(server.waitForRequests(1));
  // Nothing is reported for a 204, so there is no entry to wait for. Instead the test waits until
  // no sleeper is left and the executors have drained, and only then moves the clock.
  ASSERT_TRUE(eventually([&] { return clock->sleeperCount() == 0 && drainExecutors(); }));
  // A minute is longer than the greatest reconnection wait of 30 s, so a planned reconnection
  // would show up as a second request.
  clock->advance(60s);
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_TRUE(handler->seen().empty());
}

TEST_F(EventSourceTest, AStatusOutside2xxIsAnErrorAndReconnects) {
  // The last argument limits the fault to one request, so the second one reaches the route and
  // opens.
  server.inject("POST", "/stream", maker::Fault::withStatus(503, "down"), 1);
  connect(0);
  ASSERT_TRUE(sawAll(1));
  EXPECT_EQ(handler->seen()[0], "error 0 503");
  ASSERT_TRUE(clock->waitForSleepers(1));
  // With random 0 and a count of 1 the wait is 2 s × 0.5, exactly 1 s.
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return requestCount() == 2; }));
  ASSERT_TRUE(eventually([&] { return handler->count("opened") == 1; }));
}

TEST_F(EventSourceTest, SilenceFor300SecondsIsAnError) {
  connect();
  stream(0)->send("data: 1\n\n");
  ASSERT_TRUE(sawAll(2));
  // The stream is still open, so this sleeper is the watch for silence and not a reconnection.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(299s);
  EXPECT_EQ(handler->count("error"), 0u);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return handler->count("error") == 1; }));
  EXPECT_EQ(handler->seen().back(), "error 1 0");
}

TEST_F(EventSourceTest, ALineOverTheLimitFailsTheConnection) {
  connect(0.5, 1024);
  // The line has no end yet. At 2006 bytes it is over the limit of 1024 already, and the failure
  // must not wait for a line feed that may never come.
  stream(0)->send("data: " + std::string(2000, 'x'));
  ASSERT_TRUE(eventually([&] { return handler->count("error") == 1; }));
  EXPECT_NE(handler->seen().back().find("longer than 1024 bytes"), std::string::npos);
}

TEST_F(EventSourceTest, StopEndsTheConnectionAndEveryReconnection) {
  connect();
  stream(0)->send("data: 1\n\n");
  ASSERT_TRUE(sawAll(2));
  source->stop();
  stream(0)->send("data: 2\n\n");
  stream(0)->finish();
  clock->advance(60s);
  EXPECT_EQ(requestCount(), 1u);
  // Still "opened" and the first message: after stop() neither the second message nor the end of
  // the stream is reported.
  EXPECT_EQ(handler->seen().size(), 2u);
  EXPECT_TRUE(source->isStopped());
}

TEST_F(EventSourceTest, StoppingFromACallbackDeliversNothingMore) {
  struct StopOnFirstMessage final : EventSourceHandler {
    // Weak, because the source holds its handler: a strong reference back would keep both alive
    // for good.
    std::weak_ptr<EventSource> source;
    std::atomic<int> messages{0};
    void onOpened() override {}
    void onClosed() override {}
    void onMessage(std::string_view, std::string_view, std::string_view) override {
      ++messages;
      if (auto strong = source.lock()) strong->stop();
    }
    void onComment(std::string_view) override {}
    void onError(std::exception_ptr) override {}
  };
  auto stopper = std::make_shared<StopOnFirstMessage>();
  source = std::make_shared<EventSource>(
      EventSource::Configuration{.url = server.baseURL() + "/stream", .handler = stopper, .clock = clock});
  server.route("GET", "/stream", [](const maker::Request&) {
    // Both events arrive in one body, so the second is probably already at hand when the first
    // callback stops the source.
    return maker::Reply::text("data: 1\n\ndata: 2\n\n", 200, "text/event-stream");
  });
  // Has to be set before start(), or the first message could find no source to stop.
  stopper->source = source;
  source->start();
  ASSERT_TRUE(eventually([&] { return stopper->messages == 1; }));
  clock->advance(60s);
  EXPECT_EQ(stopper->messages, 1);
  EXPECT_EQ(server.requests("GET", "/stream").size(), 1u);
}

TEST_F(EventSourceTest, DroppingTheLastReferenceStops) {
  connect();
  // Waits for the request to arrive, so that the source is dropped with a connection under way and
  // not before it began.
  stream(0);
  std::weak_ptr<EventSource> weak = source;
  source.reset();
  // Work under way must hold no lasting strong reference to the source, or dropping this one would
  // not end it.
  EXPECT_TRUE(weak.expired());
  stream(0)->finish();
  clock->advance(60s);
  EXPECT_EQ(requestCount(), 1u);
}

}  // namespace
}  // namespace tarvix
