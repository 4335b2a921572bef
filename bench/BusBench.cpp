// One method-call round trip through the bus layer, each call timed alone, at 64 B, 4 KB, 256 KB and
// 4 MiB of bytes each way, beside a raw synchronous sd-bus call through the same private daemon and a
// two-process socket ping-pong, all in the same run. Each result gives the median and the 99th
// percentile, the ratio to raw sd-bus (x_raw) and the wake-ups per call, in total for this process and
// per thread group (see RoundTrip.h). The client and the service are two connections of this process:
// a task on a strand calls; a handler on another strand answers, or one that runs on the service's bus
// thread (BM_BusCallHandledOnBusThread). BM_BusCallDeliveredOnBusThread makes the strand call between
// two connections that hand a lone delivery to an idle strand on their bus threads, as XPC's do.
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "RoundTrip.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <csignal>
#include <filesystem>

namespace tarvix {
namespace {

constexpr char path[] = "/com/orvan/tarvix/bench/Echo";
constexpr char interface[] = "com.orvan.tarvix.bench.Echo";

class World {
 public:
  World() {
    auto echo = [](bus::IncomingCall call, bus::MethodReply reply) { reply.send(std::move(call.arguments)); };
    bus::Method onBusThread{"EchoOnBusThread", "ay", "ay", echo};
    onBusThread.runsOnBusThread = true;
    exported_ =
        service_->exportObject(path, {{interface, {{"Echo", "ay", "ay", echo}, onBusThread}}}, makeStrand());
    exportedDelivering_ =
        deliveringService_->exportObject(path, {{interface, {{"Echo", "ay", "ay", echo}}}}, makeStrand());
  }
  ~World() {
    client_.reset();
    service_.reset();
    deliveringClient_.reset();
    deliveringService_.reset();
    bus_.stop();
    std::filesystem::remove_all(home_);
  }

  const std::map<std::string, pid_t>& others() const { return others_; }
  bench::SocketPingPong& pingPong() { return pingPong_; }
  bench::RawEcho& raw() { return raw_; }

  /// Calls of `member`: "Echo" is answered on a strand, "EchoOnBusThread" on the service's bus thread.
  bench::Sample busCalls(std::size_t size, std::string member, bool delivering = false) {
    bus::Bytes payload(size, 0x5A);
    const auto& service = delivering ? deliveringService_ : service_;
    auto client = delivering ? deliveringClient_ : client_;
    bus::MethodCall target{service->uniqueName(), path, interface, std::move(member), {}};
    return bench::timeTask(
        caller_, bench::callsFor(size),
        [client, payload, target](std::int64_t times, bench::Durations durations) {
          return timedCalls(client, target, payload, times, durations);
        },
        others_);
  }

 private:
  static std::filesystem::path makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-busbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  static Task<void> timedCalls(std::shared_ptr<bus::Connection> client, bus::MethodCall target,
                               bus::Bytes payload, std::int64_t times, bench::Durations durations) {
    for (std::int64_t i = 0; i < times; ++i) {
      // The caller's own copy of its data, made before the clock starts: the raw client, too, sends
      // from memory it already has.
      bus::MethodCall call = target;
      call.arguments = bus::pack(payload);
      auto start = std::chrono::steady_clock::now();
      // Built before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
      Task<bus::Arguments> pending =
          client->call(std::move(call), bus::Timeout::after(std::chrono::seconds(10)));
      auto reply = co_await std::move(pending);
      durations->push_back(std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(reply);
    }
  }

  // Forked first, while this process has the fewest threads.
  bench::SocketPingPong pingPong_;
  std::filesystem::path home_ = makeHome();
  testing::PrivateBus bus_{home_};
  std::shared_ptr<bus::Connection> service_ = bus_.connect();
  std::shared_ptr<bus::Connection> client_ = bus_.connect();
  std::shared_ptr<bus::Connection> deliveringService_ =
      bus::Connection::open(bus_.address(), {.deliversOnBusThread = true});
  std::shared_ptr<bus::Connection> deliveringClient_ =
      bus::Connection::open(bus_.address(), {.deliversOnBusThread = true});
  bench::RawEcho raw_{bus_.address()};
  Subscription exported_;
  Subscription exportedDelivering_;
  ExecutorRef caller_ = makeStrand();
  std::map<std::string, pid_t> others_ = {{"daemon", bus_.daemonProcessId()},
                                          {"child", pingPong_.childProcessId()}};
};

std::unique_ptr<World>& world() {
  static std::unique_ptr<World> instance;
  if (!instance) instance = std::make_unique<World>();
  return instance;
}

void BM_SocketPingPong(benchmark::State& state) {
  bench::runSocketPingPong(state, world()->pingPong(), world()->others());
}

void BM_RawSdBus(benchmark::State& state) {
  bench::runRawSdBus(state, world()->raw(), world()->others());
}

void BM_BusCall(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) bench::report(state, world()->busCalls(size, "Echo"), size, {}, "raw");
}

void BM_BusCallHandledOnBusThread(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) bench::report(state, world()->busCalls(size, "EchoOnBusThread"), size, {}, "raw");
}

void BM_BusCallDeliveredOnBusThread(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) bench::report(state, world()->busCalls(size, "Echo", true), size, {}, "raw");
}

// Adjacent per size, so that each comparison is made at the same moment of the machine's load.
void registerAll() {
  for (std::int64_t size : bench::payloadSizes) {
    bench::registerSized("BM_SocketPingPong", BM_SocketPingPong, size);
    bench::registerSized("BM_RawSdBus", BM_RawSdBus, size);
    bench::registerSized("BM_BusCall", BM_BusCall, size);
    bench::registerSized("BM_BusCallHandledOnBusThread", BM_BusCallHandledOnBusThread, size);
    bench::registerSized("BM_BusCallDeliveredOnBusThread", BM_BusCallDeliveredOnBusThread, size);
  }
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tarvix::registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvix::world().reset();
  return 0;
}
