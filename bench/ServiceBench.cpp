// The get-suggestions path through the service, beside what it is made of. One call of the path is a
// bus round trip whose handler decodes the EditorContent, finds the document's workspace and filespace
// on ServiceActor, asks the stand-in completion agent through the workspace's suggestion service (the
// agent answers at once) and encodes the suggestions as the reply. The baselines, timed in the same run:
// the agent client's round trip alone (the workspace's suggestion service, as the workspace calls it),
// and a bus round trip carrying the same bytes each way. Goal: the path costs at most 1.5 times the sum
// of the two, at every buffer size (200 to 100,000 lines). Each benchmark times every call and reports
// its median and 99th percentile; the program ends with a table of the three side by side.
//
// `ServiceBench --rss[=lines]` instead runs the path 10,000 times and prints the process's resident
// memory and the allocator's bytes in use when idle and after 1,000, 2,000, 5,000 and 10,000
// suggestions; `--rss-general[=lines]` does the same with the requests read by the general JSON
// decoder, as the service read them before.
//
// The agent client holds every answer back to 300 ms after the request; the bench's clock sets that
// floor aside (its wall time moves a second at every reading), leaving timeouts on the steady time.
#include "AppKitTesting/FakeWorkspace.h"
#include "Bus/Bus.h"
#include "BusTesting/PrivateBus.h"
#include "JSONCoding/JSONCoding.h"
#include "Percentiles.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"
#include "Workspace/ServiceActor.h"
#include "Workspace/Workspace.h"
#include "XPCShared/EditorContent.h"
#include "XcodeInspector/XcodeInspector.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include <malloc.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarvix {
namespace {

using service::Workspace;
using Micros = std::chrono::duration<double, std::micro>;
constexpr char kInterface[] = "com.orvan.tarvix.Bench";
constexpr std::int64_t kSizes[] = {200, 1'000, 10'000, 100'000};

// The real clock, but every reading of the wall time is a second later than the one before.
class FloorFreeClock final : public Clock {
 public:
  TimePoint now() const override { return RealClock::shared()->now(); }
  WallTime wallNow() const override {
    return RealClock::shared()->wallNow() + std::chrono::seconds(readings_.fetch_add(1) + 1);
  }
  TimerId schedule(TimePoint deadline, std::function<void()> fire) override {
    return RealClock::shared()->schedule(deadline, std::move(fire));
  }
  void cancel(TimerId id) override { RealClock::shared()->cancel(id); }

 private:
  mutable std::atomic<std::int64_t> readings_{0};
};

// A Swift buffer of `count` lines, the caret at the end of the last one.
EditorContent benchEditor(std::int64_t count) {
  EditorContent editor;
  for (std::int64_t line = 0; line + 1 < count; ++line)
    editor.lines.push_back("let value" + std::to_string(line) + " = compute(" + std::to_string(line) + ")\n");
  editor.lines.push_back("let total = ");
  for (const auto& line : editor.lines) editor.content += line;
  editor.uti = "public.swift-source";
  editor.cursorPosition = {count - 1, 12};
  editor.selections = {{editor.cursorPosition, editor.cursorPosition}};
  editor.tabSize = 4;
  editor.indentSize = 4;
  return editor;
}

bus::Bytes bytesOf(const std::string& text) {
  return bus::Bytes(text.begin(), text.end());
}

/// Per-call times of one benchmark, in microseconds.
using Sample = bench::Percentiles;

/// What the run measured, by benchmark name and line count, for the closing table.
std::map<std::string, std::map<std::int64_t, Sample>>& samples() {
  static std::map<std::string, std::map<std::int64_t, Sample>> all;
  return all;
}

class World {
 public:
  World() {
    // The main executor runs on a thread of its own here, as Qt's loop runs it in the program.
    std::atomic<bool> bound{false};
    std::thread([&bound] {
      MainExecutor::shared()->bindToCurrentThread();
      bound = true;
      for (;;) MainExecutor::shared()->runUntil([] { return false; }, std::chrono::hours(1));
    }).detach();
    while (!bound) std::this_thread::yield();
    ::setenv("TARVIX_COMPLETION_AGENT", TARVIX_COMPLETION_AGENT_PATH, 0);
    environment_ = std::make_unique<testing::AgentTestEnvironment>();
    environment_->installAgent();
    // The stand-in agent's message log would write every request's text to a file, a cost no real
    // agent has: it stays off, so that the agent's floor is its parse and answer alone.
    environment_->maker().setVariable("TARVIX_AGENT_LOG", std::nullopt);
    environment_->setAgentScript(
        JSON::parse(R"json({"rules": [{"method": "getCompletions", "result": {"code": 0,
        "data": [{"uuid": "u1", "completionText": "values.reduce(0, +)", "range": [0, 12, 0, 12],
                  "uri": "", "resultType": 0}]}}]})json"));
    // No Xcode: the document's workspace comes from its project root, and no neighbour is read.
    root_ = environment_->home() / "App";
    std::filesystem::create_directories(root_ / ".git");
    file_ = root_ / "main.swift";
    fileOf() = file_;
    std::ofstream(file_) << benchEditor(200).content;
    tarvix::NSWorkspace::setShared(platformWorkspace_);
    XcodeInspector::setSharedForTesting(XcodeInspector::make(platformWorkspace_));
    bus_ = std::make_unique<testing::PrivateBus>(environment_->home());
    service_ = bus_->connect();
    client_ = bus_->connect();

    auto path = [](bus::IncomingCall call, bus::MethodReply reply) {
      auto [data] = bus::unpack<bus::Bytes>(call.arguments);
      spawn(sharedPool(), getSuggestionsPath(std::move(data), std::move(reply)));
    };
    auto echo = [this](bus::IncomingCall call, bus::MethodReply reply) {
      auto [data] = bus::unpack<bus::Bytes>(call.arguments);
      reply.send(bus::pack(answers_.at(data.size())));
    };
    exported_ = service_->exportObject(
        "/bench", {{kInterface, {{"GetSuggestions", "ay", "ay", path}, {"Echo", "ay", "ay", echo}}}},
        serviceQueue_);
    // The first call of each size starts the agent, opens the workspace and gives the size of the answer
    // that the echo sends back for a request of that size.
    for (const auto lines : kSizes) {
      auto& sized = sizes_[lines];
      sized.editor = benchEditor(lines);
      sized.request = bytesOf(encodeJSON(sized.editor));
      auto answer = call("GetSuggestions", sized.request);
      answers_[sized.request.size()] = answer;
      sized.answerSize = answer.size();
    }
  }
  ~World() {
    exported_.reset();
    client_.reset();
    service_.reset();
    bus_.reset();
    Workspace::resetRegistry();
    XcodeInspector::setSharedForTesting(nullptr);
    resetSharedLSPSuggestionServiceForTesting();
    tarvix::NSWorkspace::setShared(nullptr);
  }

  void pathRoundTrip(std::int64_t lines) {
    benchmark::DoNotOptimize(call("GetSuggestions", sizes_.at(lines).request));
  }
  void busRoundTrip(std::int64_t lines) { benchmark::DoNotOptimize(call("Echo", sizes_.at(lines).request)); }
  /// The same path entered on ServiceActor directly, without the bus, decoding or encoding.
  void workspaceRoundTrip(std::int64_t lines) {
    spawn(caller_, workspaceCall(sizes_.at(lines).editor)).wait();
  }
  void agentRoundTrip(std::int64_t lines) {
    spawn(caller_, agentCall(file_, sizes_.at(lines).editor)).wait();
  }
  std::size_t requestSize(std::int64_t lines) const { return sizes_.at(lines).request.size(); }
  /// Whether the path reads requests with the general JSON decoder instead of the one-pass reader.
  static bool& readsWithTheGeneralDecoder() {
    static bool general = false;
    return general;
  }
  /// The temporary HOME, which the program removes itself: it ends without running destructors.
  const std::filesystem::path& home() const { return environment_->home(); }
  std::size_t answerSize(std::int64_t lines) const { return sizes_.at(lines).answerSize; }

 private:
  struct Sized {
    EditorContent editor;
    bus::Bytes request;
    std::size_t answerSize = 0;
  };

  bus::Bytes call(const char* member, const bus::Bytes& request) {
    auto answer = spawn(caller_, send(client_, service_->uniqueName(), member, request)).wait();
    return answer;
  }
  static Task<bus::Bytes> send(std::shared_ptr<bus::Connection> client, std::string destination,
                               std::string member, bus::Bytes request) {
    bus::MethodCall message{destination, "/bench", kInterface, member, bus::pack(std::move(request))};
    auto pending = client->call(std::move(message), bus::Timeout::infinite());
    auto results = co_await std::move(pending);
    auto [bytes] = bus::unpack<bus::Bytes>(results);
    co_return bytes;
  }

  // What the service does for a get-suggestions request, but for the command handler's presentation.
  static Task<void> getSuggestionsPath(bus::Bytes data, bus::MethodReply reply) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto editor = readsWithTheGeneralDecoder() ? decodeJSON<EditorContent>(text) : decodeEditorContent(text);
    data = bus::Bytes();
    auto running = runOn(ServiceActor::executor(), request(std::move(editor)));
    auto suggestions = co_await std::move(running);
    JSON list = JSON::array();
    for (const auto& suggestion : suggestions) list.push_back(suggestion.toJSON());
    reply.send(bus::pack(bytesOf(dumpJSON(list))));
  }
  static Task<std::vector<CodeSuggestion>> request(EditorContent editor) {
    auto finding = Workspace::findOrCreate(fileOf());
    auto found = co_await std::move(finding);
    auto requesting = found.first->requestSuggestions(fileOf(), std::move(editor));
    auto suggestions = co_await std::move(requesting);
    co_return suggestions;
  }
  static Task<void> workspaceCall(EditorContent editor) {
    auto running = runOn(ServiceActor::executor(), request(std::move(editor)));
    auto answer = co_await std::move(running);
    benchmark::DoNotOptimize(answer);
  }
  // The agent client as the workspace reaches it: its suggestion service, with the buffer's text.
  static Task<void> agentCall(std::filesystem::path file, EditorContent editor) {
    auto service = Workspace::registry().front().second->existingSuggestionService();
    std::vector<TarvixNeighborSnippet> none;
    auto pending = service->getSuggestions(file, std::move(editor.content), editor.cursorPosition,
                                           editor.cursorLeftCode(), editor.tabSize, editor.indentSize, false,
                                           true, std::move(none));
    auto answer = co_await std::move(pending);
    benchmark::DoNotOptimize(answer);
  }
  static std::filesystem::path& fileOf() {
    static std::filesystem::path file;
    return file;
  }

  std::shared_ptr<FloorFreeClock> clock_ = std::make_shared<FloorFreeClock>();
  ScopedClock scoped_{clock_};
  std::unique_ptr<testing::AgentTestEnvironment> environment_;
  std::shared_ptr<FakeWorkspace> platformWorkspace_ = FakeWorkspace::make();
  std::unique_ptr<testing::PrivateBus> bus_;
  std::shared_ptr<bus::Connection> service_;
  std::shared_ptr<bus::Connection> client_;
  ExecutorRef serviceQueue_ = makeStrand();
  ExecutorRef caller_ = makeStrand();
  Subscription exported_;
  std::filesystem::path root_;
  std::filesystem::path file_;
  std::map<std::int64_t, Sized> sizes_;
  // The echo's answer for each request size.
  std::map<std::size_t, bus::Bytes> answers_;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

void run(benchmark::State& state, const std::string& name, void (World::*roundTrip)(std::int64_t)) {
  auto& shared = world();
  const auto lines = state.range(0);
  auto& sample = samples()[name][lines];
  sample.values.clear();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (shared.*roundTrip)(lines);
    sample.values.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_us"] = sample.median();
  state.counters["p99_us"] = sample.p99();
  state.counters["request_bytes"] = static_cast<double>(shared.requestSize(lines));
  state.counters["answer_bytes"] = static_cast<double>(shared.answerSize(lines));
}

void BM_GetSuggestionsPathThroughTheService(benchmark::State& state) {
  run(state, "path", &World::pathRoundTrip);
}
void BM_WorkspaceRequestAlone(benchmark::State& state) {
  run(state, "workspace", &World::workspaceRoundTrip);
}
void BM_BareAgentRoundTrip(benchmark::State& state) {
  run(state, "agent", &World::agentRoundTrip);
}
void BM_BareBusRoundTripOfTheSameSize(benchmark::State& state) {
  run(state, "bus", &World::busRoundTrip);
}

// Each size's four benchmarks run next to each other, so that the machine's load swings least
// between a figure and its floor.
void registerBenchmarks() {
  for (const auto lines : kSizes) {
    benchmark::RegisterBenchmark("BM_GetSuggestionsPathThroughTheService",
                                 BM_GetSuggestionsPathThroughTheService)
        ->Arg(lines)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_WorkspaceRequestAlone", BM_WorkspaceRequestAlone)
        ->Arg(lines)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_BareAgentRoundTrip", BM_BareAgentRoundTrip)->Arg(lines)->UseRealTime();
    benchmark::RegisterBenchmark("BM_BareBusRoundTripOfTheSameSize", BM_BareBusRoundTripOfTheSameSize)
        ->Arg(lines)
        ->UseRealTime();
  }
}

void printTable() {
  auto& all = samples();
  if (all["path"].empty()) return;
  std::printf("\n%8s | %-22s | %-22s | %-22s | %s\n", "lines", "path median (p99) us", "agent median (p99)",
              "bus median (p99)", "path / (agent + bus)");
  for (const auto lines : kSizes) {
    const auto& path = all["path"][lines];
    const auto& agent = all["agent"][lines];
    const auto& busSample = all["bus"][lines];
    if (path.values.empty() || agent.values.empty() || busSample.values.empty()) continue;
    std::printf("%8lld | %10.0f (%9.0f) | %10.0f (%9.0f) | %10.0f (%9.0f) | %.2f\n",
                static_cast<long long>(lines), path.median(), path.p99(), agent.median(), agent.p99(),
                busSample.median(), busSample.p99(), path.median() / (agent.median() + busSample.median()));
  }
}

// The allocator's bytes in use (small blocks and mapped ones), in kilobytes.
long heapInUseKilobytes() {
  const auto info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// A figure of this process's /proc status ("VmRSS:", "RssAnon:"), in kilobytes.
long statusKilobytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}
long residentKilobytes() {
  return statusKilobytes("VmRSS:");
}

int runMemoryMode(std::int64_t lines) {
  auto& shared = world();
  for (int warm = 0; warm < 100; ++warm) shared.pathRoundTrip(lines);
  const long idle = residentKilobytes();
  std::printf(
      "suggestions  rss_kb  rss_anon_kb  heap_in_use_kb  rss_kb_per_suggestion_since_idle\n"
      "%11d  %6ld  %11ld  %14ld\n",
      100, idle, statusKilobytes("RssAnon:"), heapInUseKilobytes());
  long previous = 100;
  for (const long mark : {1'000L, 2'000L, 5'000L, 10'000L}) {
    for (long done = previous; done < mark; ++done) shared.pathRoundTrip(lines);
    previous = mark;
    const long rss = residentKilobytes();
    std::printf("%11ld  %6ld  %11ld  %14ld  %.3f\n", mark, rss, statusKilobytes("RssAnon:"),
                heapInUseKilobytes(), static_cast<double>(rss - idle) / static_cast<double>(mark - 100));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace tarvix

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int index = 1; index < argc; ++index) {
    if (std::strncmp(argv[index], "--rss", 5) == 0) {
      std::string_view option(argv[index]);
      tarvix::World::readsWithTheGeneralDecoder() = option.starts_with("--rss-general");
      const auto equals = option.find('=');
      const auto lines =
          equals == std::string_view::npos ? 1'000 : std::strtoll(argv[index] + equals + 1, nullptr, 10);
      const int status = tarvix::runMemoryMode(lines);
      std::fflush(stdout);
      std::error_code ignored;
      std::filesystem::remove_all(tarvix::world().home(), ignored);
      std::_Exit(status);
    }
  }
  benchmark::Initialize(&argc, argv);
  tarvix::registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  tarvix::printTable();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(tarvix::world().home(), ignored);
  std::_Exit(0);
}
