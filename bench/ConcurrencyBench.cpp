// The cost of entering an actor and coming back, and of pushing values through a channel.
#include "Concurrency/Concurrency.h"

#include <benchmark/benchmark.h>

namespace tarvix {
namespace {

class Counter : public Actor {
 public:
  Task<int> increment() { co_return ++value_; }

 private:
  int value_ = 0;
};

Task<void> enterRepeatedly(std::shared_ptr<Counter> counter, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) co_await runOn(counter->executor(), counter->increment());
}

// One round trip: hop onto the actor's strand, run, hop back to the caller's strand.
void BM_EnterActor(benchmark::State& state) {
  auto counter = std::make_shared<Counter>();
  auto home = makeStrand();
  constexpr std::int64_t batch = 1000;
  for (auto _ : state) spawn(home, enterRepeatedly(counter, batch)).wait();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EnterActor)->UseRealTime();

Task<int> inlineIncrement(int value) {
  co_return value + 1;
}

Task<void> awaitRepeatedly(std::int64_t times) {
  int value = 0;
  for (std::int64_t i = 0; i < times; ++i) value = co_await inlineIncrement(value);
  benchmark::DoNotOptimize(value);
}

// For comparison: awaiting a task on the same executor, with no hop.
void BM_AwaitTaskInline(benchmark::State& state) {
  auto home = makeStrand();
  constexpr std::int64_t batch = 1000;
  for (auto _ : state) spawn(home, awaitRepeatedly(batch)).wait();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AwaitTaskInline)->UseRealTime();

Task<std::int64_t> drain(ChannelReceiver<std::int64_t> receiver) {
  std::int64_t sum = 0;
  while (auto value = co_await receiver.next()) sum += *value;
  co_return sum;
}

// A producer thread sends while a consumer task on a strand receives.
void BM_ChannelThroughput(benchmark::State& state) {
  const auto count = state.range(0);
  for (auto _ : state) {
    auto [sender, receiver] = makeChannel<std::int64_t>();
    auto consumer = spawn(makeStrand(), drain(std::move(receiver)));
    for (std::int64_t i = 0; i < count; ++i) sender.send(i);
    sender.finish();
    benchmark::DoNotOptimize(consumer.wait());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelThroughput)->Arg(10'000)->UseRealTime();

}  // namespace
}  // namespace tarvix

BENCHMARK_MAIN();
