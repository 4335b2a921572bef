// One Accessibility attribute read from another process's published tree, beside a bare bus round trip
// of the same size to the same process (the same call shape answered with the same text, without the
// tree), in the same run. BM_AXReadVersusBare times both alternately and reports their medians and
// the ratio of the medians: what the tree and the value's wire form add to the round trip.
// BM_AXSeveralVersusOne does the same for four attributes of the editor read in one call beside the
// single read: several attributes of one element cost one round trip.
//
// The floor is a raw socket round trip between two processes (RoundTrip.h's ping-pong: the payload there
// and back, nothing else). BM_AXReadVersusSocket times a read that carries the whole text (the editor's
// value read as one of several, which is never answered "unchanged") beside a ping-pong of that size,
// and a read of a small attribute ("AXRole") beside a 16-byte ping-pong; BM_AXUnchangedValueVersusSocket
// the editor's "AXValue" that its publisher answers "unchanged" (the text did not change since the last
// read) beside a 16-byte ping-pong. Each reports both medians and 99th percentiles and the ratios.
#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/Accessibility.h"
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "Helpers/PublishedTreeLayout.h"
#include "RoundTrip.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
namespace layout = published_tree;

constexpr std::size_t kSmall = 16;
constexpr std::size_t kSourceFile = 16 * 1024;
// The text of the keystroke bench's 100,000-line file.
constexpr std::size_t kLongFile = 2'277'900;

// A private bus with one publisher per text size, for the whole run.
class Environment {
 public:
  Environment() : home_(makeHome()), bus_(home_), connection_(bus_.connect()) {
    backend_ = AXBusBackend::make(connection_);
    installAXBackend(backend_);
    for (std::size_t size : {kSmall, kSourceFile, kLongFile}) {
      auto publisher = bus_.launch(AX_TREE_PUBLISHER, {"bench", std::to_string(size)});
      waitUntilPublished(publisher->pid());
      const auto app = AXUIElementCreateApplication(publisher->pid());
      auto editor = app.copyAttributeValue("AXFocusedUIElement");
      if (!editor) throw std::runtime_error("The publisher shows no focused editor.");
      editors_.emplace(size, std::get<AXUIElement>(*editor));
      publishers_.push_back(std::move(publisher));
    }
  }
  ~Environment() {
    installAXBackend(nullptr);
    editors_.clear();
    backend_.reset();
    connection_.reset();
    bus_.stop();
    std::filesystem::remove_all(home_);
  }

  const AXUIElement& editor(std::size_t size) const { return editors_.at(size); }
  bench::SocketPingPong& pingPong() { return pingPong_; }

  /// The baseline: the same call to the same process, answered by a plain handler with the same text.
  bus::Arguments bareCopy(const AXUIElement& editor) const {
    bus::PendingCall call =
        connection_->startCall({ax_bus_protocol::nameFor(editor.pid()),
                                layout::benchPath,
                                layout::benchInterface,
                                layout::benchMethod,
                                {bus::Value(editor.id().node), bus::Value(std::string("AXValue"))}},
                               bus::Timeout::after(6s));
    return call.wait();
  }

 private:
  static std::filesystem::path makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-axbusbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  void waitUntilPublished(pid_t pid) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      bus::PendingCall asking =
          connection_->startCall({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", bus::pack(ax_bus_protocol::nameFor(pid))},
                                 bus::Timeout::after(5s));
      if (std::get<0>(bus::unpack<bool>(asking.wait()))) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("The publisher did not publish its tree.");
  }

  std::filesystem::path home_;
  testing::PrivateBus bus_;
  std::shared_ptr<bus::Connection> connection_;
  std::shared_ptr<AXBusBackend> backend_;
  std::vector<std::shared_ptr<testing::ChildProcess>> publishers_;
  std::map<std::size_t, AXUIElement> editors_;
  bench::SocketPingPong pingPong_;
};

Environment* environment = nullptr;

void BM_AXRead(benchmark::State& state) {
  const auto& editor = environment->editor(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = editor.copyAttributeValue("AXValue");
    if (!value) state.SkipWithError("The read failed.");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AXRead)->Arg(kSmall)->Arg(kSourceFile)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  const auto& editor = environment->editor(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto reply = environment->bareCopy(editor);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRoundTrip)->Arg(kSmall)->Arg(kSourceFile)->UseRealTime();

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

// Times `first` and `second` alternately, so that the machine's swings hit both alike, and reports
// both medians and the ratio of the first's to the second's. Each returns whether it succeeded.
template <class First, class Second>
void alternately(benchmark::State& state, const char* firstName, First first, const char* secondName,
                 Second second) {
  std::vector<double> firsts;
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool firstDone = first();
    const auto middle = std::chrono::steady_clock::now();
    const bool secondDone = second();
    const auto end = std::chrono::steady_clock::now();
    if (!firstDone || !secondDone) state.SkipWithError("A read failed.");
    firsts.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    seconds.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  const double firstMedian = percentile(firsts, 0.5);
  const double secondMedian = percentile(seconds, 0.5);
  const double firstP99 = percentile(firsts, 0.99);
  const double secondP99 = percentile(seconds, 0.99);
  state.counters[firstName] = firstMedian;
  state.counters[secondName] = secondMedian;
  state.counters[std::string(firstName) + "_p99"] = firstP99;
  state.counters[std::string(secondName) + "_p99"] = secondP99;
  state.counters["ratio"] = secondMedian > 0 ? firstMedian / secondMedian : 0;
  state.counters["ratio_p99"] = secondP99 > 0 ? firstP99 / secondP99 : 0;
}

void BM_AXReadVersusBare(benchmark::State& state) {
  const auto& editor = environment->editor(static_cast<std::size_t>(state.range(0)));
  alternately(
      state, "ax_read_us",
      [&editor] {
        auto value = editor.copyAttributeValue("AXValue");
        benchmark::DoNotOptimize(value);
        return static_cast<bool>(value);
      },
      "bare_us",
      [&editor] {
        auto reply = environment->bareCopy(editor);
        benchmark::DoNotOptimize(reply);
        return true;
      });
}
BENCHMARK(BM_AXReadVersusBare)->Arg(kSmall)->Arg(kSourceFile)->UseRealTime();

void BM_AXSeveralVersusOne(benchmark::State& state) {
  const auto& editor = environment->editor(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> attributes = {"AXValue", "AXRole", "AXSelectedTextRange", "AXDescription"};
  alternately(
      state, "four_in_one_us",
      [&editor, &attributes] {
        auto values = editor.copyMultipleAttributeValues(attributes);
        benchmark::DoNotOptimize(values);
        return static_cast<bool>(values);
      },
      "one_us",
      [&editor] {
        auto value = editor.copyAttributeValue("AXValue");
        benchmark::DoNotOptimize(value);
        return static_cast<bool>(value);
      });
}
BENCHMARK(BM_AXSeveralVersusOne)->Arg(kSmall)->Arg(kSourceFile)->UseRealTime();

// A socket ping-pong of `size` bytes, for `alternately`.
auto socketRoundTrip(std::size_t size) {
  return [payload = std::vector<std::uint8_t>(size, 0x5A), answer = std::vector<std::uint8_t>()]() mutable {
    environment->pingPong().roundTrip(payload, answer);
    return true;
  };
}

void BM_AXReadVersusSocket(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& editor = environment->editor(size);
  alternately(
      state, "ax_read_us",
      [&editor] {
        auto values = editor.copyMultipleAttributeValues({"AXValue"});
        benchmark::DoNotOptimize(values);
        return static_cast<bool>(values);
      },
      "socket_us", socketRoundTrip(size));
}
BENCHMARK(BM_AXReadVersusSocket)->Arg(kSmall)->Arg(kSourceFile)->Arg(kLongFile)->UseRealTime();

void BM_AXSmallReadVersusSocket(benchmark::State& state) {
  const auto& editor = environment->editor(kSmall);
  alternately(
      state, "ax_read_us",
      [&editor] {
        auto value = editor.copyAttributeValue("AXRole");
        benchmark::DoNotOptimize(value);
        return static_cast<bool>(value);
      },
      "socket_us", socketRoundTrip(kSmall));
}
BENCHMARK(BM_AXSmallReadVersusSocket)->UseRealTime();

void BM_AXUnchangedValueVersusSocket(benchmark::State& state) {
  const auto& editor = environment->editor(static_cast<std::size_t>(state.range(0)));
  alternately(
      state, "ax_read_us",
      [&editor] {
        auto value = editor.copyAttributeValue("AXValue");
        benchmark::DoNotOptimize(value);
        return static_cast<bool>(value);
      },
      "socket_us", socketRoundTrip(kSmall));
}
BENCHMARK(BM_AXUnchangedValueVersusSocket)->Arg(kSmall)->Arg(kSourceFile)->UseRealTime();

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  tarvix::Environment environment;
  tarvix::environment = &environment;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvix::environment = nullptr;
  return 0;
}
