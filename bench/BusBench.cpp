// One method-call round trip on a private bus, with a small payload and with a 256 KiB byte array
// (which crosses the bus in one piece each way).
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <csignal>
#include <filesystem>

namespace tarvix {
namespace {

constexpr char path[] = "/com/orvan/tarvix/bench/Echo";
constexpr char interface[] = "com.orvan.tarvix.bench.Echo";

Task<void> callRepeatedly(std::shared_ptr<bus::Connection> client, std::string destination,
                          bus::Bytes payload, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) {
    // Built before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
    Task<bus::Arguments> call = client->call({destination, path, interface, "Echo", bus::pack(payload)},
                                             bus::Timeout::after(std::chrono::seconds(10)));
    auto reply = co_await std::move(call);
    benchmark::DoNotOptimize(reply);
  }
}

class EchoBus {
 public:
  EchoBus() : home_(makeHome()), bus_(home_), service_(bus_.connect()), client_(bus_.connect()) {
    auto echo = [](bus::IncomingCall call, bus::MethodReply reply) { reply.send(std::move(call.arguments)); };
    exported_ = service_->exportObject(path, {{interface, {{"Echo", "ay", "ay", echo}}}}, makeStrand());
  }
  ~EchoBus() {
    client_.reset();
    service_.reset();
    bus_.stop();
    std::filesystem::remove_all(home_);
  }

  /// `times` round trips, one after the other, from a task on a strand.
  void roundTrips(const bus::Bytes& payload, std::int64_t times) {
    spawn(caller_, callRepeatedly(client_, service_->uniqueName(), payload, times)).wait();
  }

 private:
  static std::filesystem::path makeHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-busbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  std::filesystem::path home_;
  testing::PrivateBus bus_;
  std::shared_ptr<bus::Connection> service_;
  std::shared_ptr<bus::Connection> client_;
  Subscription exported_;
  ExecutorRef caller_ = makeStrand();
};

void roundTrip(benchmark::State& state, std::size_t size) {
  EchoBus echo;
  bus::Bytes payload(size, 0x5A);
  constexpr std::int64_t batch = 20;
  for (auto _ : state) echo.roundTrips(payload, batch);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size * 2));
}

void BM_RoundTripSmall(benchmark::State& state) {
  roundTrip(state, 16);
}
BENCHMARK(BM_RoundTripSmall)->UseRealTime();

void BM_RoundTrip256KiB(benchmark::State& state) {
  roundTrip(state, 256 * 1024);
}
BENCHMARK(BM_RoundTrip256KiB)->UseRealTime();

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
