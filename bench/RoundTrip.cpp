// Timing, wake-up counting and the two baselines of the round-trip benchmarks.
#include "RoundTrip.h"

#include <systemd/sd-bus.h>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// The bound is inclusive and serves both the counting in operator new and the "copies" figure in
// report: a 4,096-byte payload is counted, a 64-byte one is not.
constexpr std::size_t largeAllocation = 4 * 1024;
// Initialized at compile time, so operator new can already count while other statics are being
// constructed. It never goes down when a block is freed; a figure is the difference of two
// readings.
std::atomic<std::uint64_t> largeBytes{0};

}  // namespace

// This program's allocations, counted when large (see RoundTrip.h).
void* operator new(std::size_t size) {
  // Relaxed order is enough, as the sum orders no other memory. Allocations of all threads land
  // here, not just those of the thread being timed.
  if (size >= largeAllocation) largeBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
  // for one byte.
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Both forms of delete must hand the block to free, because the replaced operator new takes it
// from malloc.
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace tarvix::bench {
namespace {

constexpr char rawPath[] = "/com/orvan/tarvix/bench/RawEcho";
constexpr char rawInterface[] = "com.orvan.tarvix.bench.RawEcho";

// Takes the error negated, as sd-bus returns it; callers that hold a plain errno pass -errno.
[[noreturn]] void fail(const std::string& what, int negativeErrno) {
  throw std::runtime_error(what + ": " + std::strerror(-negativeErrno));
}

void check(int r, const char* what) {
  if (r < 0) fail(what, r);
}

long switchesOf(const std::string& statusPath) {
  std::ifstream status(statusPath);
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 24 characters long, and stol skips the blank space after it. Matching at the
    // line's start keeps the "nonvoluntary_ctxt_switches:" line out.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  // A thread can end between the listing of its directory and this read; it then counts as 0.
  return 0;
}

std::string nameOf(const std::string& taskPath) {
  std::ifstream comm(taskPath + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every thread of `pid`, by name when `byName`, else all under `label`.
void addThreads(pid_t pid, bool byName, const std::string& label, std::map<std::string, long>& groups) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = ::opendir(tasks.c_str());
  // A process that has already gone adds no group, rather than failing the benchmark.
  if (!directory) return;
  while (dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    // Threads with the same name add up in one group, which starts at 0.
    groups[byName ? nameOf(task) : label] += switchesOf(task + "/status");
  }
  ::closedir(directory);
}

// Takes a copy, since it sorts, and returns microseconds. The rank is rounded to the nearest
// index: for 2,000 calls, 0.99 gives 1979.51 and so index 1979, and 0.5 gives index 1000; for 60
// calls, 0.99 gives index 58, the second slowest.
double percentile(std::vector<std::chrono::nanoseconds> calls, double fraction) {
  if (calls.empty()) return 0;
  std::sort(calls.begin(), calls.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(calls.size() - 1) + 0.5);
  return static_cast<double>(calls[std::min(index, calls.size() - 1)].count()) / 1000.0;
}

struct Baseline {
  double median = 0;
  double p99 = 0;
};

// Medians and 99th percentiles in microseconds, keyed by baseline name and payload size. report
// both fills and reads the table, so a baseline has to run before the benchmarks compared to it.
std::map<std::pair<std::string, std::size_t>, Baseline>& baselines() {
  static std::map<std::pair<std::string, std::size_t>, Baseline> table;
  return table;
}

// A stream socket may accept only part of the data, so this goes on from where the last write
// stopped and retries after a signal.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// False means an error or the end of the stream, even when part of the data has arrived.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// With manual time the library takes the total that report sets, which leaves out the warm-up
// calls and the reading of /proc.
void registerSized(const char* name, void (*function)(benchmark::State&), std::int64_t size) {
  benchmark::RegisterBenchmark(name, function)
      ->Arg(size)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

std::int64_t callsFor(std::size_t size) {
  if (size <= 4 * 1024) return 2000;
  if (size <= 256 * 1024) return 400;
  return 60;
}

std::uint64_t largeAllocatedBytes() {
  return largeBytes.load(std::memory_order_relaxed);
}

WakeCount WakeCount::take(const std::map<std::string, pid_t>& others) {
  WakeCount count;
  addThreads(::getpid(), true, {}, count.groups);
  // A label equal to one of this process's thread names would be summed into that thread group.
  for (const auto& [label, pid] : others) addThreads(pid, false, label, count.groups);
  return count;
}

Sample timeCalls(std::int64_t calls, const std::function<void()>& call,
                 const std::map<std::string, pid_t>& others) {
  for (std::int64_t i = 0; i < warmUpCalls; ++i) call();
  Sample sample;
  // Reserved before the allocation count is read: 2,000 durations of 8 bytes would otherwise grow
  // through blocks large enough to be counted as payload copies.
  sample.calls.reserve(static_cast<std::size_t>(calls));
  sample.before = WakeCount::take(others);
  // Read after the first wake-up count and again before the second, so that what WakeCount::take
  // allocates stays out of the figure.
  const std::uint64_t allocated = largeAllocatedBytes();
  for (std::int64_t i = 0; i < calls; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    sample.calls.push_back(std::chrono::steady_clock::now() - start);
  }
  sample.allocatedBytes = largeAllocatedBytes() - allocated;
  sample.after = WakeCount::take(others);
  return sample;
}

Sample timeTask(const ExecutorRef& executor, std::int64_t calls,
                const std::function<Task<void>(std::int64_t times, Durations durations)>& makeCalls,
                const std::map<std::string, pid_t>& others) {
  // The warm-up's durations go to a vector of their own that is dropped, so they can't mix with
  // the sample.
  spawn(executor, makeCalls(warmUpCalls, std::make_shared<std::vector<std::chrono::nanoseconds>>())).wait();
  auto durations = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  durations->reserve(static_cast<std::size_t>(calls));
  Sample sample;
  sample.before = WakeCount::take(others);
  const std::uint64_t allocated = largeAllocatedBytes();
  spawn(executor, makeCalls(calls, durations)).wait();
  sample.allocatedBytes = largeAllocatedBytes() - allocated;
  sample.after = WakeCount::take(others);
  // The vector can be moved out only now that the task, which appends to it, has been waited for.
  sample.calls = std::move(*durations);
  return sample;
}

void report(benchmark::State& state, const Sample& sample, std::size_t size, const std::string& baseline,
            const std::string& compareTo) {
  std::chrono::nanoseconds total{0};
  for (auto call : sample.calls) total += call;
  state.SetIterationTime(std::chrono::duration<double>(total).count());
  const auto calls = static_cast<double>(sample.calls.size());
  const double median = percentile(sample.calls, 0.5);
  const double p99 = percentile(sample.calls, 0.99);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  double ours = 0;
  // A group that appeared during the sample counts from 0; one that is gone by its end is not
  // reported.
  for (const auto& [group, after] : sample.after.groups) {
    auto found = sample.before.groups.find(group);
    const long delta = after - (found == sample.before.groups.end() ? 0 : found->second);
    // The difference can be negative: when a thread ends, its switches vanish from its group's
    // sum.
    if (delta <= 0) continue;
    const double perCall = static_cast<double>(delta) / calls;
    // These two labels alone are kept out of "wakeups"; another process under a different label
    // would be counted as ours.
    const bool other = group == "daemon" || group == "child";
    if (!other) ours += perCall;
    state.counters["w:" + group] = perCall;
  }
  state.counters["wakeups"] = ours;
  // Smaller payloads are left out because their copies stay under the counted block size. For
  // 2,000 calls of 4,096 bytes, 16,384,000 allocated bytes give 2 copies per call.
  if (size >= largeAllocation) {
    state.counters["copies"] =
        static_cast<double>(sample.allocatedBytes) / (calls * static_cast<double>(size));
  }
  if (!baseline.empty()) baselines()[{baseline, size}] = {median, p99};
  if (!compareTo.empty()) {
    auto found = baselines().find({compareTo, size});
    // A median above 0 also rules out dividing by a zero 99th percentile, which is never below the
    // median of the same sample.
    if (found != baselines().end() && found->second.median > 0) {
      state.counters["x_" + compareTo] = median / found->second.median;
      state.counters["x_" + compareTo + "_p99"] = p99 / found->second.p99;
    }
  }
  // Doubled because the payload travels there and back.
  state.SetBytesProcessed(static_cast<std::int64_t>(calls) * static_cast<std::int64_t>(size) * 2);
}

// MARK: Raw sd-bus

struct RawEcho::State {
  // Once the thread runs, this connection belongs to serve; the client connection is used by the
  // thread that calls.
  sd_bus* service = nullptr;
  sd_bus* client = nullptr;
  sd_bus_slot* slot = nullptr;
  std::string serviceName;
  int stopFd = -1;
  std::thread thread;
  std::vector<std::uint8_t> answer;

  static int echo(sd_bus_message* call, void*, sd_bus_error*) {
    const void* data = nullptr;
    std::size_t size = 0;
    // The data is not copied: it points into the call message, and is copied when it is appended
    // to the reply.
    int r = sd_bus_message_read_array(call, 'y', &data, &size);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', data, size);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // A positive result tells sd-bus that the call has been handled.
    return r < 0 ? r : 1;
  }

  void serve() {
    pthread_setname_np(pthread_self(), "raw-service");
    for (;;) {
      int r = sd_bus_process(service, nullptr);
      if (r < 0) return;
      // Messages may already be read into the connection's queue, where poll would not see them,
      // so processing goes on until there is nothing left to do.
      if (r > 0) continue;
      // The events are asked for anew each time, since they depend on whether output is waiting.
      // The zeroed revents keep the stop check valid after an interrupted poll.
      pollfd descriptors[2] = {{sd_bus_get_fd(service), static_cast<short>(sd_bus_get_events(service)), 0},
                               {stopFd, POLLIN, 0}};
      if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) return;
      if (descriptors[1].revents & POLLIN) return;
    }
  }
};

namespace {

sd_bus* openRaw(const std::string& address) {
  sd_bus* bus = nullptr;
  check(sd_bus_new(&bus), "sd_bus_new");
  check(sd_bus_set_address(bus, address.c_str()), "sd_bus_set_address");
  // Makes the connection greet the bus daemon on start, which gives it the unique name that the
  // client calls.
  sd_bus_set_bus_client(bus, 1);
  check(sd_bus_start(bus), "sd_bus_start");
  return bus;
}

// sd-bus keeps a pointer to this table, so it has to outlive the slot.
const sd_bus_vtable rawVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", &RawEcho::State::echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

RawEcho::RawEcho(const std::string& address) : state_(new State) {
  state_->service = openRaw(address);
  state_->client = openRaw(address);
  // The object is added and the name read before the thread starts, because an sd-bus connection
  // must not be used by two threads at once.
  check(sd_bus_add_object_vtable(state_->service, &state_->slot, rawPath, rawInterface, rawVtable, state_),
        "sd_bus_add_object_vtable");
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(state_->service, &unique), "sd_bus_get_unique_name");
  state_->serviceName = unique;
  state_->stopFd = eventfd(0, EFD_CLOEXEC);
  state_->thread = std::thread([state = state_] { state->serve(); });
}

RawEcho::~RawEcho() {
  std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes the service thread from its endless poll. The thread
  // must be joined before its connection, slot and state are released.
  [[maybe_unused]] auto written = ::write(state_->stopFd, &one, sizeof one);
  state_->thread.join();
  sd_bus_slot_unref(state_->slot);
  sd_bus_flush_close_unref(state_->service);
  sd_bus_flush_close_unref(state_->client);
  ::close(state_->stopFd);
  delete state_;
}

std::size_t RawEcho::call(const std::vector<std::uint8_t>& payload) {
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  check(sd_bus_message_new_method_call(state_->client, &message, state_->serviceName.c_str(), rawPath,
                                       rawInterface, "Echo"),
        "sd_bus_message_new_method_call");
  check(sd_bus_message_append_array(message, 'y', payload.data(), payload.size()), "append");
  // The timeout is in microseconds: 10 seconds.
  int r = sd_bus_call(state_->client, message, 10'000'000, &error, &reply);
  sd_bus_message_unref(message);
  if (r < 0) {
    // The text is copied before the error that owns it is freed.
    std::string text = error.message ? error.message : "the raw call failed";
    sd_bus_error_free(&error);
    throw std::runtime_error(text);
  }
  // The array lies inside the reply, so it is copied out before the reply is released. The answer
  // keeps its capacity between calls, so repeated calls of one size allocate nothing for it.
  const void* data = nullptr;
  std::size_t size = 0;
  r = sd_bus_message_read_array(reply, 'y', &data, &size);
  // What a caller does with its answer: it has it in memory of its own.
  if (r >= 0)
    state_->answer.assign(static_cast<const std::uint8_t*>(data),
                          static_cast<const std::uint8_t*>(data) + size);
  sd_bus_message_unref(reply);
  // Checked only after the release, so that a failed read doesn't leak the reply.
  check(r, "read_array");
  return size;
}

// MARK: Socket ping-pong

SocketPingPong::SocketPingPong() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) fail("socketpair", -errno);
  // Allocated before the fork: the child only reads and writes.
  std::vector<std::uint8_t> buffer(8 * 1024 * 1024);
  child_ = ::fork();
  if (child_ < 0) fail("fork", -errno);
  if (child_ == 0) {
    ::close(pair[0]);
    for (;;) {
      // Each message is an 8-byte size followed by that many bytes. A closed socket at this point
      // is the normal end; a size over the 8 MiB buffer, or a break in the middle, ends the child
      // with status 1. _exit skips the exit handlers and static destructors inherited from the
      // parent.
      std::uint64_t size = 0;
      if (!readAll(pair[1], reinterpret_cast<std::uint8_t*>(&size), sizeof size)) ::_exit(0);
      if (size > buffer.size() || !readAll(pair[1], buffer.data(), size)) ::_exit(1);
      if (!writeAll(pair[1], buffer.data(), size)) ::_exit(1);
    }
  }
  ::close(pair[1]);
  socket_ = pair[0];
}

SocketPingPong::~SocketPingPong() {
  ::close(socket_);  // the child reads the end and leaves
  // The socket has to be closed before this wait, or the child would stay blocked in its read and
  // the wait would never return.
  int status = 0;
  ::waitpid(child_, &status, 0);
}

void SocketPingPong::roundTrip(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& answer) {
  std::uint64_t size = payload.size();
  // Reusing `answer` between calls avoids an allocation once it has grown to the size.
  answer.resize(payload.size());
  // Writing everything before reading can't deadlock, because the child reads the whole payload
  // before it starts to answer.
  if (!writeAll(socket_, reinterpret_cast<const std::uint8_t*>(&size), sizeof size) ||
      !writeAll(socket_, payload.data(), payload.size()) || !readAll(socket_, answer.data(), answer.size())) {
    throw std::runtime_error("the ping-pong child stopped answering");
  }
}

// MARK: The baselines' benchmarks

void runSocketPingPong(benchmark::State& state, SocketPingPong& pingPong,
                       const std::map<std::string, pid_t>& others) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x5A), answer;
  for (auto _ : state) {
    auto sample = timeCalls(
        callsFor(size), [&] { pingPong.roundTrip(payload, answer); }, others);
    // The name given here is the one a later report passes as `compareTo`, giving the counters
    // "x_socket" and "x_socket_p99".
    report(state, sample, size, "socket");
  }
}

void runRawSdBus(benchmark::State& state, RawEcho& raw, const std::map<std::string, pid_t>& others) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x5A);
  for (auto _ : state) {
    auto sample = timeCalls(
        callsFor(size), [&] { benchmark::DoNotOptimize(raw.call(payload)); }, others);
    report(state, sample, size, "raw");
  }
}

}  // namespace tarvix::bench
