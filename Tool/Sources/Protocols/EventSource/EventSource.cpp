// One task on the connection's strand runs the connections one after another: send, read the body
// through the parser, report, wait, again. A watch on the Clock ends a body that has gone silent by
// ending its channel, which also ends the transfer.
#include "EventSource/EventSource.h"

#include "EventSource/EventStreamParser.h"
#include "HTTPClient/HTTPClient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

namespace tarvix {

using namespace std::chrono_literals;

// Keeps one event stream going across reconnections, with all that outlives a single connection
// held in a State shared by the EventSource and its coroutine. The coroutine owns the State and
// not the EventSource, so dropping the EventSource still runs its destructor and ends the loop.
// Body chunks go to the parser, which calls back through ParserSink into the handler or changes
// the base of the next wait. The stopped flag is checked again after suspensions and reports,
// because a stop can come from another thread or from inside a callback.
struct EventSource::State {
  explicit State(Configuration configuration)
      : config(std::move(configuration)), strand(makeStrand()), parser(config.sizeLimit) {
    // Resolved once, so the timestamps, the silence timer and the reconnection waits all follow
    // the same clock.
    if (!config.clock) config.clock = Clock::current();
  }

  // Must stay declared before the parser, which is built from its size limit: members initialise
  // in declaration order.
  Configuration config;
  ExecutorRef strand;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  // Guards the task handle and the random engine; the two flags are atomic and need no lock.
  std::mutex mutex;
  TaskHandle<void> task;
  std::mt19937_64 engine{std::random_device{}()};

  // Touched only on the strand.
  EventStreamParser parser;
  // Outlives a connection: a server's "retry" stays in force until another one replaces it.
  std::chrono::milliseconds retryBase{1000};

  double random() {
    if (config.random) return std::clamp(config.random(), 0.0, 1.0);
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  }
};

namespace {

using State = EventSource::State;

class ParserSink final : public EventStreamSink {
 public:
  explicit ParserSink(State& state) : state_(state) {}
  void event(std::string_view type, std::string_view data, std::string_view lastEventId) override {
    state_.config.handler->onMessage(type, data, lastEventId);
  }
  void comment(std::string_view text) override { state_.config.handler->onComment(text); }
  // Only stored here; it takes effect when the next wait is computed.
  void retry(std::chrono::milliseconds delay) override { state_.retryBase = delay; }
  // Lets a stop from inside a callback also suppress the events left in the same chunk.
  bool stopped() const override { return state_.stopped.load(); }

 private:
  State& state_;
};

// Ends a body that has sent nothing for the timeout. Lives in the connection's frame; its timer
// checks back on the strand, so it never touches the body from another thread.
class SilenceWatch : public std::enable_shared_from_this<SilenceWatch> {
 public:
  SilenceWatch(const State& state, ChannelReceiver<std::string>& body)
      : clock_(state.config.clock),
        strand_(state.strand),
        timeout_(state.config.silenceTimeout),
        body_(&body) {}
  ~SilenceWatch() { clock_->cancel(timer_); }

  // Kept apart from the constructor because weak_from_this works only once a shared_ptr owns the
  // watch.
  void start() {
    lastData_ = clock_->now();
    arm();
  }
  // Moves the timestamp without touching the timer, so a busy stream doesn't reschedule on each
  // chunk; check makes up the difference.
  void touch() { lastData_ = clock_->now(); }
  bool fired() const { return fired_; }
  /// Called before the body goes away.
  void disarm() {
    // A check may already be posted to the strand when the timer is cancelled; the null pointer
    // turns it into a no-op.
    body_ = nullptr;
    clock_->cancel(timer_);
  }

 private:
  void arm() {
    // Weak, so a pending timer doesn't keep the watch alive; the strand is copied so the callback
    // needs nothing from the watch to post.
    std::weak_ptr<SilenceWatch> weak = weak_from_this();
    ExecutorRef strand = strand_;
    timer_ = clock_->schedule(lastData_ + timeout_, [weak, strand] {
      strand->post([weak] {
        if (auto watch = weak.lock()) watch->check();
      });
    });
  }
  void check() {
    if (!body_) return;
    // With a 300 s timeout and data last seen at 200 s, the timer of 300 s finds 100 s of silence
    // and arms again for 500 s.
    if (clock_->now() - lastData_ < timeout_) return arm();
    // Tells the reading loop that the body ended through the watch and not by itself.
    fired_ = true;
    body_->cancel();
  }

  std::shared_ptr<Clock> clock_;
  ExecutorRef strand_;
  Clock::Duration timeout_;
  ChannelReceiver<std::string>* body_;
  Clock::TimePoint lastData_{};
  Clock::TimerId timer_ = 0;
  bool fired_ = false;
};

enum class Ending { closed, failed, gone, stopped };

struct ConnectionOutcome {
  Ending ending = Ending::closed;
  Clock::Duration openFor{};
};

HTTPRequest makeRequest(const State& state) {
  const auto& config = state.config;
  HTTPRequest request{
      .method = config.method, .url = config.url, .headers = config.headers, .body = config.body};
  request.headers.set("Accept", "text/event-stream");
  request.headers.set("Cache-Control", "no-cache");
  if (!state.parser.lastEventId().empty()) request.headers.set("Last-Event-Id", state.parser.lastEventId());
  request.timeout = std::nullopt;
  request.stallTimeout = config.silenceTimeout;  // the network's own bound, in real time
  request.requiresTLS12 = true;
  return request;
}

// One answer, read to its end. Failures leave as exceptions; `openedAt` tells the caller whether and
// when the stream opened.
Task<Ending> readConnection(std::shared_ptr<State> state, ParserSink* sink,
                            std::optional<Clock::TimePoint>* openedAt) {
  HTTPRequest request = makeRequest(*state);
  HTTPStreamedResponse response = co_await HTTPClient::shared().stream(std::move(request));
  // Tested before the range check, which would accept 204 as a success and report the stream as
  // opened.
  if (response.status == 204) co_return Ending::gone;
  if (response.status < 200 || response.status > 299) {
    throw EventSourceError(EventSourceError::Kind::unacceptableStatus,
                           "The event stream answered with status " + std::to_string(response.status) + ".",
                           response.status);
  }
  // A stop may have come while the answer was awaited; the handler must then not hear that the
  // stream opened.
  if (state->stopped) co_return Ending::stopped;
  *openedAt = state->config.clock->now();
  state->config.handler->onOpened();
  // Declared after the response, so that if feeding throws, the watch and its timer go before the
  // body they point to.
  auto watch = std::make_shared<SilenceWatch>(*state, response.body);
  watch->start();
  for (;;) {
    std::optional<std::string> chunk = co_await response.body.next();
    if (!chunk) break;
    watch->touch();
    state->parser.feed(*chunk, *sink);
    if (state->stopped) break;
  }
  watch->disarm();
  // Comes before the silence test, so a stopped connection never turns into an error.
  if (state->stopped) co_return Ending::stopped;
  if (watch->fired()) {
    throw EventSourceError(EventSourceError::Kind::silence,
                           "The event stream sent nothing for " +
                               std::to_string(state->config.silenceTimeout.count()) + " seconds.");
  }
  co_await response.finished();
  co_return Ending::closed;
}

// Runs one connection and turns its result, exceptions included, into an outcome and at most one
// closing report. The parser restarts first, which drops a half-read event but keeps the last id
// for the request.
Task<ConnectionOutcome> connectOnce(std::shared_ptr<State> state) {
  state->parser.restart();
  ParserSink sink(*state);
  std::optional<Clock::TimePoint> openedAt;
  Ending ending = Ending::closed;
  std::exception_ptr failure;
  try {
    ending = co_await readConnection(state, &sink, &openedAt);
  } catch (...) {
    failure = std::current_exception();
    ending = Ending::failed;
  }
  ConnectionOutcome outcome;
  // A stop wins over a failure, since cancelling the task may itself surface as an exception that
  // the handler shouldn't hear.
  outcome.ending = state->stopped ? Ending::stopped : ending;
  if (openedAt) outcome.openFor = state->config.clock->now() - *openedAt;
  if (outcome.ending == Ending::failed) state->config.handler->onError(failure);
  if (outcome.ending == Ending::closed) state->config.handler->onClosed();
  co_return outcome;
}

Task<void> runConnections(std::shared_ptr<State> state) {
  int count = 0;
  while (!state->stopped) {
    const ConnectionOutcome outcome = co_await connectOnce(state);
    // The flag is read again because onClosed or onError may have called stop.
    if (outcome.ending == Ending::gone || outcome.ending == Ending::stopped || state->stopped) co_return;
    ++count;
    // Runs after the increment, so a long-lived connection is followed by a wait with count 0, a
    // short one by at least 1.
    if (outcome.openFor >= 60s) count = 0;
    const auto delay = EventSource::reconnectionDelay(state->retryBase, count, state->random());
    co_await sleepFor(delay, state->config.clock);
  }
}

}  // namespace

EventSource::EventSource(Configuration configuration)
    : state_(std::make_shared<State>(std::move(configuration))) {}

EventSource::~EventSource() {
  stop();
}

void EventSource::start() {
  if (state_->started.exchange(true)) return;
  std::lock_guard lock(state_->mutex);
  // stop sets the flag before it takes the lock, so either this test sees the flag or stop finds
  // the task to cancel.
  if (state_->stopped) return;
  state_->task = spawn(state_->strand, runConnections(state_));
}

void EventSource::stop() {
  state_->stopped = true;
  TaskHandle<void> task;
  {
    std::lock_guard lock(state_->mutex);
    // Copied out so that cancel runs without the mutex held.
    task = state_->task;
  }
  task.cancel();
}

bool EventSource::isStopped() const {
  return state_->stopped;
}

std::chrono::nanoseconds EventSource::reconnectionDelay(std::chrono::milliseconds base, int count,
                                                        double random) {
  using Seconds = std::chrono::duration<double>;
  const double cap = 30.0;
  // The exponent is bounded to keep the power finite however long the failures go on. With a base
  // of 1 s, count 3 grows to 8 s and waits 4 to 8 s; count 5 grows to 32 s, is capped at 30 s and
  // waits 15 to 30 s.
  const double grown = Seconds(base).count() * std::pow(2.0, std::min(count, 62));
  const double half = std::min(grown, cap) / 2;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      Seconds(half + half * std::clamp(random, 0.0, 1.0)));
}

}  // namespace tarvix
