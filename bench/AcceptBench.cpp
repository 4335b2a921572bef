// Accept, from the command's invocation in the stand-in Xcode to the edited buffer applied there: the
// script's "run 采纳推荐" written to Xcode until its "completed" line is read back. On the way: the
// XcodeKit host and the extension, the extension's XPC call to the real service (started by
// activation), the command handler's live reads of Xcode's Accessibility tree over the bus, the
// workspace, the injector, and the way back. Before each timed Accept (untimed) a line is typed and a
// suggestion asked for; the stand-in agent answers at once, and the wait covers the agent client's
// fixed floor. Beside it, in the same run, a bare bus round trip of a small call on the same private
// bus. Both report their median and 99th percentile; the goal is an Accept median of at most four
// bare round trips.
#include "Bus/Bus.h"
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"
#include "XPCClient/AsyncXPCService.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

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

Samples acceptSamples;
Samples busSamples;
std::size_t acceptsWithoutInsertion = 0;

// The world, the stand-in Xcode on the sample, and a raw bus object beside them.
class Bench {
 public:
  Bench() {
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
