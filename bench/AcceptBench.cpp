// Accept, from the command's invocation in the stand-in Xcode to the edited buffer applied there: the
// script's "run 采纳推荐" written to Xcode until its "completed" line is read back. On the way: the
// XcodeKit host and the extension, the extension's XPC call to the real service (started by
// activation), the command handler's live reads of Xcode's Accessibility tree over the bus, the
// workspace, the injector, and the way back. Before each timed Accept (untimed) a line is typed and a
// suggestion asked for; the stand-in agent answers at once, and the wait covers the agent client's
// fixed floor. Beside it, in the same run, a bare bus round trip of a small call on the same private
// bus. Both report their median and 99th percentile; the goal is an Accept median of at most four
// bare round trips.
//
// A third part times the same Accept while a monitor on the bus stamps every message as it passes: it
// counts the Accessibility round trips and the other bus calls of each Accept and prints the road of
// the median one, call by call (what the service asked of Xcode, when, and how long each answer took).
// The Accessibility calls that go straight to the stand-in over its direct link, not over the bus, come
// from the stand-in's diagnostic call log (AXDirectService.h), with each answer's size.
#include "Bus/Bus.h"
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"
#include "XPCClient/AsyncXPCService.h"

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tarvix {
namespace {

using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

struct Samples {
  std::vector<double> micros;
  double percentile(double fraction) const {
    if (micros.empty()) return 0;
    auto sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
  }
};

// MARK: The monitor

// Every message on the bus as a monitor receives it, stamped on arrival.
class BusMonitor {
 public:
  struct Message {
    Clock::time_point at;
    std::uint8_t type = 0;
    std::string sender;
    std::string destination;
    std::string interface;
    std::string member;
    std::uint64_t serial = 0;
    std::uint64_t replySerial = 0;
  };

  explicit BusMonitor(const std::string& address) {
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
    sd_bus_set_bus_client(bus_, 1);
    sd_bus_set_monitor(bus_, 1);
    check(sd_bus_start(bus_), "sd_bus_start");
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor"),
          "BecomeMonitor");
    check(sd_bus_message_append(call, "asu", 0, std::uint32_t{0}), "BecomeMonitor");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus_, call, 0, &error, nullptr);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    check(r, "BecomeMonitor");
    reader_ = std::thread([this] { read(); });
  }
  ~BusMonitor() {
    stopping_ = true;
    reader_.join();
    sd_bus_flush_close_unref(bus_);
  }
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  /// What arrived since the last take.
  std::vector<Message> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  static void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string("bus monitor: ") + what + " failed");
  }
  static std::string text(const char* value) { return value ? value : ""; }

  void read() {
    while (!stopping_) {
      sd_bus_message* message = nullptr;
      const int r = sd_bus_process(bus_, &message);
      if (r < 0) return;
      if (!message) {
        if (r == 0) sd_bus_wait(bus_, 50'000);
        continue;
      }
      Message seen{Clock::now()};
      sd_bus_message_get_type(message, &seen.type);
      seen.sender = text(sd_bus_message_get_sender(message));
      seen.destination = text(sd_bus_message_get_destination(message));
      seen.interface = text(sd_bus_message_get_interface(message));
      seen.member = text(sd_bus_message_get_member(message));
      sd_bus_message_get_cookie(message, &seen.serial);
      sd_bus_message_get_reply_cookie(message, &seen.replySerial);
      sd_bus_message_unref(message);
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(seen));
    }
  }

  sd_bus* bus_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Message> messages_;
};

constexpr char accessibilityInterface[] = "com.orvan.tarvix.Accessibility";

// One call of an Accept's road: when it left (from the Accept's start), what it was, and how long its
// answer took.
struct RoadCall {
  double atMicros = 0;
  double tookMicros = -1;
  std::string what;
  bool accessibility = false;
};

// The calls the stand-in answered over its direct link since `start` (its diagnostic call log), up to
// `end`, as road calls.
std::vector<RoadCall> directCallsOf(const std::filesystem::path& log, Clock::time_point start,
                                    Clock::time_point end) {
  std::vector<RoadCall> calls;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long long arrived = 0;
    long long answered = 0;
    std::string reader;
    std::size_t bytes = 0;
    std::string what;
    fields >> arrived >> answered >> reader >> bytes;
    std::getline(fields >> std::ws, what);
    const Clock::time_point at{std::chrono::nanoseconds(arrived)};
    if (at < start || at > end) continue;
    calls.push_back({Microseconds(at - start).count(), (answered - arrived) / 1000.0,
                     "direct " + what + " (" + std::to_string(bytes) + " B)", true});
  }
  return calls;
}

std::vector<RoadCall> roadOf(const std::vector<BusMonitor::Message>& messages, Clock::time_point start) {
  std::vector<RoadCall> road;
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> pending;
  for (const auto& message : messages) {
    const double at = Microseconds(message.at - start).count();
    if (message.type == SD_BUS_MESSAGE_METHOD_CALL && message.destination != "org.freedesktop.DBus") {
      pending[{message.sender, message.serial}] = road.size();
      road.push_back(
          {at, -1, message.interface + "." + message.member, message.interface == accessibilityInterface});
    } else if (message.type == SD_BUS_MESSAGE_METHOD_RETURN || message.type == SD_BUS_MESSAGE_METHOD_ERROR) {
      auto found = pending.find({message.destination, message.replySerial});
      if (found != pending.end()) road[found->second].tookMicros = at - road[found->second].atMicros;
    }
  }
  return road;
}

Samples acceptSamples;
Samples busSamples;
std::size_t acceptsWithoutInsertion = 0;

// The world, the stand-in Xcode on the sample, and a raw bus object beside them.
class Bench {
 public:
  Bench() {
    ::setenv("TARVIX_DIAGNOSTIC_AX_CALL_LOG", callLog().c_str(), 1);
    xcode_.emplace();
    xcode_->answerTo("open " + world_.mainFile().string() + "\ncaret 3 25\n");
    auto version = [](bus::IncomingCall, bus::MethodReply reply) {
      reply.send(bus::pack(std::string("1.0.0"), std::string("1")));
    };
    raw_ = rawService_->exportObject(
        "/raw", {{"com.orvan.tarvix.Raw", {{"getXPCServiceVersionWithReply", "", "ss", version}}}},
        serviceQueue_);
  }
  ~Bench() { xcode_.reset(); }

  std::filesystem::path callLog() const { return world_.home() / "ax-calls.log"; }

  /// One timed Accept of a fresh suggestion; false when no suggestion was inserted.
  bool accept(Microseconds& elapsed) {
    xcode_->answerTo("type \\nlet gre\nrun 获取推荐\nsleep 800\n");
    const auto start = Clock::now();
    xcode_->send("run 采纳推荐\n");
    xcode_->awaitLine("run 采纳推荐: completed");
    elapsed = Clock::now() - start;
    const auto buffer = xcode_->answerTo("dump\n");
    return buffer.find("let greeter = Greeter(name: \"Tarvix\")\n<<< buffer") != std::string::npos;
  }

  /// The same, with the monitor's view of the road.
  bool acceptMonitored(Microseconds& elapsed, std::vector<RoadCall>& road) {
    if (!monitor_) monitor_ = std::make_unique<BusMonitor>(world_.bus().address());
    xcode_->answerTo("type \\nlet gre\nrun 获取推荐\nsleep 800\n");
    monitor_->take();
    const auto start = Clock::now();
    xcode_->send("run 采纳推荐\n");
    xcode_->awaitLine("run 采纳推荐: completed");
    const auto end = Clock::now();
    elapsed = end - start;
    // The monitor may still be reading the last replies.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto messages = monitor_->take();
    std::erase_if(messages, [end](const BusMonitor::Message& message) { return message.at > end; });
    road = roadOf(messages, start);
    auto direct = directCallsOf(callLog(), start, end);
    road.insert(road.end(), direct.begin(), direct.end());
    std::stable_sort(road.begin(), road.end(),
                     [](const RoadCall& a, const RoadCall& b) { return a.atMicros < b.atMicros; });
    const auto buffer = xcode_->answerTo("dump\n");
    return buffer.find("let greeter = Greeter(name: \"Tarvix\")\n<<< buffer") != std::string::npos;
  }

  /// A command that completes at once: the road through Xcode, its host and the extension alone.
  Microseconds nextInXcode() {
    const auto start = Clock::now();
    xcode_->answerTo("run 下一条\n");
    return Clock::now() - start;
  }

  /// The service's part alone: an accept over XPC with nothing to accept still reads Xcode's document
  /// and workspace live and finds the workspace.
  Microseconds acceptOverXPC() {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(runOnMainUntilDone(service_.getSuggestionAcceptedCode(editor_)));
    return Clock::now() - start;
  }

  Microseconds busRoundTrip() {
    const auto start = Clock::now();
    spawn(caller_, call(rawClient_, rawService_->uniqueName())).wait();
    return Clock::now() - start;
  }

 private:
  static Task<void> call(std::shared_ptr<bus::Connection> client, std::string destination) {
    bus::MethodCall message{destination, "/raw", "com.orvan.tarvix.Raw", "getXPCServiceVersionWithReply", {}};
    auto pending = client->call(std::move(message), bus::Timeout::infinite());
    benchmark::DoNotOptimize(co_await std::move(pending));
  }

  testing::SuggestionLoopWorld world_;
  std::optional<testing::ScriptedXcode> xcode_;
  ExecutorRef serviceQueue_ = makeStrand();
  ExecutorRef caller_ = makeStrand();
  std::shared_ptr<bus::Connection> rawService_ = world_.bus().connect();
  std::shared_ptr<bus::Connection> rawClient_ = world_.bus().connect();
  Subscription raw_;
  std::unique_ptr<BusMonitor> monitor_;
  AsyncXPCService service_{std::make_shared<XPCService>()};
  EditorContent editor_{.content = "let x = 1\n", .lines = {"let x = 1\n"}, .cursorPosition = {0, 9}};
};

// Made by main before the benchmarks run and ended after them, on the main thread.
std::unique_ptr<Bench> theBench;
Bench& bench() {
  return *theBench;
}

void report(benchmark::State& state, const Samples& samples) {
  state.counters["median_us"] = samples.percentile(0.5);
  state.counters["p99_us"] = samples.percentile(0.99);
}

void BM_AcceptInXcode(benchmark::State& state) {
  // The first Accept pays for the agent's launch and the connections' set-up.
  Microseconds elapsed{};
  bench().accept(elapsed);
  for (auto _ : state) {
    const bool inserted = bench().accept(elapsed);
    state.SetIterationTime(elapsed.count() / 1e6);
    if (inserted)
      acceptSamples.micros.push_back(elapsed.count());
    else
      ++acceptsWithoutInsertion;
  }
  report(state, acceptSamples);
  state.counters["not_inserted"] = static_cast<double>(acceptsWithoutInsertion);
}
BENCHMARK(BM_AcceptInXcode)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

void BM_AcceptInXcodeMonitored(benchmark::State& state) {
  struct Sample {
    double micros;
    std::vector<RoadCall> road;
  };
  std::vector<Sample> samples;
  Microseconds elapsed{};
  std::vector<RoadCall> road;
  bench().acceptMonitored(elapsed, road);
  for (auto _ : state) {
    const bool inserted = bench().acceptMonitored(elapsed, road);
    state.SetIterationTime(elapsed.count() / 1e6);
    if (inserted) samples.push_back({elapsed.count(), std::move(road)});
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.micros < b.micros; });
  double accessibility = 0;
  double calls = 0;
  for (const auto& sample : samples) {
    for (const auto& call : sample.road) (call.accessibility ? accessibility : calls) += 1;
  }
  const auto count = static_cast<double>(samples.size());
  state.counters["median_us"] = samples[samples.size() / 2].micros;
  state.counters["ax_round_trips"] = accessibility / count;
  state.counters["other_bus_calls"] = calls / count;
  const auto& median = samples[samples.size() / 2];
  std::fprintf(stderr, "The road of the median monitored Accept (%.0f us), in us from the invocation:\n",
               median.micros);
  for (const auto& call : median.road)
    std::fprintf(stderr, "  %8.0f  %-70s took %6.0f\n", call.atMicros, call.what.c_str(), call.tookMicros);
}
BENCHMARK(BM_AcceptInXcodeMonitored)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// The two halves of the road, to see where Accept's time goes.
void timed(benchmark::State& state, Microseconds (Bench::*road)()) {
  Samples samples;
  (bench().*road)();
  for (auto _ : state) {
    const auto elapsed = (bench().*road)();
    state.SetIterationTime(elapsed.count() / 1e6);
    samples.micros.push_back(elapsed.count());
  }
  report(state, samples);
}
void BM_NextInXcode(benchmark::State& state) {
  timed(state, &Bench::nextInXcode);
}
BENCHMARK(BM_NextInXcode)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
void BM_AcceptOverXPCNothingToAccept(benchmark::State& state) {
  timed(state, &Bench::acceptOverXPC);
}
BENCHMARK(BM_AcceptOverXPCNothingToAccept)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_BareBusRoundTrip(benchmark::State& state) {
  bench().busRoundTrip();
  for (auto _ : state) {
    const auto elapsed = bench().busRoundTrip();
    state.SetIterationTime(elapsed.count() / 1e6);
    busSamples.micros.push_back(elapsed.count());
  }
  report(state, busSamples);
}
BENCHMARK(BM_BareBusRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  // The maker's service of the world serves this agent.
  ::setenv("TARVIX_COMPLETION_AGENT", COMPLETION_AGENT, 0);
  benchmark::Initialize(&argc, argv);
  theBench = std::make_unique<Bench>();
  benchmark::RunSpecifiedBenchmarks();
  theBench.reset();
  benchmark::Shutdown();
  const double accept = acceptSamples.percentile(0.5);
  const double bare = busSamples.percentile(0.5);
  if (accept > 0 && bare > 0)
    std::cout << "Accept median " << accept << " us (p99 " << acceptSamples.percentile(0.99)
              << " us) = " << accept / bare << " x the bare bus round trip's median " << bare << " us (p99 "
              << busSamples.percentile(0.99) << " us); goal: at most 4 x\n";
  return 0;
}
