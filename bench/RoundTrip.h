// What the bus and XPC benchmarks share: each call timed alone (median and 99th percentile), the
// wake-ups per call counted per thread group, and the two baselines timed in the same run beside the
// project's path: a raw synchronous sd-bus call through the same daemon, and a two-process socket
// ping-pong (the floor: one wake-up per side, no daemon).
//
// A wake-up is a voluntary context switch (a thread that blocked and was woken), read from
// /proc/<pid>/task/*/status. This process's threads are grouped by name ("bus" for the bus threads,
// "tarvix-clock", the program's own name for the pool and the benchmark thread); the daemon and the
// ping-pong child are counted apart.
//
// Copies of the payload are counted as the bytes this program's C++ code allocates in blocks of 4 KiB
// or more (each copy of a byte array is such a block; sd-bus's own buffers are malloc'd and not
// counted), reported per call in payloads ("copies"): the raw client reuses its answer's buffer, so
// its figure is 0. A task's figure includes the caller's own copy of its data, made before each
// call's clock starts.
#pragma once

#include "Concurrency/Concurrency.h"

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvix::bench {

/// The payload sizes every round trip is measured at: 64 B, 4 KB, 256 KB and 4 MiB.
inline constexpr std::int64_t payloadSizes[] = {64, 4 * 1024, 256 * 1024, 4 * 1024 * 1024};
/// Registers `function` for `size`: one iteration that times a whole sample, call by call.
void registerSized(const char* name, void (*function)(benchmark::State&), std::int64_t size);
/// How many calls are timed at `size` (fewer for the large ones), after a few untimed ones.
std::int64_t callsFor(std::size_t size);
inline constexpr std::int64_t warmUpCalls = 10;

/// Voluntary context switches so far, per thread group of this process and per other process.
struct WakeCount {
  std::map<std::string, long> groups;
  static WakeCount take(const std::map<std::string, pid_t>& others = {});
};

/// Bytes allocated so far by operator new in blocks of at least 4 KiB.
std::uint64_t largeAllocatedBytes();

/// One sample: each call's duration, and the wake-ups and large allocations over all of them.
struct Sample {
  std::vector<std::chrono::nanoseconds> calls;
  WakeCount before;
  WakeCount after;
  std::uint64_t allocatedBytes = 0;
};

/// Times `calls` calls of `call`, one after the other on the calling thread.
Sample timeCalls(std::int64_t calls, const std::function<void()>& call,
                 const std::map<std::string, pid_t>& others = {});

/// What a task records, one duration per call.
using Durations = std::shared_ptr<std::vector<std::chrono::nanoseconds>>;
/// Times the calls a task makes on `executor`: `makeCalls(times, durations)` makes `times` calls one
/// after the other and appends each one's duration.
Sample timeTask(const ExecutorRef& executor, std::int64_t calls,
                const std::function<Task<void>(std::int64_t times, Durations durations)>& makeCalls,
                const std::map<std::string, pid_t>& others = {});

/// Reports the sample on `state`: median and p99 in µs, wake-ups per call in total (this process
/// and `others` apart) and per group. A sample with `baseline` set is kept as that size's baseline;
/// one with `compareTo` set also reports its median and p99 as ratios to that baseline's.
void report(benchmark::State& state, const Sample& sample, std::size_t size, const std::string& baseline = {},
            const std::string& compareTo = {});

/// A raw sd-bus echo ("ay" in, "ay" out) on its own thread, and a raw client calling it synchronously:
/// what the bus costs without any layer of ours.
class RawEcho {
 public:
  explicit RawEcho(const std::string& address);
  ~RawEcho();
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  /// One synchronous call with `payload` from the calling thread; returns the reply's size.
  std::size_t call(const std::vector<std::uint8_t>& payload);

  struct State;

 private:
  State* state_;
};

/// A child process that echoes what it is sent over a Unix stream socket pair.
class SocketPingPong {
 public:
  SocketPingPong();
  ~SocketPingPong();
  SocketPingPong(const SocketPingPong&) = delete;
  SocketPingPong& operator=(const SocketPingPong&) = delete;

  pid_t childProcessId() const { return child_; }
  /// Sends `payload` and reads it back.
  void roundTrip(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& answer);

 private:
  int socket_ = -1;
  pid_t child_ = -1;
};

/// The baselines' benchmarks: a sample of ping-pongs and one of raw calls at the state's size, kept as
/// that size's baselines "socket" and "raw".
void runSocketPingPong(benchmark::State& state, SocketPingPong& pingPong,
                       const std::map<std::string, pid_t>& others);
void runRawSdBus(benchmark::State& state, RawEcho& raw, const std::map<std::string, pid_t>& others);

}  // namespace tarvix::bench
